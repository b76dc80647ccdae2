#pragma once
// A point or span of movie time as the file stores it: a count of units and the
// number of units per second, never converted to floating point on the way.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace hv {

struct MovieTime {
    /// Set in `flags` for a time without end (streams); the value means nothing then.
    static constexpr std::uint32_t kIndefinite = 1;

    std::int64_t timeValue = 0;  ///< units
    std::int32_t timeScale = 0;  ///< units per second
    std::uint32_t flags = 0;

    /// A time of `value` units of 1/`scale` second.
    static MovieTime make(std::int64_t value, std::int32_t scale);
    /// The time nearest to `seconds` in the given scale (scale <= 0 gives 600).
    static MovieTime fromSeconds(double seconds, std::int32_t scale = 600);

    /// value / scale as a double; 0 for a scale of 0 or less.
    double seconds() const;
    /// value / scale as a truncating integer division; 0 for a scale of 0 or less.
    std::int64_t wholeSeconds() const;

    /// Sum and difference; with different scales the result takes the larger one.
    /// Results saturate instead of overflowing.
    static MovieTime add(const MovieTime& a, const MovieTime& b);
    static MovieTime subtract(const MovieTime& a, const MovieTime& b);

    /// Text form "D:HH:MM:SS.U/S": days, hours, minutes, seconds, the units left
    /// over and the scale ("0:00:01:15.300/600"); "-" in front of negative times.
    std::string text() const;
    /// Reads the text form back; fewer leading fields are allowed ("1:15.300/600"),
    /// the scale is required. None for any other text.
    static std::optional<MovieTime> fromText(const std::string& text);

    /// Exact order of two times of any scales (flags ignored).
    std::strong_ordering operator<=>(const MovieTime& other) const;
    bool operator==(const MovieTime& other) const { return std::is_eq(*this <=> other); }
};

}  // namespace hv

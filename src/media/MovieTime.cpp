/*
 * Implements MovieTime arithmetic, seconds conversion, text form and ordering without going
 * through floating point, except in fromSeconds and seconds. Products of values and scales are
 * formed in 128-bit integers, and results that leave the int64 range saturate. A scale of 0 or
 * less is handled as a special case everywhere: seconds gives 0, rescaling leaves the value alone,
 * and comparison treats it as 1.
 */
#include "media/MovieTime.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <vector>

namespace hv {
namespace {

// 128-bit intermediates keep products of values and scales exact.
__extension__ typedef __int128 Wide;
__extension__ typedef unsigned __int128 UWide;

// Clamps a 128-bit intermediate into the int64 range instead of letting the narrowing cast wrap.
std::int64_t saturate(Wide v) {
    if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Both times in one scale (the larger), for add and subtract.
std::pair<Wide, Wide> commonValues(const MovieTime& a, const MovieTime& b, std::int32_t& scale) {
    scale = std::max(a.timeScale, b.timeScale);
    const auto rescale = [&](const MovieTime& t) -> Wide {
        // Integer division truncates toward zero when the larger scale is not a multiple of the
        // smaller one; e.g. 1/600 moved to scale 1000 gives 1*1000/600 = 1.
        if (t.timeScale == scale || t.timeScale <= 0) return t.timeValue;
        return static_cast<Wide>(t.timeValue) * scale / t.timeScale;
    };
    return {rescale(a), rescale(b)};
}

}  // namespace

MovieTime MovieTime::make(std::int64_t value, std::int32_t scale) { return MovieTime{value, scale, 0}; }

MovieTime MovieTime::fromSeconds(double seconds, std::int32_t scale) {
    if (scale <= 0) scale = 600;
    const double units = std::round(seconds * scale);
    // Only NaN compares unequal to itself.
    if (!(units == units)) return make(0, scale);  // NaN
    // These bounds sit just inside the int64 range, so the cast below never sees a value it cannot
    // hold; infinities land here too.
    if (units >= 9.2e18) return make(std::numeric_limits<std::int64_t>::max(), scale);
    if (units <= -9.2e18) return make(std::numeric_limits<std::int64_t>::min(), scale);
    return make(static_cast<std::int64_t>(units), scale);
}

double MovieTime::seconds() const {
    if (timeScale <= 0) return 0;
    return static_cast<double>(timeValue) / timeScale;
}

std::int64_t MovieTime::wholeSeconds() const {
    if (timeScale <= 0) return 0;
    // The division truncates toward zero, so -1/600 gives 0.
    return timeValue / timeScale;  // a positive scale cannot overflow
}

MovieTime MovieTime::add(const MovieTime& a, const MovieTime& b) {
    std::int32_t scale = 0;
    const auto [x, y] = commonValues(a, b, scale);
    // Flags are OR-ed, so kIndefinite on either operand carries into the result.
    return MovieTime{saturate(x + y), scale, a.flags | b.flags};
}

MovieTime MovieTime::subtract(const MovieTime& a, const MovieTime& b) {
    std::int32_t scale = 0;
    const auto [x, y] = commonValues(a, b, scale);
    return MovieTime{saturate(x - y), scale, a.flags | b.flags};
}

std::string MovieTime::text() const {
    // Prints zero fields with the bad scale, e.g. "0:00:00:00.0/0"; fromText refuses a scale of 0.
    if (timeScale <= 0) return fmt::format("0:00:00:00.{}/{}", 0, timeScale);
    const bool negative = timeValue < 0;
    // Negation happens in 128 bits, so the magnitude of INT64_MIN fits.
    const UWide magnitude = negative ? static_cast<UWide>(-static_cast<Wide>(timeValue)) : timeValue;
    const auto total = static_cast<std::uint64_t>(magnitude / static_cast<unsigned>(timeScale));
    const auto units = static_cast<std::uint64_t>(magnitude % static_cast<unsigned>(timeScale));
    // E.g. 45180 at scale 600: total = 75 and units = 180, giving "0:00:01:15.180/600". Days are
    // not wrapped.
    return fmt::format("{}{}:{:02}:{:02}:{:02}.{}/{}", negative ? "-" : "", total / 86400, total / 3600 % 24,
                       total / 60 % 60, total % 60, units, timeScale);
}

std::optional<MovieTime> MovieTime::fromText(const std::string& text) {
    size_t pos = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) pos = 1;
    const auto number = [&](std::uint64_t& out) {
        const size_t start = pos;
        out = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Checked before multiplying: out ≤ (max − 9) / 10 guarantees that out * 10 + 9 still
            // fits.
            if (out > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return false;
            out = out * 10 + static_cast<std::uint64_t>(text[pos] - '0');
            ++pos;
        }
        return pos > start;
    };
    std::vector<std::uint64_t> fields;
    std::uint64_t value = 0;
    if (!number(value)) return std::nullopt;
    fields.push_back(value);
    // A fifth field stops the loop; the ':' left in the text then fails the '/' check.
    while (pos < text.size() && text[pos] == ':' && fields.size() < 4) {
        ++pos;
        if (!number(value)) return std::nullopt;
        fields.push_back(value);
    }
    std::uint64_t units = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        // Units are not required to be below the scale; they are added on as they are.
        if (!number(units)) return std::nullopt;
    }
    std::uint64_t scale = 0;
    if (pos >= text.size() || text[pos] != '/') return std::nullopt;
    ++pos;
    if (!number(scale) || pos != text.size()) return std::nullopt;
    if (scale == 0 || scale > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    static constexpr std::uint64_t kFieldSeconds[4] = {1, 60, 3600, 86400};
    UWide seconds = 0;
    // Fields are weighted from the right, so the last one is seconds; e.g. "1:15.300/600" gives 15
    // + 1*60 = 75 s, then 75*600 + 300 = 45300 units.
    for (size_t i = 0; i < fields.size(); ++i) {
        seconds += static_cast<UWide>(fields[fields.size() - 1 - i]) * kFieldSeconds[i];
    }
    const UWide total = seconds * scale + units;
    if (total > static_cast<UWide>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    const auto signedTotal = static_cast<std::int64_t>(total);
    return make(negative ? -signedTotal : signedTotal, static_cast<std::int32_t>(scale));
}

std::strong_ordering MovieTime::operator<=>(const MovieTime& other) const {
    // Cross-multiplied; a scale of 0 or less counts as 1 so the order stays total.
    const Wide left = static_cast<Wide>(timeValue) * (other.timeScale > 0 ? other.timeScale : 1);
    const Wide right = static_cast<Wide>(other.timeValue) * (timeScale > 0 ? timeScale : 1);
    return left <=> right;
}

}  // namespace hv

#pragma once
// Release dates from movie metadata. The year item ("©day") holds a bare year in
// most files and a full ISO 8601 date or date-time in some; a few tools write
// M/D/YYYY.
#include <chrono>
#include <optional>
#include <string_view>

namespace hv {

class HVReleaseDate {
public:
    using Date = std::chrono::system_clock::time_point;

    /// The date a metadata year text names: "2011" is 1 January 2011 and a date
    /// without a time is midnight, both in the local time zone; a date-time with
    /// "Z" or an offset is that instant. nullopt for other texts, impossible
    /// dates, and dates a property list cannot hold (before 1933 or after 2068).
    static std::optional<Date> dateFromMetadataYear(std::string_view text);
};

}  // namespace hv

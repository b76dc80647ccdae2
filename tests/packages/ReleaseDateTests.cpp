/*
 * Tests HVReleaseDate::dateFromMetadataYear against a table of metadata texts. Bare years, dates
 * and day-month forms map to local midnight, zoned timestamps map to an exact UTC instant, and
 * invalid or out-of-range texts give nullopt.
 */
#include "packages/HVReleaseDate.h"

#include <gtest/gtest.h>

#include <ctime>

using namespace hv;

namespace {
// tm_isdst of -1 lets mktime decide daylight saving, so expected values follow the local zone's
// own rules.
HVReleaseDate::Date local(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Builds an exact instant from seconds since 1970, for texts that carry a zone.
HVReleaseDate::Date utc(std::int64_t seconds) { return std::chrono::system_clock::from_time_t(seconds); }
}  // namespace

TEST(ReleaseDateTest, MetadataYearTexts) {
    struct Case {
        const char* text;
        std::optional<HVReleaseDate::Date> date;
    };
    // The +02:00 and -0500 forms both equal 07:06:40Z, that is utc(1304406400), and the .250
    // fraction is dropped. 1933 and 2068 are accepted, while 1900 and 2100 are not.
    const Case cases[] = {
        {"2011", local(2011, 1, 1)},
        {" 2011\n", local(2011, 1, 1)},
        {"2012-02-29", local(2012, 2, 29)},
        {"2011-05-03T07:06:40Z", utc(1304406400)},
        {"2011-05-03T09:06:40+02:00", utc(1304406400)},
        {"2011-05-03T02:06:40-0500", utc(1304406400)},
        {"2011-05-03T07:06:40.250Z", utc(1304406400)},
        {"2011-05-03 07:06", local(2011, 5, 3, 7, 6)},
        {"5/3/2011", local(2011, 5, 3)},
        {"05/03/2011", local(2011, 5, 3)},
        {"1933", local(1933, 1, 1)},
        {"2068-12-31", local(2068, 12, 31)},
        // Not dates, impossible dates, and dates a property list cannot hold.
        {"", std::nullopt},
        {"20111", std::nullopt},
        {"201", std::nullopt},
        {"2011-13-01", std::nullopt},
        {"2011-02-29", std::nullopt},
        {"2011-04-31", std::nullopt},
        {"2011-05-03T25:00:00Z", std::nullopt},
        {"13/45/2011", std::nullopt},
        {"Summer 2011", std::nullopt},
        {"2011 ", local(2011, 1, 1)},
        {"1900", std::nullopt},
        {"2100", std::nullopt},
        {"2011-05-03Tjunk", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(HVReleaseDate::dateFromMetadataYear(c.text), c.date) << c.text;
}

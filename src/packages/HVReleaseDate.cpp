/*
 * Parses the year text of movie metadata into a time point. dateFromMetadataYear() trims the text
 * and picks one of two forms by whether it contains a slash: M/D/YYYY, or an ISO 8601 year with
 * optional date, time, fraction and zone. Small cursor helpers advance pos only on success. The
 * whole text must be consumed, and then the fields are range-checked and converted through
 * std::tm.
 */
#include "packages/HVReleaseDate.h"

#include <cctype>
#include <ctime>

namespace hv {
namespace {
// Reads exactly `digits` decimal digits at pos.
bool readNumber(std::string_view text, std::size_t& pos, int digits, int& value) {
    // Fails without touching pos when fewer than digits characters remain.
    if (pos + digits > text.size()) return false;
    value = 0;
    for (int i = 0; i < digits; ++i) {
        const char c = text[pos + i];
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + (c - '0');
    }
    pos += digits;
    return true;
}

// One or two digits.
bool readShortNumber(std::string_view text, std::size_t& pos, int& value) {
    // Takes a second digit only if there is one, so "5/12/2011" reads month 5 and "12/5/2011"
    // month 12.
    if (!readNumber(text, pos, 1, value)) return false;
    int second = 0;
    std::size_t next = pos;
    if (readNumber(text, next, 1, second)) {
        value = value * 10 + second;
        pos = next;
    }
    return true;
}

bool accept(std::string_view text, std::size_t& pos, char c) {
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

int daysInMonth(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 2000 is a leap year and 1900 is not. The caller checks that month is 1 to 12
    // first, as the table index month - 1 needs.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}
}  // namespace

std::optional<HVReleaseDate::Date> HVReleaseDate::dateFromMetadataYear(std::string_view input) {
    const std::string_view text = trimmed(input);
    // Month and day default to 1, so a bare "2011" becomes 1 January.
    int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    bool hasZone = false;
    int offsetSeconds = 0;
    std::size_t pos = 0;
    if (text.find('/') != std::string_view::npos) {
        if (!readShortNumber(text, pos, month) || !accept(text, pos, '/') || !readShortNumber(text, pos, day) ||
            !accept(text, pos, '/') || !readNumber(text, pos, 4, year)) {
            return std::nullopt;
        }
    } else {
        if (!readNumber(text, pos, 4, year)) return std::nullopt;
        if (accept(text, pos, '-')) {
            if (!readNumber(text, pos, 2, month) || !accept(text, pos, '-') || !readNumber(text, pos, 2, day)) {
                return std::nullopt;
            }
            // Zones are only read after a time, so "2011-05-01Z" is left with an unread character
            // and refused.
            if (accept(text, pos, 'T') || accept(text, pos, ' ')) {
                if (!readNumber(text, pos, 2, hour) || !accept(text, pos, ':') || !readNumber(text, pos, 2, minute)) {
                    return std::nullopt;
                }
                if (accept(text, pos, ':') && !readNumber(text, pos, 2, second)) return std::nullopt;
                if (accept(text, pos, '.')) {
                    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
                }
                if (accept(text, pos, 'Z')) {
                    hasZone = true;
                } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
                    const int sign = text[pos] == '-' ? -1 : 1;
                    ++pos;
                    int oh = 0, om = 0;
                    if (!readNumber(text, pos, 2, oh)) return std::nullopt;
                    // The colon in the offset is optional: "+0200" and "+02:00" both give 7200
                    // seconds.
                    accept(text, pos, ':');
                    if (!readNumber(text, pos, 2, om)) return std::nullopt;
                    hasZone = true;
                    offsetSeconds = sign * (oh * 3600 + om * 60);
                }
            }
        }
    }
    if (pos != text.size()) return std::nullopt;
    if (year < 1933 || year > 2068 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) ||
        hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    std::time_t seconds = 0;
    if (hasZone) {
        // timegm reads the fields as UTC, and the offset is then taken back out: 12:00 at +02:00
        // is 10:00 UTC.
        seconds = ::timegm(&tm) - offsetSeconds;
    } else {
        // -1 lets mktime decide whether daylight saving time applies on that local date.
        tm.tm_isdst = -1;
        seconds = std::mktime(&tm);
    }
    return std::chrono::system_clock::from_time_t(seconds);
}

}  // namespace hv

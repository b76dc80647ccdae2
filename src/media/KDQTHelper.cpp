/*
 * Turns movie times into display texts, reads a movie's duration and chapter list through
 * MovieFile, builds chapter lists from marker texts, and adds or subtracts "HH:MM:SS.fff" texts
 * field by field. The display formatters share clockOf, which drops fractions and wraps hours at
 * 24. The arithmetic splits both texts with one regex, carries or borrows once between fields, and
 * rebuilds the text with the three format functions.
 */
#include "media/KDQTHelper.h"

#include "core/HVLog.h"
#include "core/MainQueue.h"
#include "core/Regex.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace hv {
namespace {

// Captures two-digit hours and minutes, then seconds with two or three decimals. The pattern has
// no anchors, so a matching run inside a longer text is found.
const char* const kSplitPattern = "(\\d\\d):(\\d\\d):(\\d\\d\\.\\d{2,3})";

struct Clock3 {
    int h;
    int m;
    int s;
};

// Hours, minutes and seconds of the whole seconds of a time; a time without a
// usable scale counts as zero instead of dividing by it.
Clock3 clockOf(const MovieTime& time) {
    // Example: 90125 whole seconds is 25 hours, wrapped to 1, plus 2 minutes and 5 seconds.
    const std::int64_t s = time.wholeSeconds();
    return {static_cast<int>((s / 3600) % 24), static_cast<int>((s / 60) % 60), static_cast<int>(s % 60)};
}

// Only counts above one take "s", so zero reads "0 second" just as one does.
const char* plural(int count) { return count > 1 ? "s" : ""; }

// The leading decimal number of a text, 0 when there is none (as a text's
// doubleValue reads it).
double leadingNumber(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtod skips leading blanks and stops at the first character that cannot continue a number,
    // so "1.5x" gives 1.5; infinities and NaN are read as 0 as well.
    const double v = std::strtod(begin, &end);
    return end == begin || !std::isfinite(v) ? 0.0 : v;
}

std::string twoDigits(std::int64_t value) {
    // The magnitude is taken in unsigned arithmetic so the most negative value negates without
    // overflow; only the last two digits survive, so -123 gives "-23" and 7 gives "07".
    const bool negative = value < 0;
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    return fmt::format("{}{:02}", negative ? "-" : "", magnitude % 100);
}

}  // namespace

std::string KDQTHelper::niceStringFromTime(const MovieTime& time) {
    const auto [h, m, s] = clockOf(time);
    // A larger unit appears only when nonzero, but every smaller unit is always shown: 3600 s
    // gives "1 hour 0 minute 0 second".
    if (h >= 1) return fmt::format("{} hour{} {} minute{} {} second{}", h, plural(h), m, plural(m), s, plural(s));
    if (m >= 1) return fmt::format("{} minute{} {} second{}", m, plural(m), s, plural(s));
    return fmt::format("{} second{}", s, plural(s));
}

std::string KDQTHelper::niceiOSStringFromTime(const MovieTime& time) {
    const auto [h, m, s] = clockOf(time);
    if (h >= 1) return fmt::format("{} h {} m {} s", h, m, s);
    if (m >= 1) return fmt::format("{} m {} s", m, s);
    return fmt::format("{} s", s);
}

std::string KDQTHelper::mencoderSMPTEStringFromTime(const MovieTime& time) {
    const auto [h, m, s] = clockOf(time);
    return fmt::format("{:02}:{:02}:{:02}", h, m, s);
}

std::string KDQTHelper::SMPTEStringFromTime(const MovieTime& time) {
    const auto [h, m, s] = clockOf(time);
    // Example: value 1350 at scale 600 is 150 units past the whole second, giving a last field of
    // 1, shown as ".01"; the field counts scale units divided by 100, so its meaning depends on
    // the scale.
    const int f = time.timeScale > 0 ? static_cast<int>((time.timeValue % time.timeScale) / 100) : 0;
    return fmt::format("{:02}:{:02}:{:02}.{:02}", h, m, s, f);
}

bool KDQTHelper::doesMovieFileHaveChapters(const std::string& path) {
    HVLog("doesMovieFileHaveChapters: {}", path);
    // canOpenFile checks the extension and looks for a top-level movie box before the full parse
    // is attempted.
    if (!MovieFile::canOpenFile(path)) return false;
    const auto movie = MovieFile::openFile(path);
    // A single chapter counts the same as none.
    return movie && movie->hasChapters() && movie->chapterCount() > 1;
}

std::optional<std::string> KDQTHelper::durationFromFile(const std::string& path) const {
    HVLog("durationFromFile: Is Main Thread? {}", yesNo(MainQueue::isMainThread()));
    std::optional<std::string> duration;
    // The cheap check runs first; only then is the file parsed, and a parse error is logged, not
    // returned.
    if (!MovieFile::canOpenFile(path)) {
        HVLog("durationFromFile: can't InitWithFile: File: {}", path);
    } else {
        HVError error;
        if (const auto movie = MovieFile::openFile(path, &error)) {
            duration = SMPTEStringFromTime(movie->duration());
        } else {
            HVLog("durationFromFile: Opening movie: {} Error: {}", path, error.localizedDescription());
        }
    }
    HVLog("durationFromFile: File: {} Duration: {}", path, duration ? *duration : "(null)");
    return duration;
}

std::optional<std::vector<MovieChapter>> KDQTHelper::markersInFile(const std::string& path) const {
    HVLog("markersInFile: Is Main Thread? {}", yesNo(MainQueue::isMainThread()));
    if (!MovieFile::canOpenFile(path)) {
        HVLog("markersInFile: can't InitWithFile: File: {}", path);
        return std::nullopt;
    }
    HVError error;
    const auto movie = MovieFile::openFile(path, &error);
    if (!movie) {
        HVLog("markersInFile: Opening movie: {} Error: {}", path, error.localizedDescription());
        return std::nullopt;
    }
    // An openable movie with neither a chapter track nor a Nero list gives an empty list, not
    // none.
    return movie->chapters();
}

std::vector<MovieChapter> KDQTHelper::buildChapterDictionaryForQTMovie(const KDQTMarkerSource& movie,
                                                                       std::int32_t timeScale) {
    HVLog("buildChapterDictionaryForQTMovie:");
    std::vector<MovieChapter> chapters;
    for (const KDQTMarker& marker : movie.sortedMarkers()) {
        // Every chapter starts at zero in the given scale; a QTTime text that fails to parse
        // leaves it there.
        MovieTime time = MovieTime::make(0, timeScale);
        if (marker.QTTime.empty()) {
            // "H:M:S" with decimal fields; missing fields count as 0.
            double fields[3] = {0, 0, 0};
            // Fields fill from the left, so "5:30" is 5 hours 30 minutes and "90" is 90 hours; a
            // field that is not a number reads 0.
            size_t start = 0;
            for (int i = 0; i < 3; ++i) {
                const size_t colon = marker.SMPTETime.find(':', start);
                fields[i] =
                    leadingNumber(marker.SMPTETime.substr(start, colon == std::string::npos ? colon : colon - start));
                if (colon == std::string::npos) break;
                start = colon + 1;
            }
            // Example: "01:02:03.5" at scale 600 is 3723.5 s, or 2234100 units. Totals outside the
            // int64 range become 0 instead of going through an undefined conversion.
            const double units = std::trunc(timeScale * (fields[0] * 3600 + fields[1] * 60 + fields[2]));
            time.timeValue = std::fabs(units) < 9.2e18 ? static_cast<std::int64_t>(units) : 0;
        } else if (const auto parsed = MovieTime::fromText(marker.QTTime)) {
            time = *parsed;
        }
        chapters.push_back({marker.chapterText, time});
    }
    return chapters;
}

std::optional<SMPTEComponents> KDQTHelper::splitSMPTETime(const std::string& text) {
    const auto parts = Regex::captureComponentsMatchedByRegex(text, kSplitPattern);
    // Four parts are the whole match plus the three captures; any other count means no match.
    if (parts.size() != 4) return std::nullopt;
    return SMPTEComponents{std::strtof(parts[1].c_str(), nullptr), std::strtof(parts[2].c_str(), nullptr),
                           std::strtof(parts[3].c_str(), nullptr)};
}

std::string KDQTHelper::addSMPETTimes(const std::string& time, const std::string& referenceTime) {
    // An empty reference returns the time untouched, even when it is not a valid time text;
    // otherwise an unparsable input counts as all zeros.
    if (referenceTime.empty()) return time;
    const SMPTEComponents a = splitSMPTETime(time).value_or(SMPTEComponents{});
    const SMPTEComponents b = splitSMPTETime(referenceTime).value_or(SMPTEComponents{});
    std::int64_t hours = static_cast<std::int64_t>(a.hours) + static_cast<std::int64_t>(b.hours);
    std::int64_t minutes = static_cast<std::int64_t>(a.minutes) + static_cast<std::int64_t>(b.minutes);
    double seconds = static_cast<double>(a.seconds) + static_cast<double>(b.seconds);
    // Each field carries at most once: "00:59:30.500" + "00:00:45.000" gives 75.5 s, then 15.5 s
    // and 60 minutes, then 0 minutes and 1 hour, so "01:00:15.500".
    if (seconds >= 60) {
        seconds -= 60;
        minutes += 1;
    }
    if (minutes >= 60) {
        minutes -= 60;
        hours += 1;
    }
    std::string result =
        formatHoursValue(hours) + ":" + formatMinutesValue(minutes) + ":" + formatSecondsValue(seconds);
    HVLog("addSMPETTimes: Adding: {} + {} = {}", time, referenceTime, result);
    return result;
}

std::string KDQTHelper::subtractSMPETTime(const std::string& time, const std::string& timeToSubtract) {
    const SMPTEComponents a = splitSMPTETime(time).value_or(SMPTEComponents{});
    const SMPTEComponents b = splitSMPTETime(timeToSubtract).value_or(SMPTEComponents{});
    std::int64_t hours = static_cast<std::int64_t>(a.hours) - static_cast<std::int64_t>(b.hours);
    std::int64_t minutes = static_cast<std::int64_t>(a.minutes) - static_cast<std::int64_t>(b.minutes);
    double seconds = static_cast<double>(a.seconds) - static_cast<double>(b.seconds);
    // Borrows once per field: "01:00:10.00" - "00:00:20.00" gives -10 s, then 50 s and -1 minute,
    // then 59 minutes and 0 hours. A larger subtrahend leaves negative hours, which twoDigits
    // shows as "-01".
    if (seconds < 0) {
        seconds += 60;
        minutes -= 1;
    }
    if (minutes < 0) {
        minutes += 60;
        hours -= 1;
    }
    std::string result =
        formatHoursValue(hours) + ":" + formatMinutesValue(minutes) + ":" + formatSecondsValue(seconds);
    HVLog("subtractSMPETTime: Subtracting: {} - {} = {}", time, timeToSubtract, result);
    return result;
}

std::string KDQTHelper::formatHoursValue(std::int64_t hours) { return twoDigits(hours); }

std::string KDQTHelper::formatMinutesValue(std::int64_t minutes) { return twoDigits(minutes); }

std::string KDQTHelper::formatSecondsValue(double seconds) {
    // NaN and infinities format as zero.
    if (!std::isfinite(seconds)) return "00.000";
    std::string digits = fmt::format("{:.3f}", std::fabs(seconds));
    // Rounding to three decimals can turn a tiny negative into "0.000"; the sign is dropped then,
    // so "-00.000" never appears.
    const bool negative = seconds < 0 && digits != "0.000";
    const size_t point = digits.find('.');
    std::string whole = digits.substr(0, point);
    if (whole.size() > 2) whole = whole.substr(whole.size() - 2);  // at most two integer digits
    // A single integer digit gets a leading zero: 0.25 gives "00.250"; 123.4 keeps only "23",
    // giving "23.400".
    if (whole.size() < 2) whole.insert(0, 2 - whole.size(), '0');
    return (negative ? "-" : "") + whole + digits.substr(point);
}

}  // namespace hv

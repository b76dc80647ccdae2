#pragma once
// Time handling around movies: display texts of a movie time, a movie's duration and
// chapter list, chapter lists built from markers, and arithmetic on "HH:MM:SS.fff" texts.
#include "media/MovieFile.h"
#include "media/MovieTime.h"

#include <optional>
#include <string>
#include <vector>

namespace hv {

/// One marker handed to buildChapterDictionaryForQTMovie: a time in the movie-time
/// text form (may be empty), the same time as "HH:MM:SS(.fff)" and the chapter name.
struct KDQTMarker {
    std::string QTTime;
    std::string SMPTETime;
    std::string chapterText;
};

/// Whatever offers markers in chapter order.
class KDQTMarkerSource {
public:
    virtual ~KDQTMarkerSource() = default;
    virtual std::vector<KDQTMarker> sortedMarkers() const = 0;
};

/// The fields of a "HH:MM:SS.fff" text.
struct SMPTEComponents {
    float hours = 0;
    float minutes = 0;
    float seconds = 0;
};

class KDQTHelper {
public:
    /// "1 hour 2 minutes 5 seconds", "1 minute 15 seconds", "59 seconds"; hours wrap at 24.
    static std::string niceStringFromTime(const MovieTime& time);
    /// "1 h 2 m 5 s", "1 m 15 s", "0 s".
    static std::string niceiOSStringFromTime(const MovieTime& time);
    /// "HH:MM:SS".
    static std::string mencoderSMPTEStringFromTime(const MovieTime& time);
    /// "HH:MM:SS.ff" where ff is (value mod scale) / 100.
    static std::string SMPTEStringFromTime(const MovieTime& time);

    /// True when the movie has more than one chapter.
    static bool doesMovieFileHaveChapters(const std::string& path);
    /// SMPTEStringFromTime of the movie's duration; none when it cannot be opened.
    std::optional<std::string> durationFromFile(const std::string& path) const;
    /// The movie's chapter list; none when it cannot be opened.
    std::optional<std::vector<MovieChapter>> markersInFile(const std::string& path) const;

    /// One chapter per marker, in order: the marker's QTTime text parsed, or when that
    /// is empty its SMPTETime text in the given scale.
    static std::vector<MovieChapter> buildChapterDictionaryForQTMovie(const KDQTMarkerSource& movie,
                                                                      std::int32_t timeScale);

    /// a + b ("HH:MM:SS.fff"); a unchanged when b is empty.
    static std::string addSMPETTimes(const std::string& time, const std::string& referenceTime);
    /// a - b ("HH:MM:SS.fff"); hours may go negative.
    static std::string subtractSMPETTime(const std::string& time, const std::string& timeToSubtract);
    /// The fields of the first "HH:MM:SS.ff(f)" in the text; none without one.
    static std::optional<SMPTEComponents> splitSMPTETime(const std::string& text);
    /// Two digits: 5 -> "05", 123 -> "23".
    static std::string formatHoursValue(std::int64_t hours);
    static std::string formatMinutesValue(std::int64_t minutes);
    /// Two integer digits, three decimals: 5.5 -> "05.500".
    static std::string formatSecondsValue(double seconds);
};

}  // namespace hv

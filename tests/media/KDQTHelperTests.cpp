/*
 * Checks KDQTHelper's conversions of MovieTime values to four kinds of text, its arithmetic,
 * splitting and two-digit formatting of SMPTE-style texts, the chapter list it builds from
 * markers, and MovieTime's own text form and arithmetic. The last tests read duration and chapters
 * from generated fixture media and from a crafted file that fails to open. Through
 * hvtest::LogCapture they also check the log lines the helper writes on each path. Most tests are
 * tables of cases run in a loop, with SCOPED_TRACE naming the failing case.
 */
#include "MediaFixtures.h"
#include "TestSupport.h"
#include "media/KDQTHelper.h"

#include <fstream>

using namespace hv;
using mediatest::MediaFixtureTest;

namespace {

// Builds a time in 600ths of a second, so 75 s becomes value 45000 at scale 600; the cast
// truncates, dropping any part below one 600th.
MovieTime seconds600(double s) { return MovieTime::make(static_cast<std::int64_t>(s * 600), 600); }

}  // namespace

TEST(KDQTHelperTest, TimeTexts) {
    // One time and the text each formatter must give for it. In the table, 3725 s splits as 3600 +
    // 120 + 5 into 1 h 2 m 5 s. The long form uses the singular for 0 and 1. 90061 s is 86400 +
    // 3661 and shows as 01:01:01.
    struct Case {
        MovieTime time;
        const char* ios;
        const char* nice;
        const char* mencoder;
        const char* smpte;
    };
    // The last two cases expect a zero scale and a negative scale alike to give zero in every
    // form, even with a value at the very bottom of the 64-bit range. The mencoder form never
    // shows a fraction, while the SMPTE form always ends in two more digits.
    const Case cases[] = {
        {seconds600(75), "1 m 15 s", "1 minute 15 seconds", "00:01:15", "00:01:15.00"},
        {seconds600(3725), "1 h 2 m 5 s", "1 hour 2 minutes 5 seconds", "01:02:05", "01:02:05.00"},
        {seconds600(3605), "1 h 0 m 5 s", "1 hour 0 minute 5 seconds", "01:00:05", "01:00:05.00"},
        {seconds600(0), "0 s", "0 second", "00:00:00", "00:00:00.00"},
        {seconds600(1), "1 s", "1 second", "00:00:01", "00:00:01.00"},
        {MovieTime::make(35940, 600), "59 s", "59 seconds", "00:00:59", "00:00:59.05"},  // 59.9 s truncates
        {MovieTime::make(45150, 600), "1 m 15 s", "1 minute 15 seconds", "00:01:15", "00:01:15.01"},
        {MovieTime::make(2500, 1000), "2 s", "2 seconds", "00:00:02", "00:00:02.05"},
        {seconds600(86405), "5 s", "5 seconds", "00:00:05", "00:00:05.00"},  // 24 hours wrap
        {seconds600(90061), "1 h 1 m 1 s", "1 hour 1 minute 1 second", "01:01:01", "01:01:01.00"},
        // A time without a scale reads as zero instead of dividing by it.
        {MovieTime::make(1234, 0), "0 s", "0 second", "00:00:00", "00:00:00.00"},
        {MovieTime::make(INT64_MIN, -1), "0 s", "0 second", "00:00:00", "00:00:00.00"},
    };
    for (const auto& c : cases) {
        // The trace is the time's own text form, so a failure names the value and scale that
        // produced it.
        SCOPED_TRACE(c.time.text());
        EXPECT_EQ(KDQTHelper::niceiOSStringFromTime(c.time), c.ios);
        EXPECT_EQ(KDQTHelper::niceStringFromTime(c.time), c.nice);
        EXPECT_EQ(KDQTHelper::mencoderSMPTEStringFromTime(c.time), c.mencoder);
        EXPECT_EQ(KDQTHelper::SMPTEStringFromTime(c.time), c.smpte);
    }
}

// Adds and subtracts SMPTE-style texts. The sum 30.5 s + 29.5 s = 60 s carries into the minutes to
// give 00:01:00.000, and results carry three fraction digits even for inputs written with two.
// Subtracting 2 s from 1 s borrows through minutes and seconds and leaves -1 in the hours.
TEST(KDQTHelperTest, TimeTextArithmetic) {
    struct Case {
        const char* a;
        const char* b;
        const char* sum;
        const char* difference;
    };
    const Case cases[] = {
        {"00:00:30.500", "00:00:29.500", "00:01:00.000", "00:00:01.000"},
        {"00:59:59.000", "00:00:01.000", "01:00:00.000", "00:59:58.000"},
        {"01:00:00.000", "00:00:00.500", "01:00:00.500", "00:59:59.500"},
        {"00:00:10.25", "00:00:05.125", "00:00:15.375", "00:00:05.125"},
        {"00:00:01.000", "00:00:02.000", "00:00:03.000", "-01:59:59.000"},  // hours go negative unchecked
        {"99:59:59.999", "00:00:00.001", "00:00:00.000", "99:59:59.998"},   // two hour digits at most
        {"not a time", "00:00:01.000", "00:00:01.000", "-01:59:59.000"},    // unsplittable counts as zero
    };
    // Each pair is checked both ways: a + b against the sum and a − b against the difference.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " and " + c.b);
        EXPECT_EQ(KDQTHelper::addSMPETTimes(c.a, c.b), c.sum);
        EXPECT_EQ(KDQTHelper::subtractSMPETTime(c.a, c.b), c.difference);
    }
    // An empty reference time hands the first text back untouched, valid or not.
    EXPECT_EQ(KDQTHelper::addSMPETTimes("garbage", ""), "garbage");

    // LogCapture gathers the log from here on; each call writes one line with both operands and
    // its result, matched word for word below.
    hvtest::LogCapture log;
    KDQTHelper::addSMPETTimes("00:00:01.000", "00:00:02.000");
    KDQTHelper::subtractSMPETTime("00:00:03.000", "00:00:01.000");
    EXPECT_TRUE(log.contains("addSMPETTimes: Adding: 00:00:01.000 + 00:00:02.000 = 00:00:03.000"));
    EXPECT_TRUE(log.contains("subtractSMPETTime: Subtracting: 00:00:03.000 - 00:00:01.000 = 00:00:02.000"));
}

TEST(KDQTHelperTest, SplitAndFormat) {
    // The HH:MM:SS.ff pattern is found even inside surrounding text.
    const auto split = KDQTHelper::splitSMPTETime("at 01:02:03.50 in");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->hours, 1);
    EXPECT_EQ(split->minutes, 2);
    EXPECT_FLOAT_EQ(split->seconds, 3.5f);
    // Rejected: a one-digit hour, no fraction, a one-digit fraction, and empty text.
    for (const char* bad : {"1:02:03.5", "01:02:03", "01:02:03.5", ""})
        EXPECT_FALSE(KDQTHelper::splitSMPTETime(bad)) << bad;

    // Hours and minutes keep two digits: 123 keeps only its last two, 23, and −1 becomes -01 with
    // the sign in front.
    const std::pair<std::int64_t, const char*> twoDigits[] = {{5, "05"}, {123, "23"}, {0, "00"}, {-1, "-01"}};
    for (const auto& [value, text] : twoDigits) {
        EXPECT_EQ(KDQTHelper::formatHoursValue(value), text);
        EXPECT_EQ(KDQTHelper::formatMinutesValue(value), text);
    }
    // Seconds get two integer digits and three decimals: 65.25 fits and stays 65.250, 123.5 loses
    // its hundreds to give 23.500, and 59.9994 gives 59.999.
    const std::pair<double, const char*> seconds[] = {{5.5, "05.500"},   {0, "00.000"},     {59.9994, "59.999"},
                                                      {65.25, "65.250"}, {123.5, "23.500"}, {-10, "-10.000"}};
    for (const auto& [value, text] : seconds) EXPECT_EQ(KDQTHelper::formatSecondsValue(value), text) << value;
}

namespace {

// A marker source that hands back its list exactly as filled in, unsorted, so the helper sees the
// markers in the order the test wrote them.
struct Markers : KDQTMarkerSource {
    std::vector<KDQTMarker> markers;
    std::vector<KDQTMarker> sortedMarkers() const override { return markers; }
};

}  // namespace

TEST(KDQTHelperTest, ChaptersFromMarkers) {
    Markers movie;
    movie.markers = {
        {"", "00:00:00.000", "Start"},
        {"", "00:01:02.5", "From SMPTE"},
        {"0:00:00:10.300/600", "00:00:99.000", "From movie time text"},  // the QTTime text wins
        {"", "7", "Seconds only"},
        {"", "", "Nothing"},
    };
    hvtest::LogCapture log;
    // The scale passed here, 600, is the one every chapter's start time carries.
    const auto chapters = KDQTHelper::buildChapterDictionaryForQTMovie(movie, 600);
    ASSERT_EQ(chapters.size(), 5u);
    const std::pair<const char*, MovieTime> expected[] = {
        {"Start", MovieTime::make(0, 600)},
        {"From SMPTE", MovieTime::make(37500, 600)},
        {"From movie time text", MovieTime::make(6300, 600)},
        {"Seconds only", MovieTime::make(15120000, 600)},  // a single field is hours
        {"Nothing", MovieTime::make(0, 600)},
    };
    for (size_t i = 0; i < chapters.size(); ++i) {
        EXPECT_EQ(chapters[i].name, expected[i].first);
        EXPECT_EQ(chapters[i].startTime.timeValue, expected[i].second.timeValue) << i;
        EXPECT_EQ(chapters[i].startTime.timeScale, 600) << i;
    }
    EXPECT_TRUE(log.contains("buildChapterDictionaryForQTMovie:"));
}

// The text form is days:hours:minutes:seconds.units/scale, where the part after the dot counts
// leftover units of the scale rather than decimals. 45150 at 600 is 75 s plus 150 units,
// 0:00:01:15.150/600. 90061 s is one day, one hour, one minute and one second. A negative time
// puts its sign in front of the whole text.
TEST(MovieTimeTest, TextFormRoundTripsAndRejectsJunk) {
    const std::pair<MovieTime, const char*> cases[] = {
        {MovieTime::make(45150, 600), "0:00:01:15.150/600"},
        {MovieTime::make(0, 1000), "0:00:00:00.0/1000"},
        {MovieTime::make(90061LL * 90000 + 5, 90000), "1:01:01:01.5/90000"},
        {MovieTime::make(-601, 600), "-0:00:00:01.1/600"},
    };
    for (const auto& [time, text] : cases) {
        EXPECT_EQ(time.text(), text);
        const auto back = MovieTime::fromText(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->timeValue, time.timeValue);
        EXPECT_EQ(back->timeScale, time.timeScale);
    }
    // Leading fields may be left out; the two given are read as minutes and seconds, 60 + 15 = 75
    // s, or 45000 + 150.
    EXPECT_EQ(MovieTime::fromText("1:15.150/600")->timeValue, 45150);
    // Refused: no scale, a zero scale, a letter, five fields, a field too large for 64 bits, a
    // scale beyond 32 bits, and a day count whose conversion to units overflows.
    for (const char* bad : {"", "1:15", "1:15/0", "a:00/600", "1:2:3:4:5.0/600", "99999999999999999999:00/600",
                            "0:00:00:00.0/4294967296", "15000000000000000:00:00:00.0/1000"}) {
        EXPECT_FALSE(MovieTime::fromText(bad)) << bad;
    }
}

// 1 s at 600 plus 0.5 s at 1000 comes out at scale 1000 as 1500, and 0.5 s − 1 s gives −500 there.
// Comparison and equality go by the time itself, so 1/1 equals 600/600. A sum past the 64-bit
// maximum stays at INT64_MAX instead of wrapping.
TEST(MovieTimeTest, ArithmeticAcrossScales) {
    const MovieTime a = MovieTime::make(600, 600);   // 1 s
    const MovieTime b = MovieTime::make(500, 1000);  // 0.5 s
    const MovieTime sum = MovieTime::add(a, b);
    EXPECT_EQ(sum.timeScale, 1000);
    EXPECT_EQ(sum.timeValue, 1500);
    EXPECT_EQ(MovieTime::subtract(b, a).timeValue, -500);
    EXPECT_TRUE(b < a);
    EXPECT_TRUE(MovieTime::make(1, 1) == MovieTime::make(600, 600));
    EXPECT_DOUBLE_EQ(MovieTime::fromSeconds(2.5, 600).seconds(), 2.5);
    EXPECT_EQ(MovieTime::add(MovieTime::make(INT64_MAX, 1), MovieTime::make(1, 1)).timeValue, INT64_MAX);
}

// Fixture-backed tests, which fail in SetUp when the media could not be generated.
class KDQTHelperFileTest : public MediaFixtureTest {};

TEST_F(KDQTHelperFileTest, DurationChaptersAndTheirLogLines) {
    KDQTHelper helper;
    // A 3 s fixture reads back as 00:00:03.00. A file needs more than one chapter to count as
    // having chapters, and a text file counts as none.
    EXPECT_EQ(helper.durationFromFile(fixture("chapters.m4v")), "00:00:03.00");
    EXPECT_TRUE(KDQTHelper::doesMovieFileHaveChapters(fixture("chapters.m4v")));
    EXPECT_TRUE(KDQTHelper::doesMovieFileHaveChapters(fixture("chapters.mp4")));
    EXPECT_FALSE(KDQTHelper::doesMovieFileHaveChapters(fixture("onechapter.mp4")));  // a single chapter
    EXPECT_FALSE(KDQTHelper::doesMovieFileHaveChapters(fixture("plain.mp4")));
    EXPECT_FALSE(KDQTHelper::doesMovieFileHaveChapters(fixture("notes.txt")));
    const auto markers = helper.markersInFile(fixture("chapters.mp4"));
    ASSERT_TRUE(markers);
    ASSERT_EQ(markers->size(), 3u);
    // A chapter name with non-ASCII characters must come through reading unchanged.
    EXPECT_EQ((*markers)[1].name, "Café – Ωmega");
    // Exact equality on a double holds because 2.25 is exactly representable.
    EXPECT_EQ((*markers)[2].startTime.seconds(), 2.25);
    EXPECT_EQ(helper.markersInFile(fixture("plain.mp4"))->size(), 0u);

    // With a file that is not a movie both readers fail. The log shows a thread check, the failed
    // open with the path, and the duration as (null).
    hvtest::LogCapture log;
    const std::string text = fixture("notes.txt");
    EXPECT_FALSE(helper.durationFromFile(text));
    EXPECT_FALSE(helper.markersInFile(text));
    EXPECT_TRUE(log.contains("durationFromFile: Is Main Thread? No"));
    EXPECT_TRUE(log.contains("durationFromFile: can't InitWithFile: File: " + text));
    EXPECT_TRUE(log.contains("durationFromFile: File: " + text + " Duration: (null)"));
    EXPECT_TRUE(log.contains("markersInFile: can't InitWithFile: File: " + text));
}

TEST(KDQTHelperOpenErrorTest, AMovieThatFailsToOpenIsLoggedWithItsError) {
    // Passes the can-open test (a movie box is there) but its header has no time scale.
    hvtest::TempDir dir;
    const std::string path = dir / "noscale.m4v";
    // The header is 8 bytes of size and type plus 100 zero bytes, 0x6c in all, and the movie box
    // written next adds its own 8 bytes, giving 0x74.
    const std::string mvhd = std::string("\0\0\0\x6cmvhd", 8) + std::string(100, '\0');
    hvtest::writeFile(path, std::string("\0\0\0\x74moov", 8) + mvhd);
    hvtest::LogCapture log;
    KDQTHelper helper;
    EXPECT_FALSE(helper.durationFromFile(path));
    EXPECT_FALSE(helper.markersInFile(path));
    // Both readers log the failed open with the path, followed by the error text.
    EXPECT_TRUE(log.contains("durationFromFile: Opening movie: " + path + " Error: "));
    EXPECT_TRUE(log.contains("markersInFile: Opening movie: " + path + " Error: "));
}

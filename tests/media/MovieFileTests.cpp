// The reader against real files made by ffmpeg and AtomicParsley, with ffprobe as
// the oracle for durations and chapters.
#include "BoxBuilder.h"
#include "MediaFixtures.h"
#include "TestSupport.h"
#include "media/HVPictureFile.h"
#include "media/MovieFile.h"

#include <sys/stat.h>

#include <cmath>

using namespace hv;
using mediatest::be32;
using mediatest::MediaFixtureTest;

class MovieFileTest : public MediaFixtureTest {};

// Each fixture is opened both by the reader and by ffprobe. Durations and chapter starts must
// agree within a microsecond, and chapter names and counts must agree exactly. hasChapters must
// therefore be true exactly when ffprobe reported at least one chapter.
TEST_F(MovieFileTest, AgreesWithFfprobe) {
    // Chapter text track (.m4v, .mov, .mp4), Nero list only, movie box first,
    // one chapter, none, iTunes-tagged, and a file over 4 GiB with a 64-bit box size.
    for (const char* name : {"chapters.m4v", "chapters.mov", "chapters.mp4", "nero.mp4", "faststart.m4v",
                             "onechapter.mp4", "plain.mp4", "itunes.m4v", "big.m4v"}) {
        // The loop runs all nine fixtures inside one test, so the trace tags every failure with
        // the file that caused it.
        SCOPED_TRACE(name);
        const std::string path = fixture(name);
        const auto probe = mediatest::ffprobe(path);
        ASSERT_TRUE(probe.ok);
        HVError error;
        const auto movie = MovieFile::openFile(path, &error);
        // A failed open must explain itself, so the error's description is printed with the
        // failure.
        ASSERT_TRUE(movie) << error.description;
        EXPECT_NEAR(movie->duration().seconds(), probe.duration, 1e-6);
        ASSERT_EQ(movie->chapterCount(), probe.chapters.size());
        EXPECT_EQ(movie->hasChapters(), !probe.chapters.empty());
        for (size_t i = 0; i < probe.chapters.size(); ++i) {
            EXPECT_EQ(movie->chapters()[i].name, probe.chapters[i].second) << i;
            EXPECT_NEAR(movie->chapters()[i].startTime.seconds(), probe.chapters[i].first, 1e-6) << i;
        }
    }
}

// Times must keep the numerator and scale found in the file, with no conversion to seconds.
// chapters.m4v lasts 3000/1000 = 3 s, and its third chapter starts at 2250 in the chapter track's
// scale. In the Nero list, 10000000/10000000 is a start of one second.
TEST_F(MovieFileTest, KeepsTimesAsStored) {
    const auto movie = MovieFile::openFile(fixture("chapters.m4v"));
    ASSERT_TRUE(movie);
    EXPECT_EQ(movie->duration().timeValue, 3000);
    EXPECT_EQ(movie->duration().timeScale, 1000);
    EXPECT_EQ(movie->chapters()[2].startTime.timeValue, 2250);   // chapter track in its own media scale
    const auto nero = MovieFile::openFile(fixture("nero.mp4"));  // a Nero list only
    ASSERT_TRUE(nero);
    ASSERT_EQ(nero->chapterCount(), 3u);
    EXPECT_EQ(nero->chapters()[1].startTime.timeScale, 10000000);  // Nero lists count 100 ns
    EXPECT_EQ(nero->chapters()[1].startTime.timeValue, 10000000);
}

// Only content may decide the answer. Pictures, text, a .mov holding no movie, a picture named
// .mp4, cut-off files and a missing path must all be refused. The file over 4 GiB with a 64-bit
// box size must be accepted.
TEST_F(MovieFileTest, CanOpenRefusesWhatIsNoMovie) {
    const std::pair<const char*, bool> cases[] = {
        {"chapters.m4v", true},       {"chapters.mov", true},   {"chapters.mp4", true},        {"big.m4v", true},
        {"picture.png", false},       {"picture.jpg", false},   {"notes.txt", false},          {"text.mov", false},
        {"picture-named.mp4", false}, {"truncated.m4v", false}, {"truncated-moov.m4v", false}, {"missing.m4v", false},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(MovieFile::canOpenFile(fixture(name)), expected) << name;
    HVError error;
    // A truncated file fails with the reader's own error domain. A missing file must at least fill
    // in a description; its domain is not checked here.
    EXPECT_FALSE(MovieFile::openFile(fixture("truncated.m4v"), &error));
    EXPECT_EQ(error.domain, MovieFile::kErrorDomain);
    EXPECT_FALSE(MovieFile::openFile(fixture("missing.m4v"), &error));
    EXPECT_FALSE(error.description.empty());
    // A FIFO named like a movie or a picture is refused without blocking.
    hvtest::TempDir dir;
    // Nothing ever writes to these pipes, so a check that opened them with an ordinary blocking
    // open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((dir / "pipe.m4v").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    EXPECT_FALSE(MovieFile::canOpenFile(dir / "pipe.m4v"));
    EXPECT_FALSE(HVPictureFile::isValidPicture(dir / "pipe.png"));
    // The URL form opens the same movie.
    const auto byURL = MovieFile::openURL("file://" + fixture("chapters.m4v"));
    ASSERT_TRUE(byURL);
    EXPECT_EQ(byURL->chapterCount(), 3u);
}

// Each expected item is found by key, then its data type number and its raw value bytes are
// compared. Binary values are given as byte strings with explicit lengths, because a plain literal
// would end at its first zero byte.
TEST_F(MovieFileTest, MetadataItemsWithTheirTypes) {
    struct Item {
        const char* key;
        std::uint32_t type;
        std::string value;
    };
    const std::pair<const char*, std::vector<Item>> cases[] = {
        {"itunes.m4v",
         {{"\xC2\xA9nam", 1, "Tagged Title"},
          {"trkn", 0, std::string("\0\0\0\x03\0\x0c\0\0", 8)},
          {"disk", 0, std::string("\0\0\0\x01\0\x02", 6)},
          {"stik", 21, "\x0a"},
          {"cpil", 21, "\x01"},
          {"tvsh", 1, "A Show"},
          {"tven", 1, "E7"},
          {"tves", 21, be32(7)},
          {"\xC2\xA9lyr", 1, "Line one"},
          {"\xC2\xA9"
           "day",
           1, "2011"},
          {"cprt", 1, "Makers"}}},
        {"chapters.m4v",
         {{"\xC2\xA9nam", 1, "Chapter Film"},
          {"\xC2\xA9"
           "cmt",
           1, "Filed under Books"}}},
        {"chapters.mov",
         {{"\xC2\xA9nam", 1, "Chapter Film"},
          {"\xC2\xA9"
           "day",
           1, "2012"}}},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        const auto movie = MovieFile::openFile(fixture(name));
        ASSERT_TRUE(movie);
        for (const auto& want : expected) {
            const auto& items = movie->metadataItems();
            // Only the first item with a given key is checked; any later duplicates are ignored.
            const auto it = std::find_if(items.begin(), items.end(), [&](const auto& i) { return i.key == want.key; });
            ASSERT_NE(it, items.end()) << want.key;
            EXPECT_EQ(it->dataType, want.type) << want.key;
            EXPECT_EQ(it->value, want.value) << want.key;
        }
    }
    const auto mov = MovieFile::openFile(fixture("chapters.mov"));
    // In the .mov fixture the first item comes from user data. plain.mp4 carries no metadata at
    // all.
    EXPECT_EQ(mov->metadataItems().front().storage, MovieMetadataItem::Storage::UserData);
    EXPECT_TRUE(MovieFile::openFile(fixture("plain.mp4"))->metadataItems().empty());
}

// The cases fix chapters.m4v's chapter starts at 0, 1 s and 2.25 s. For example, 599/600 is still
// chapter 0, 1/1 begins chapter 1, and 2249/1000 is still chapter 1. Times in any scale compare by
// value. Times past the end fall in the last chapter and negative times in the first. A movie
// without chapters gives no index.
TEST_F(MovieFileTest, ChapterIndexForTime) {
    const auto movie = MovieFile::openFile(fixture("chapters.m4v"));
    ASSERT_TRUE(movie);
    const std::pair<MovieTime, size_t> cases[] = {
        {MovieTime::make(0, 600), 0},     {MovieTime::make(599, 600), 0},   {MovieTime::make(1, 1), 1},
        {MovieTime::make(2249, 1000), 1}, {MovieTime::make(2250, 1000), 2}, {MovieTime::make(99, 1), 2},
        {MovieTime::make(-5, 1), 0},
    };
    for (const auto& [time, index] : cases) EXPECT_EQ(movie->chapterIndexForTime(time), index) << time.text();
    EXPECT_FALSE(MovieFile::openFile(fixture("plain.mp4"))->chapterIndexForTime(MovieTime::make(0, 1)));
}

// isValidPicture goes by the file header, and a missing file is false. pictureInfo reads
// picture.png as 32 by 24. hasPictureExtension compares case-sensitively, so ".JPG" is refused.
TEST_F(MovieFileTest, PictureCheck) {
    const std::pair<const char*, bool> cases[] = {
        {"picture.png", true},       {"picture.jpg", true},
        {"picture-named.mp4", true},  // the header decides, not the name
        {"notes.txt", false},        {"chapters.m4v", false},
        {"missing.png", false},
    };
    for (const auto& [name, valid] : cases) EXPECT_EQ(HVPictureFile::isValidPicture(fixture(name)), valid) << name;
    const auto info = HVPictureFile::pictureInfo(fixture("picture.png"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, 32);
    EXPECT_EQ(info->height, 24);
    EXPECT_TRUE(HVPictureFile::hasPictureExtension("a/b.jpg"));
    EXPECT_FALSE(HVPictureFile::hasPictureExtension("a/b.JPG"));
}

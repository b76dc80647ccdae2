#include "MediaFixtures.h"
#include "media/MovieReadAhead.h"

#include <chrono>
#include <stdexcept>

using namespace hv;
using mediatest::MediaFixtureTest;

namespace {

class MovieReadAheadTest : public MediaFixtureTest {
protected:
    // Movies, a file that is no movie, a cut-off movie and a passed-over slot.
    std::vector<std::string> mixedPaths(std::size_t count) {
        const std::vector<std::string> kinds = {fixture("chapters.m4v"), fixture("itunes.m4v"), fixture("notes.txt"),
                                                fixture("truncated.m4v"), ""};
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < count; ++i) paths.push_back(kinds[i % kinds.size()]);
        return paths;
    }

    static void expectSame(const MovieReadAhead::Reading& got, const std::string& path) {
        const auto want = MovieReadAhead::read(path);
        EXPECT_EQ(got.metadata.fileName(), path);
        EXPECT_EQ(got.metadata.isValidFile(), want.metadata.isValidFile()) << path;
        EXPECT_EQ(got.metadata.title(), want.metadata.title()) << path;
        ASSERT_EQ(got.opened, want.opened) << path;
        EXPECT_EQ(got.duration.seconds(), want.duration.seconds()) << path;
        ASSERT_EQ(got.chapters.size(), want.chapters.size()) << path;
        for (std::size_t i = 0; i < got.chapters.size(); ++i) {
            EXPECT_EQ(got.chapters[i].name, want.chapters[i].name) << path;
            EXPECT_EQ(got.chapters[i].startTime.seconds(), want.chapters[i].startTime.seconds()) << path;
        }
    }
};

}  // namespace

TEST_F(MovieReadAheadTest, ReadingsComeInListOrderThroughASmallWindow) {
    // A window of 3 over 40 files makes the reader wait and the slots wrap around;
    // some indexes are passed over, as the generator skips labelled files.
    const auto paths = mixedPaths(40);
    MovieReadAhead readAhead(paths, 3);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i % 7 == 3) continue;
        auto reading = readAhead.take(i);
        expectSame(reading, paths[i]);
        readAhead.giveBack(std::move(reading));
    }
    const auto first = MovieReadAhead::read(paths[0]);
    EXPECT_TRUE(first.metadata.isValidFile());
    EXPECT_TRUE(first.opened);
    EXPECT_EQ(first.chapters.size(), 3u);
    EXPECT_FALSE(MovieReadAhead::read(paths[2]).metadata.isValidFile());
    EXPECT_FALSE(MovieReadAhead::read("").metadata.isValidFile());
}

TEST_F(MovieReadAheadTest, IndexesOutOfOrderOrPastTheListAreRefused) {
    const auto paths = mixedPaths(6);
    MovieReadAhead readAhead(paths, 2);
    EXPECT_NO_THROW(readAhead.take(2));
    EXPECT_THROW(readAhead.take(1), std::out_of_range);
    EXPECT_THROW(readAhead.take(2), std::out_of_range);
    EXPECT_THROW(readAhead.take(6), std::out_of_range);
    EXPECT_NO_THROW(readAhead.take(5));
}

TEST_F(MovieReadAheadTest, StoppingEarlyDoesNotReadTheRest) {
    // Cancelling a run destroys the reader after a few files: it must stop after
    // the file in hand rather than read thousands more.
    const auto paths = mixedPaths(20000);
    const auto start = std::chrono::steady_clock::now();
    {
        MovieReadAhead readAhead(paths, 4);
        expectSame(readAhead.take(0), paths[0]);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// A body written in pieces of any size lands whole and its digest is of exactly
// those bytes in order, whether a piece is digested where it is written or on the
// thread beside, and while other bodies are written in turn.
#include "TestSupport.h"
#include "net/client/HTTPBodyFile.h"
#include "packages/HashValue.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace hv;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(random());
    return bytes;
}

struct Pattern {
    const char* name;
    std::size_t chunk;                // the chunk size the request chose
    std::vector<std::size_t> pieces;  // sizes written in turn
    int bodies = 2;                   // bodies written in turn, piece by piece
};

TEST(HTTPBodyFileTest, TheDigestIsOfTheBytesInOrderHoweverTheyArrive) {
    constexpr std::size_t K = 1024;
    // Chunks of 16 KiB are digested where they are written; chunks of 64 KiB and more
    // are gathered in the slots of the thread beside (4 MiB in all) and digested there,
    // or here when every slot is held by a body still gathering its own.
    const std::vector<Pattern> patterns = {
        {"small only", 16 * K, {1, 20 * K, 3 * K, 40 * K}},
        {"large then small", 16 * K, {300 * K, 20 * K, 1, 63 * K, 20 * K}},
        {"gathered: small pieces", 256 * K, {1, 20 * K, 3 * K, 40 * K}},
        {"gathered: large then small", 256 * K, {300 * K, 20 * K, 1, 63 * K, 20 * K}},
        {"gathered: small then large", 64 * K, {20 * K, 300 * K, 70 * K}},
        {"gathered: larger than all the slots", 256 * K, {5 * K * K + 7, 20 * K}},
        {"gathered: many small after a large", 256 * K, std::vector<std::size_t>(200, 999)},
        {"gathered: more bodies than slots", 256 * K, {100 * K, 200 * K, 300 * K, 5}, 20},
    };
    hvtest::TempDir dir;
    for (const auto& pattern : patterns) {
        SCOPED_TRACE(pattern.name);
        const auto n = static_cast<std::size_t>(pattern.bodies);
        std::vector<std::size_t> pieces = pattern.pieces;
        if (pattern.pieces.size() == 200) pieces.insert(pieces.begin(), 600 * K);
        std::vector<std::string> bodies(n);
        std::vector<HTTPBodyFile> files(n);
        for (std::size_t b = 0; b < n; ++b) {
            files[b].begin(dir / ("body" + std::to_string(b)), "", true);
            ASSERT_FALSE(files[b].open(false, pattern.chunk));
        }
        // Made beforehand, so that the pieces follow each other as fast as they would
        // from a socket.
        std::vector<std::string> data;
        unsigned seed = 1;
        for (const std::size_t size : pieces) {
            for (std::size_t b = 0; b < n; ++b) {
                data.push_back(randomBytes(size, seed++));
                bodies[b] += data.back();
            }
        }
        for (std::size_t i = 0; i < data.size(); ++i) {
            ASSERT_FALSE(files[i % n].write(data[i].data(), data[i].size()));
        }
        // The thread beside may still be at a body's last pieces when finish returns: its
        // digest is read later, as a request's is, after the file went on to another body.
        std::vector<std::optional<std::shared_future<std::string>>> digests(n);
        for (std::size_t b = 0; b < n; ++b) {
            ASSERT_FALSE(files[b].finish(0));
            digests[b] = files[b].sha256Later();
        }
        const std::string next(70 * K, 'n');
        for (std::size_t b = 0; b < n; ++b) {
            files[b].begin(dir / ("next" + std::to_string(b)), "", true);
            ASSERT_FALSE(files[b].open(false, pattern.chunk));
            ASSERT_FALSE(files[b].write(next.data(), next.size()));
            ASSERT_FALSE(files[b].finish(0));
            EXPECT_EQ(files[b].sha256(), HashValue::sha256HashWithData(next).description());
        }
        for (std::size_t b = 0; b < n; ++b) {
            EXPECT_EQ(readFile(dir / ("body" + std::to_string(b))), bodies[b]);
            ASSERT_TRUE(digests[b]);
            EXPECT_EQ(digests[b]->get(), HashValue::sha256HashWithData(bodies[b]).description());
        }
    }
}

}  // namespace

// A body written in pieces of any size lands whole and its digest is of exactly
// those bytes in order, whether a piece is digested where it is written or on the
// thread beside, and while another body is written in turn.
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
    std::vector<std::size_t> pieces;  // sizes written in turn
};

TEST(HTTPBodyFileTest, TheDigestIsOfTheBytesInOrderHoweverTheyArrive) {
    constexpr std::size_t K = 1024;
    // Chunks of 16 KiB: a piece below 64 KiB is digested where it is written unless
    // larger ones still wait for the thread beside; one piece is larger than all the
    // room that thread has.
    const std::vector<Pattern> patterns = {
        {"small only", {1, 20 * K, 3 * K, 40 * K}},
        {"large then small", {300 * K, 20 * K, 1, 63 * K, 20 * K}},
        {"small then large", {20 * K, 300 * K, 70 * K}},
        {"larger than the room beside", {5 * K * K + 7, 20 * K}},
        {"many small after a large", std::vector<std::size_t>(200, 999)},
    };
    hvtest::TempDir dir;
    for (const auto& pattern : patterns) {
        SCOPED_TRACE(pattern.name);
        // A second body written in turn with the first shares the thread beside.
        std::vector<std::size_t> pieces = pattern.pieces;
        if (pattern.pieces.size() == 200) pieces.insert(pieces.begin(), 600 * K);
        std::string bodies[2];
        HTTPBodyFile files[2];
        for (int b = 0; b < 2; ++b) {
            files[b].begin(dir / ("body" + std::to_string(b)), "", true);
            ASSERT_FALSE(files[b].open(false, 16 * K));
        }
        // Made beforehand, so that the pieces follow each other as fast as they would
        // from a socket.
        std::vector<std::string> data;
        unsigned seed = 1;
        for (const std::size_t size : pieces) {
            for (int b = 0; b < 2; ++b) {
                data.push_back(randomBytes(size, seed++));
                bodies[b] += data.back();
            }
        }
        for (std::size_t i = 0; i < data.size(); ++i) {
            ASSERT_FALSE(files[i % 2].write(data[i].data(), data[i].size()));
        }
        // The thread beside may still be at a body's last pieces when finish returns: its
        // digest is read later, as a request's is, after the file went on to another body.
        std::optional<std::shared_future<std::string>> digests[2];
        for (int b = 0; b < 2; ++b) {
            ASSERT_FALSE(files[b].finish(0));
            digests[b] = files[b].sha256Later();
        }
        const std::string next(70 * K, 'n');
        for (int b = 0; b < 2; ++b) {
            files[b].begin(dir / ("next" + std::to_string(b)), "", true);
            ASSERT_FALSE(files[b].open(false, 16 * K));
            ASSERT_FALSE(files[b].write(next.data(), next.size()));
            ASSERT_FALSE(files[b].finish(0));
            EXPECT_EQ(files[b].sha256(), HashValue::sha256HashWithData(next).description());
        }
        for (int b = 0; b < 2; ++b) {
            EXPECT_EQ(readFile(dir / ("body" + std::to_string(b))), bodies[b]);
            ASSERT_TRUE(digests[b]);
            EXPECT_EQ(digests[b]->get(), HashValue::sha256HashWithData(bodies[b]).description());
        }
    }
}

}  // namespace

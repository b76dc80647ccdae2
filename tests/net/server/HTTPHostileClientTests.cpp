// Clients that try to starve the server: long or many header lines, bodies sent to
// methods that are refused anyway, more connections than it takes, and readers
// that stop reading. Time is the injected clock; every wait is bounded.
#include "ServerTestSupport.h"
#include "net/server/HTTPConnection.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <filesystem>
#include <fstream>

namespace {

using hvtest::RawClient;
using namespace std::chrono_literals;

std::string fields(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "X-Field-" + std::to_string(i) + ": v\r\n";
    return out;
}

// A GET whose header, the empty line included, is exactly total bytes, in lines as long as allowed.
std::string headerOfSize(std::size_t total) {
    std::string out = "GET /file.txt HTTP/1.1\r\n";
    std::size_t fill = total - out.size() - 2;
    while (fill > 0) {
        std::size_t line = std::min<std::size_t>(fill, 8190);
        if (fill - line > 0 && fill - line < 8) line -= 8;  // leave room for a last line
        out += "X: " + std::string(line - 5, 'a') + "\r\n";
        fill -= line;
    }
    return out + "\r\n";
}

TEST(HTTPHostileClientTest, HeaderLimitsOnTheWire) {
    hvtest::TestServer server;
    hvtest::writeFile(server.root() + "/file.txt", "0123456789");
    struct Case {
        const char* name;
        std::string request;
        int status;  // 0: closed without an answer
    };
    const Case cases[] = {
        {"99 fields", "GET /file.txt HTTP/1.1\r\n" + fields(99) + "\r\n", 200},
        {"100 fields", "GET /file.txt HTTP/1.1\r\n" + fields(100) + "\r\n", 0},
        {"32 KiB of header", headerOfSize(32 * 1024), 200},
        {"one byte more", headerOfSize(32 * 1024 + 1), 0},
        {"a line too long", "GET /file.txt HTTP/1.1\r\nX: " + std::string(8190, 'a') + "\r\n\r\n", 0},
        // The method is refused before any body is read, however long the body says it is.
        {"small POST", "POST /file.txt HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", 405},
        {"POST of 2 MiB", "POST /file.txt HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n", 405},
        {"PUT of 5 GB", "PUT /file.txt HTTP/1.1\r\nContent-Length: 5000000000\r\n\r\n", 405},
        {"chunked PUT", "PUT /file.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 405},
    };
    for (const auto& c : cases) {
        RawClient client(server.port());
        ASSERT_TRUE(client.send(c.request)) << c.name;
        if (c.status == 0) {
            std::string answer;
            EXPECT_TRUE(client.readUntilClosed(answer)) << c.name;
            EXPECT_EQ(answer, "") << c.name;
            continue;
        }
        const auto response = client.readResponse();
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->status, c.status) << c.name;
        if (c.status == 405) {
            EXPECT_TRUE(client.waitForClose()) << c.name;
        }
    }
}

TEST(HTTPHostileClientTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    hvtest::ManualClockScope clock;
    hvtest::TestServer server;
    hvtest::writeFile(server.root() + "/file.txt", "0123456789");
    server.server().setMaxConnections(2);
    const std::string report = "HTTPServer: 2 connections open, the most allowed: closing new connections";
    hvtest::LogCapture log;
    // Fills the server, then knocks `extra` more times: each is closed unanswered.
    const auto knock = [&](RawClient& a, RawClient& b, int extra) {
        ASSERT_TRUE(hvtest::waitUntil([&] { return server.server().numberOfHTTPConnections() == 2; }));
        for (int i = 0; i < extra; ++i) {
            RawClient client(server.port());
            client.send("GET /file.txt HTTP/1.1\r\n\r\n");
            std::string answer;
            EXPECT_TRUE(client.readUntilClosed(answer)) << i;
            EXPECT_EQ(answer, "") << i;
        }
        // Those inside are served.
        for (auto* inside : {&a, &b}) {
            inside->send("GET /file.txt HTTP/1.1\r\n\r\n");
            const auto response = inside->readResponse();
            ASSERT_TRUE(response);
            EXPECT_EQ(response->body, "0123456789");
        }
    };
    {
        RawClient first(server.port()), second(server.port());
        knock(first, second, 5);
        EXPECT_EQ(log.count(report), 1u) << "one report a minute";
        EXPECT_TRUE(log.contains(report + " (1 closed)"));
        // Once one leaves, a new one gets in.
        first.send("GET /file.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(first.readResponse());
        ASSERT_TRUE(hvtest::waitUntil([&] { return server.server().numberOfHTTPConnections() == 1; }));
        RawClient third(server.port());
        knock(second, third, 1);
        EXPECT_EQ(log.count(report), 1u);
    }
    // A minute later the next refusal is reported again, with the count since the last report.
    clock.advance(61s);
    ASSERT_TRUE(hvtest::waitUntil([&] { return server.server().numberOfHTTPConnections() == 0; }));
    RawClient first(server.port()), second(server.port());
    knock(first, second, 1);
    EXPECT_EQ(log.count(report), 2u);
    EXPECT_TRUE(log.contains(report + " (6 closed)")) << "five while reported, one now";
}

TEST(HTTPHostileClientTest, DescriptorLimitFitsTheConnectionLimit) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    const rlim_t wanted = 2 * hv::HTTPServer::kDefaultMaxConnections + 64;
    hvtest::TestServer server;
    EXPECT_EQ(server.server().maxConnections(), hv::HTTPServer::kDefaultMaxConnections);
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_GE(after.rlim_cur, std::min(std::max(before.rlim_cur, wanted), before.rlim_max));
}

// Reads at least n bytes (false when they stop coming).
bool readAtLeast(RawClient& client, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const std::string data = client.receiveSome();
        if (data.empty()) return false;
        got += data.size();
    }
    return true;
}

std::size_t kernelSendBufferMax() {
    std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t low = 0, initial = 0, max = 4 << 20;
    in >> low >> initial >> max;
    return max;
}

TEST(HTTPHostileClientTest, ReaderThatStopsIsClosedAfterAMinuteWithoutProgress) {
    hvtest::ManualClockScope clock;
    hvtest::TestServer server;
    // More than the kernel can hold between the two ends, four times over (sparse: no disk used).
    const std::size_t beyondBuffers = kernelSendBufferMax() + (1 << 20);
    hvtest::writeFile(server.root() + "/big.bin", "");
    std::filesystem::resize_file(server.root() + "/big.bin", 5 * beyondBuffers);
    RawClient client(server.port(), "127.0.0.1", 16384);
    client.send("GET /big.bin HTTP/1.1\r\n\r\n");
    // A slow reader is no stalled one: more than a minute in all, but bytes go out
    // every 59 seconds. Reading more than the buffers hold proves that the server
    // went on writing after the clock moved.
    for (int minute = 0; minute < 3; ++minute) {
        ASSERT_TRUE(readAtLeast(client, beyondBuffers)) << minute;
        clock.advance(59s);
    }
    ASSERT_TRUE(readAtLeast(client, beyondBuffers)) << "still served after three slow minutes";
    // Now it stops reading: a minute without progress ends the connection.
    bool closed = false;
    for (int i = 0; i < 50 && !closed; ++i) {
        clock.advance(61s);
        closed = hvtest::waitUntil([&] { return server.server().numberOfHTTPConnections() == 0; }, 100ms);
    }
    EXPECT_TRUE(closed);
}

}  // namespace

// Time-outs on the injected clock: a connection that sends nothing, half a line or
// nothing more after an answer is closed once 30 seconds pass on the clock, and
// not before.
#include "ServerTestSupport.h"

#include <gtest/gtest.h>

namespace {

using hvtest::RawClient;
using namespace std::chrono_literals;

class HTTPTimeoutTest : public ::testing::Test {
protected:
    void SetUp() override { hvtest::writeFile(server_.root() + "/file.txt", "0123456789"); }
    // Moves the clock past the time-out until the server closes the connection; the
    // server may not have armed its timer yet when the clock first moves.
    bool closesAfterTimeout(RawClient& client, std::string* received = nullptr) {
        for (int i = 0; i < 50; ++i) {
            clock_.advance(31s);
            std::string data;
            if (client.readUntilClosed(data, 100ms)) {
                if (received) *received += data;
                return true;
            }
            if (received) *received += data;
        }
        return false;
    }
    hvtest::ManualClockScope clock_;
    hvtest::TestServer server_;
};

TEST_F(HTTPTimeoutTest, SilentOrUnfinishedRequestsAreClosedWithoutAnswer) {
    const char* sent[] = {"", "GET /file.txt HT", "GET /file.txt HTTP/1.1\r\nHost: x\r\n"};
    for (const char* data : sent) {
        RawClient client(server_.port());
        if (*data) client.send(data);
        std::string received;
        EXPECT_TRUE(closesAfterTimeout(client, &received)) << data;
        EXPECT_EQ(received, "") << data;
    }
    EXPECT_TRUE(hvtest::waitUntil([&] { return server_.server().numberOfHTTPConnections() == 0; }));
}

TEST_F(HTTPTimeoutTest, IdleKeepAliveConnectionIsClosed) {
    RawClient client(server_.port());
    client.send("GET /file.txt HTTP/1.1\r\n\r\n");
    ASSERT_EQ(client.readResponse()->status, 200);
    EXPECT_TRUE(closesAfterTimeout(client));
}

TEST_F(HTTPTimeoutTest, NotClosedBeforeThirtySeconds) {
    RawClient client(server_.port());
    client.send("GET /file.txt HT");
    ASSERT_TRUE(hvtest::waitUntil([&] { return server_.server().numberOfHTTPConnections() == 1; }));
    clock_.advance(29s);
    client.send("TP/1.1\r\n\r\n");
    const auto response = client.readResponse();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
}

}  // namespace

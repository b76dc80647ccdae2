// The server's life: listening on IPv4 and IPv6, the port it reports, start and
// stop with and without keeping connections, and the socket's configuration errors.
#include "ServerTestSupport.h"
#include "TestSupport.h"
#include "net/server/AsyncSocket.h"
#include "net/server/HTTPServer.h"
#include "net/server/IOThread.h"

#include <gtest/gtest.h>

namespace {

using namespace hv;
using hvtest::RawClient;

// Each test gets its own server, whose document root is a fresh temporary directory holding
// hello.txt with the body "hello". SetUp does not start the server, so every test calls start()
// itself.
class HTTPServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        hvtest::writeFile(root_ / "hello.txt", "hello");
        server_.setDocumentRoot(root_.path());
    }
    hvtest::TempDir root_;
    // Members are destroyed in reverse order, so server_ goes away before root_ deletes the
    // directory it serves.
    HTTPServer server_;
};

// The port reads 0 before start() and again after stop(). Without setPort the started server
// reports some nonzero port, and only that it is nonzero is checked.
TEST_F(HTTPServerTest, ReportsThePortItListensOnOnlyWhileRunning) {
    EXPECT_EQ(server_.listeningPort(), 0);
    EXPECT_FALSE(server_.isRunning());
    ASSERT_TRUE(server_.start());
    const auto port = server_.listeningPort();
    EXPECT_NE(port, 0);
    EXPECT_TRUE(server_.isRunning());
    // Both loopback addresses reach the same port, so one start() listens on IPv4 and IPv6
    // together.
    for (const char* host : {"127.0.0.1", "::1"}) {
        RawClient client(port, host);
        ASSERT_TRUE(client.isConnected()) << host;
        client.send("GET /hello.txt HTTP/1.1\r\nHost: x\r\n\r\n");
        const auto response = client.readResponse();
        ASSERT_TRUE(response) << host;
        EXPECT_EQ(response->body, "hello");
    }
    server_.stop();
    EXPECT_EQ(server_.listeningPort(), 0);
    // After stop() the old port refuses new connections. Only the port is given here, so RawClient
    // picks its own host.
    EXPECT_FALSE(RawClient(port).isConnected());
    // A stopped server starts again.
    ASSERT_TRUE(server_.start());
    // A second start() after stop() succeeds and again reports a nonzero port.
    EXPECT_NE(server_.listeningPort(), 0);
}

// A second start() on a running server fails in the socket's error domain, and the listener from
// the first start keeps running.
TEST_F(HTTPServerTest, StartingTwiceFails) {
    ASSERT_TRUE(server_.start());
    HVError error;
    EXPECT_FALSE(server_.start(&error));
    EXPECT_EQ(error.domain, kAsyncSocketErrorDomain);
    EXPECT_EQ(error.description, "Attempting to accept while connected or accepting connections. Disconnect first.");
    EXPECT_TRUE(server_.isRunning());
}

// A second server asked for a port that is already taken fails at bind with EADDRINUSE. It is left
// stopped, and its port reads 0.
TEST_F(HTTPServerTest, PortInUseFailsWithTheBindStep) {
    ASSERT_TRUE(server_.start());
    HTTPServer other;
    other.setPort(server_.listeningPort());
    HVError error;
    EXPECT_FALSE(other.start(&error));
    EXPECT_EQ(error.description, "Error in bind() function");
    EXPECT_EQ(error.code, EADDRINUSE);
    EXPECT_FALSE(other.isRunning());
    EXPECT_EQ(other.listeningPort(), 0);
}

// The same fixture server runs two rounds. With keep=true, stop() ends listening but existing
// connections go on serving. With keep=false, stop() closes them. The second round restarts the
// server that the first round stopped.
TEST_F(HTTPServerTest, StopClosesConnectionsUnlessKept) {
    for (const bool keep : {true, false}) {
        ASSERT_TRUE(server_.start());
        RawClient a(server_.listeningPort()), b(server_.listeningPort());
        ASSERT_TRUE(a.isConnected() && b.isConnected());
        // Connections are counted only once the server has taken them in, which can lag behind the
        // client's connect, so the test waits for both before stopping.
        ASSERT_TRUE(hvtest::waitUntil([&] { return server_.numberOfHTTPConnections() == 2; }));
        server_.stop(keep);
        if (keep) {
            EXPECT_EQ(server_.numberOfHTTPConnections(), 2u);
            a.send("GET /hello.txt HTTP/1.1\r\n\r\n");
            const auto response = a.readResponse();
            ASSERT_TRUE(response);
            EXPECT_EQ(response->body, "hello");
            // A connection that ends on its own leaves the list.
            a.send("GET /hello.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
            // "Connection: close" makes the server end connection a after its answer, so only b
            // stays counted.
            EXPECT_TRUE(a.waitForClose());
            EXPECT_TRUE(hvtest::waitUntil([&] { return server_.numberOfHTTPConnections() == 1; }));
            // This closes b, so the checks after the if hold in both rounds.
            server_.stop(false);
        }
        EXPECT_EQ(server_.numberOfHTTPConnections(), 0u);
        EXPECT_TRUE(b.waitForClose());
    }
}

// A connection accepted before setDocumentRoot keeps serving the old root, while one accepted
// afterwards serves the new one. Both requests are sent before either answer is read.
TEST_F(HTTPServerTest, DocumentRootChangesApplyToNewConnections) {
    hvtest::TempDir other;
    hvtest::writeFile(other / "hello.txt", "other");
    ASSERT_TRUE(server_.start());
    RawClient before(server_.listeningPort());
    // The wait ensures `before` has been accepted before the root changes; without it, that
    // connection could pick up the new root.
    ASSERT_TRUE(hvtest::waitUntil([&] { return server_.numberOfHTTPConnections() == 1; }));
    server_.setDocumentRoot(other.path());
    EXPECT_EQ(server_.documentRoot(), other.path());
    RawClient after(server_.listeningPort());
    for (auto* client : {&before, &after}) client->send("GET /hello.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(before.readResponse()->body, "hello");
    EXPECT_EQ(after.readResponse()->body, "other");
}

// Overrides nothing; it only gives the socket a live delegate so that the delegate check passes.
class NullDelegate : public AsyncSocketDelegate {};

// Each case breaks one precondition of acceptOnInterface. A failed call must return false and fill
// in the socket error domain.
TEST(AsyncSocketTest, ListeningNeedsDelegateQueueAndAProtocol) {
    auto thread = IOThread::create("test");
    auto delegate = std::make_shared<NullDelegate>();
    SerialQueue queue(thread, "delegate");
    struct Case {
        const char* name;
        bool delegate, queue, v4, v6;
        std::string interface;
        const char* error;
    };
    // An IPv6 address while only IPv4 is enabled fails with the same "Unknown interface" text as a
    // name that does not exist.
    const Case cases[] = {
        {"no delegate", false, true, true, true, "", "Attempting to accept without a delegate. Set a delegate first."},
        {"no queue", true, false, true, true, "",
         "Attempting to accept without a delegate queue. Set a delegate queue first."},
        {"no protocol", true, true, false, false, "",
         "Both IPv4 and IPv6 have been disabled. Must enable at least one protocol first."},
        {"unknown interface", true, true, true, true, "no-such-interface0",
         "Unknown interface. Specify valid interface by name"},
        {"IPv6 address with IPv6 off", true, true, true, false, "::1",
         "Unknown interface. Specify valid interface by name"},
    };
    for (const auto& c : cases) {
        auto socket = AsyncSocket::create(thread);
        socket->setDelegate(
            c.delegate ? std::weak_ptr<AsyncSocketDelegate>(delegate) : std::weak_ptr<AsyncSocketDelegate>(),
            c.queue ? queue : SerialQueue());
        socket->setIPv4Enabled(c.v4);
        socket->setIPv6Enabled(c.v6);
        HVError error;
        EXPECT_FALSE(socket->acceptOnInterface(c.interface, 0, &error)) << c.name;
        // rfind(c.error, 0) returns 0 only when the description begins with c.error, so any detail
        // appended after the expected text still passes.
        EXPECT_EQ(error.description.rfind(c.error, 0), 0u) << c.name << ": " << error.description;
        EXPECT_EQ(error.domain, kAsyncSocketErrorDomain) << c.name;
    }
    // Interfaces by name and address.
    for (const std::string interface : {"lo", "127.0.0.1", "::1", "localhost"}) {
        auto socket = AsyncSocket::create(thread);
        socket->setDelegate(delegate, queue);
        HVError error;
        EXPECT_TRUE(socket->acceptOnInterface(interface, 0, &error)) << interface << ": " << error.description;
        const auto port = socket->localPort();
        EXPECT_NE(port, 0) << interface;
        const bool v6 = interface == "::1" || interface == "lo" || interface == "localhost";
        const bool v4 = interface != "::1";
        EXPECT_EQ(RawClient(port, "127.0.0.1").isConnected(), v4) << interface;
        EXPECT_EQ(RawClient(port, "::1").isConnected(), v6) << interface;
        // Disconnecting releases the port before the next interface binds.
        socket->disconnect();
    }
}

}  // namespace

// What a client sees on the wire: status codes and their headers, which answers
// keep the connection, HEAD, keep-alive, pipelining, and a request split at every
// byte boundary over a real socket.
#include "ServerTestSupport.h"
#include "net/server/HTTPConnection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>

namespace {

using hvtest::RawClient;

class HTTPConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        hvtest::writeFile(server_.root() + "/file.txt", "0123456789");
        hvtest::writeFile(server_.root() + "/empty.txt", "");
        hvtest::writeFile(server_.root() + "/dir/index.htm", "index");
    }
    // Proves the connection is still usable.
    static void expectOpen(RawClient& client, const std::string& what) {
        // The connection is proved open only if a second request on it gets a 200.
        ASSERT_TRUE(client.send("GET /file.txt HTTP/1.1\r\n\r\n")) << what;
        const auto again = client.readResponse();
        ASSERT_TRUE(again) << what << ": connection closed";
        EXPECT_EQ(again->status, 200) << what;
    }
    hvtest::TestServer server_;
};

TEST_F(HTTPConnectionTest, AnswersAndKeepsOrClosesPerRequest) {
    struct Case {
        const char* name;
        std::string request;
        int status;
        bool closes;
        std::string body;
    };
    // Each case runs on a new connection. HTTP/1.1 keeps the connection unless it sees Connection:
    // close in any case, and HTTP/1.0 closes unless it sees keep-alive. Answers of 400 and 405
    // close the connection, and 505 keeps it even when close was asked for.
    const Case cases[] = {
        {"1.1 keeps", "GET /file.txt HTTP/1.1\r\nHost: h\r\n\r\n", 200, false, "0123456789"},
        {"1.1 close", "GET /file.txt HTTP/1.1\r\nConnection: CLOSE\r\n\r\n", 200, true, "0123456789"},
        {"1.0 closes", "GET /file.txt HTTP/1.0\r\n\r\n", 200, true, "0123456789"},
        {"1.0 keep-alive", "GET /file.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200, false, "0123456789"},
        {"empty file", "GET /empty.txt HTTP/1.1\r\n\r\n", 200, false, ""},
        {"directory index", "GET /dir/ HTTP/1.1\r\n\r\n", 200, false, "index"},
        {"directory without index", "GET / HTTP/1.1\r\n\r\n", 404, false, ""},
        {"missing", "GET /nope.txt HTTP/1.1\r\n\r\n", 404, false, ""},
        {"missing 1.0", "GET /nope.txt HTTP/1.0\r\n\r\n", 404, true, ""},
        {"version 1.2", "GET /file.txt HTTP/1.2\r\n\r\n", 505, false, ""},
        {"version 2.0", "GET /file.txt HTTP/2.0\r\nConnection: close\r\n\r\n", 505, false, ""},
        {"POST", "POST /file.txt HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 405, true, ""},
        {"PUT without length", "PUT /file.txt HTTP/1.1\r\n\r\n", 400, true, ""},
        {"unknown method", "BREW /file.txt HTTP/1.1\r\n\r\n", 405, true, ""},
        {"garbage", "\x16\x03\x01 hello\r\n", 400, true, ""},
        {"GET with body", "GET /file.txt HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", 400, true, ""},
        {"GET chunked", "GET /file.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, true, ""},
        {"conflicting lengths", "GET /file.txt HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 1\r\n\r\n", 400, true,
         ""},
        {"WebSocket upgrade", "GET /file.txt HTTP/1.1\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n", 404, false,
         ""},
    };
    // The date must have the fixed GMT form, with day and month names and zero-padded two-digit
    // fields.
    const std::regex date(
        R"((Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)");
    for (const auto& c : cases) {
        RawClient client(server_.port());
        ASSERT_TRUE(client.send(c.request)) << c.name;
        const auto response = client.readResponse();
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->status, c.status) << c.name;
        EXPECT_EQ(response->body, c.body) << c.name;
        // The status line says HTTP/1.1 even when answering a 1.0 request.
        EXPECT_EQ(response->statusLine.substr(0, 9), "HTTP/1.1 ") << c.name;
        EXPECT_EQ(response->header("accept-ranges"), "bytes") << c.name;
        EXPECT_TRUE(std::regex_match(response->header("date").value_or(""), date)) << c.name;
        // Content-Length is always sent, and it is "0" for error answers with no body.
        EXPECT_EQ(response->header("content-length"), std::to_string(c.body.size())) << c.name;
        // Only 400 and 405 carry a Connection header. The 1.0 404 closes without one.
        const bool closeHeader = c.status == 400 || c.status == 405;
        EXPECT_EQ(response->header("connection").has_value(), closeHeader) << c.name;
        if (c.closes) {
            EXPECT_TRUE(client.waitForClose()) << c.name;
        } else {
            expectOpen(client, c.name);
        }
    }
}

TEST_F(HTTPConnectionTest, OversizedHeadersCloseWithoutAnswer) {
    std::string manyLines = "GET /file.txt HTTP/1.1\r\n";
    for (int i = 0; i < 100; ++i) manyLines += "X-" + std::to_string(i) + ": v\r\n";
    // The cases are an 8200-byte path, a 9000-byte header value, 10000 bytes with no line end, and
    // 100 header lines. The server must close on each without writing a single byte.
    const std::string cases[] = {
        "GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n",
        "GET /file.txt HTTP/1.1\r\nX-Long: " + std::string(9000, 'b') + "\r\n\r\n",
        std::string(10000, 'z'),
        manyLines + "\r\n",
    };
    for (const auto& request : cases) {
        RawClient client(server_.port());
        client.send(request);
        std::string answer;
        EXPECT_TRUE(client.readUntilClosed(answer)) << request.substr(0, 40);
        EXPECT_EQ(answer, "") << request.substr(0, 40);
    }
}

// A keep-alive connection asking for the same path again gets the file the path leads
// to now: replaced by another file, rewritten in place, or gone.
TEST_F(HTTPConnectionTest, SamePathAgainServesWhatIsThereNow) {
    const std::string path = server_.root() + "/file.txt";
    struct Step {
        const char* name;
        std::function<void()> change;
        int status;
        std::string body;
    };
    // The steps run in order on one kept-alive connection. Each change is made before its request,
    // so each answer reflects the file system at that moment.
    const Step steps[] = {
        {"first", [] {}, 200, "0123456789"},
        {"unchanged", [] {}, 200, "0123456789"},
        {"replaced by rename",
         [&] {
             hvtest::writeFile(path + ".new", "replaced");
             std::filesystem::rename(path + ".new", path);
         },
         200, "replaced"},
        {"rewritten in place", [&] { hvtest::writeFile(path, "rewritten, longer"); }, 200, "rewritten, longer"},
        {"removed", [&] { std::filesystem::remove(path); }, 404, ""},
        {"back", [&] { hvtest::writeFile(path, "back"); }, 200, "back"},
    };
    RawClient client(server_.port());
    for (const auto& step : steps) {
        step.change();
        ASSERT_TRUE(client.send("GET /file.txt HTTP/1.1\r\n\r\n")) << step.name;
        const auto response = client.readResponse();
        ASSERT_TRUE(response) << step.name;
        EXPECT_EQ(response->status, step.status) << step.name;
        EXPECT_EQ(response->body, step.body) << step.name;
    }
}

TEST_F(HTTPConnectionTest, HeadSendsTheHeaderAlone) {
    RawClient client(server_.port());
    client.send("HEAD /file.txt HTTP/1.1\r\n\r\n");
    const auto head = client.readResponse(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->header("content-length"), "10");
    // Nothing follows the header: the next answer starts right away.
    expectOpen(client, "after HEAD");
}

TEST_F(HTTPConnectionTest, PipelinedRequestsAreAnsweredInOrder) {
    hvtest::writeFile(server_.root() + "/b.txt", "bee");
    RawClient client(server_.port());
    // Three requests go out in one send. The last asks to close, so after three in-order answers
    // the server must close the connection.
    client.send(
        "GET /file.txt HTTP/1.1\r\n\r\nGET /nope HTTP/1.1\r\n\r\nGET /b.txt HTTP/1.1\r\nConnection: close\r\n\r\n");
    const int statuses[] = {200, 404, 200};
    const char* bodies[] = {"0123456789", "", "bee"};
    for (int i = 0; i < 3; ++i) {
        const auto response = client.readResponse();
        ASSERT_TRUE(response) << i;
        EXPECT_EQ(response->status, statuses[i]);
        EXPECT_EQ(response->body, bodies[i]);
    }
    EXPECT_TRUE(client.waitForClose());
}

TEST_F(HTTPConnectionTest, SameRequestAtEveryByteBoundaryOverTheSocket) {
    const std::string request = "GET /file.txt HTTP/1.1\r\nHost: h\r\nRange: bytes=2-4\r\n\r\n";
    // Every split point from 1 to size-1 is tried. Bytes 2 to 4 of "0123456789" are "234", so each
    // must yield 206.
    for (std::size_t split = 1; split < request.size(); ++split) {
        RawClient client(server_.port());
        client.send(request.substr(0, split));
        client.send(request.substr(split));
        const auto response = client.readResponse();
        ASSERT_TRUE(response) << split;
        EXPECT_EQ(response->status, 206) << split;
        EXPECT_EQ(response->body, "234") << split;
    }
}

TEST_F(HTTPConnectionTest, ClientThatHalfClosesStillGetsItsAnswer) {
    RawClient client(server_.port());
    client.send("GET /file.txt HTTP/1.1\r\n\r\n");
    // Only the client's sending side is shut. The server must still write its answer, then close
    // and drop the connection from its count.
    client.shutdownWrite();
    std::string all;
    EXPECT_TRUE(client.readUntilClosed(all));
    EXPECT_NE(all.find("\r\n\r\n0123456789"), std::string::npos);
    EXPECT_TRUE(hvtest::waitUntil([&] { return server_.server().numberOfHTTPConnections() == 0; }));
}

TEST(HTTPDateTest, ResponseDateFollowsTheClock) {
    hvtest::ManualClockScope clock;
    hvtest::TestServer server;
    clock.clock().setWallTime(std::chrono::system_clock::from_time_t(1299315845));  // 2011-03-05 09:04:05 UTC
    // The formatter and the server's Date header must both follow the manual wall clock.
    EXPECT_EQ(hv::HTTPConnection::dateHeaderValue(clock.clock().wallNow()), "Sat, 05 Mar 2011 09:04:05 GMT");
    RawClient client(server.port());
    client.send("GET /nope HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.readResponse()->header("date"), "Sat, 05 Mar 2011 09:04:05 GMT");
}

// Accepts POST bodies and answers with them, chunked, in pieces of 7 bytes.
class EchoConnection : public hv::HTTPConnection {
public:
    using HTTPConnection::HTTPConnection;
    bool supportsMethod(const std::string& method, const std::string& path) override {
        // POST is added to whatever the base class supports, so other methods keep their usual
        // handling.
        return method == "POST" || HTTPConnection::supportsMethod(method, path);
    }
    // Called before each body, so a kept-alive connection never mixes one request's body into the
    // next.
    void prepareForBodyWithSize(std::optional<std::uint64_t>) override { body_.clear(); }
    void processBodyData(std::string_view data) override { body_.append(data); }
    std::shared_ptr<hv::HTTPResponse> httpResponseForMethod(const std::string& method,
                                                            const std::string& path) override {
        if (method != "POST") return HTTPConnection::httpResponseForMethod(method, path);
        return std::make_shared<ChunkedEcho>(body_);
    }

private:
    // Reports a length of 0 and isChunked, and ignores the requested size, returning at most 7
    // bytes per read. For "abcdefghi" it yields "abcdefg" then "hi", which go out as chunks of 7
    // and 2 before the final zero chunk.
    struct ChunkedEcho : hv::HTTPResponse {
        explicit ChunkedEcho(std::string data) : data(std::move(data)) {}
        std::uint64_t contentLength() override { return 0; }
        std::uint64_t offset() override { return at; }
        void setOffset(std::uint64_t o) override { at = o; }
        std::optional<std::string> readDataOfLength(std::size_t) override {
            const auto piece = data.substr(at, 7);
            at += piece.size();
            return piece;
        }
        // Done once `at` reaches the end, which for an empty body is true at once.
        bool isDone() override { return at >= data.size(); }
        bool isChunked() override { return true; }
        std::string data;
        std::size_t at = 0;
    };
    std::string body_;
};

TEST(HTTPBodyTest, RequestBodiesAndChunkedAnswers) {
    hvtest::TestServer server([](std::shared_ptr<hv::AsyncSocket> socket, hv::HTTPConfig config) {
        return std::make_shared<EchoConnection>(std::move(socket), std::move(config));
    });
    const std::string body = hvtest::patternBytes(300000);
    const std::string file = server.outside() + "/body.bin";
    hvtest::writeFile(file, body);
    // The 300000-byte body is posted once with Content-Length and once with chunked encoding. The
    // echo must equal it byte for byte.
    for (const std::string extra : {"", "-H 'Transfer-Encoding: chunked'"}) {
        const auto out = hvtest::runCommand("curl -s --data-binary @" + file + " " + extra + " " + server.url("/echo"));
        EXPECT_TRUE(out.output == body) << extra << " got " << out.output.size() << " bytes";
    }
    RawClient client(server.port());
    client.send("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n6\r\ndefghi\r\n0\r\n\r\n");
    std::string raw;
    // Reads until the terminating zero chunk. An empty read means the connection closed early,
    // which fails the test.
    while (raw.find("\r\n0\r\n\r\n") == std::string::npos) {
        const auto more = client.receiveSome();
        ASSERT_FALSE(more.empty());
        raw += more;
    }
    EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    // The request's chunks of 3 and 6 bytes join into "abcdefghi" and come back re-chunked as 7 +
    // 2.
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), "7\r\nabcdefg\r\n2\r\nhi\r\n0\r\n\r\n");
    // A chunked body with a bad chunk ends in 400.
    RawClient bad(server.port());
    // "xyz" is not a hex chunk size, so the body fails to parse, the answer is 400, and the
    // connection closes.
    bad.send("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n");
    EXPECT_EQ(bad.readResponse()->status, 400);
    EXPECT_TRUE(bad.waitForClose());
}

}  // namespace

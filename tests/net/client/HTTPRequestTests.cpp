// One request against real peers on 127.0.0.1: a private nginx for plain files,
// error pages and gzip, and scripted servers for redirects, silence, dropped
// connections and keep-alive rules. Time-outs run on the manual clock.
#include "ClientTestSupport.h"

#include "core/HVLog.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <regex>
#include <thread>

namespace {

using namespace hv;
using hvtest::reply;
using hvtest::ScriptedReply;
using hvtest::ScriptedRequest;
using hvtest::ScriptedServer;
using namespace std::chrono_literals;

// Fixture for single requests: each one reports to the shared recorder, and each test waits until
// its request has both ended and been marked complete.
class HTTPRequestTest : public hvtest::ClientTest {
protected:
    // A request to url with the recorder as delegate, writing to dest when given.
    HTTPRequestPtr makeRequest(const std::string& url, const std::string& dest = {}) {
        auto request = HTTPRequest::requestWithURL(url);
        request->setDelegate(&events_);
        if (!dest.empty()) request->setDownloadDestinationPath(dest);
        // Ten seconds, so that moving the manual clock by 11 s takes a silent request past its
        // time-out.
        request->setTimeOutSeconds(10);
        return request;
    }
    bool waitEnded(const HTTPRequestPtr& request) {
        // Requires both a finish or fail line and isComplete before the wait ends.
        return runUntil([&] { return events_.count("finish") + events_.count("fail") > 0 && request->isComplete(); });
    }
    hvtest::EventRecorder events_;
};

// The SHA-256 of bytes as lower-case hex.
std::string sha256Text(const std::string& bytes) {
    // Large enough for any OpenSSL digest; EVP_Digest sets length to 32 for SHA-256, which becomes
    // 64 hex characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string text;
    for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02x}", digest[i]);
    return text;
}

TEST_F(HTTPRequestTest, DownloadsFilesErrorPagesAndGzipBodiesFromNginx) {
    hvtest::Nginx nginx;
    ASSERT_TRUE(nginx.isRunning());
    // 3 << 20 is 3 MiB.
    const std::string big = hvtest::bodyBytes(3 << 20);  // larger than one chunk of every size
    std::string text;
    // Twenty thousand nearly identical lines compress well; the later check shows nginx sent this
    // file gzip-encoded.
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " of a text that compresses well\n";
    hvtest::writeFile(nginx.root() + "/Media/big.bin", big);
    hvtest::writeFile(nginx.root() + "/Packages/index.txt", text);
    hvtest::writeFile(nginx.root() + "/empty.bin", "");

    struct Case {
        std::string path;
        int status;
        std::string body;  // what the destination holds afterwards
    };
    const std::vector<Case> cases = {
        {"/Media/big.bin", 200, big},
        {"/Packages/index.txt", 200, text},
        {"/empty.bin", 200, ""},
        {"/Media/missing.bin", 404, ""},  // the error page (body checked below)
    };
    const std::string folder = at("downloads");
    std::filesystem::create_directories(folder);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        events_.clear();
        const std::string dest = folder + "/file";
        // Each case starts with stale content, so the checks show it was replaced: by nothing for
        // the empty file and by the error page for the 404.
        hvtest::writeFile(dest, "old content");
        auto request = makeRequest(nginx.url(c.path), dest);
        request->setComputesSHA256(true);
        request->startAsynchronous();
        ASSERT_TRUE(waitEnded(request));
        EXPECT_EQ(events_.lines(),
                  (std::vector<std::string>{"start " + c.path, "finish " + c.path + " " + std::to_string(c.status)}));
        // Digested as it arrived (inflated when it came compressed): what the file holds.
        EXPECT_EQ(request->receivedSHA256(), sha256Text(hvtest::readFile(dest)));
        EXPECT_EQ(request->responseStatusCode(), c.status);
        EXPECT_FALSE(request->error());
        if (c.status == 404) {
            // The status message is the whole status line, protocol and code included.
            EXPECT_EQ(request->responseStatusMessage(), "HTTP/1.1 404 Not Found");
            EXPECT_NE(hvtest::readFile(dest).find("404 Not Found"), std::string::npos) << "the error page is kept";
        } else {
            EXPECT_EQ(hvtest::readFile(dest), c.body);
        }
        EXPECT_EQ(hiddenFiles(folder), std::vector<std::string>{});
    }
    // The text came compressed and was inflated.
    hvtest::LogCapture log;
    auto request = makeRequest(nginx.url("/Packages/index.txt"));
    request->startAsynchronous();
    ASSERT_TRUE(waitEnded(request));
    EXPECT_TRUE(log.contains("[STATUS] Request finished: <HTTPRequest: " + nginx.url("/Packages/index.txt") + ">"));
    // The response header still reads gzip, yet responseData holds the inflated text.
    EXPECT_EQ(request->responseHeader("content-encoding"), "gzip");
    EXPECT_EQ(request->responseData(), text);
}

TEST_F(HTTPRequestTest, SendsItsUserAgentAndAsksForGzip) {
    ScriptedServer server([](const ScriptedRequest& r) { return reply(r, 200, "ok"); });
    auto request = makeRequest(server.url("/x"));
    request->startAsynchronous();
    ASSERT_TRUE(waitEnded(request));
    ASSERT_EQ(server.requests().size(), 1u);
    const auto seen = server.requests()[0];
    // Expects the product name, a three-part version and a platform part of X11, Linux and two
    // more fields.
    EXPECT_TRUE(std::regex_match(seen.header("user-agent").value_or(""),
                                 std::regex(R"(Halvena \d+\.\d+\.\d+ \(X11; Linux [^;]+; [^;)]+\))")))
        << seen.header("user-agent").value_or("");
    // Asks for gzip and nothing else.
    EXPECT_EQ(seen.header("accept-encoding"), "gzip");
    EXPECT_EQ(request->responseData(), "ok");
}

TEST_F(HTTPRequestTest, FollowsFiveRedirectsAndFailsOnTheSixth) {
    // /hop/N redirects to hop N-1 (relative, absolute, or with the given code); /hop/0 answers.
    ScriptedServer server([](const ScriptedRequest& r) {
        if (r.target == "/loop") return reply(r, 302, "", {"Location: /loop"});
        if (r.target == "/keep") return reply(r, 307, "", {"Location: /hop/0"});
        if (r.target.rfind("/hop/", 0) == 0) {
            const int n = std::stoi(r.target.substr(5));
            if (n == 0) return reply(r, 200, "arrived by " + r.method);
            // n % 4 picks the code: hop 1 gives 302, hop 2 303, hop 3 307, hop 4 301, hop 5 302
            // again.
            const int code = std::array{301, 302, 303, 307}[n % 4];
            // Odd hops use a relative Location ("../hop/4" from /hop/5 resolves to /hop/4); even
            // hops use an absolute path.
            const std::string next = n % 2 ? "../hop/" + std::to_string(n - 1) : "/hop/" + std::to_string(n - 1);
            return reply(r, code, "moved", {"Location: " + next});
        }
        return reply(r, 404, "");
    });
    struct Case {
        std::string path;
        std::string method;
        int redirects;
        std::optional<std::string> body;  // none: fails with code 9
    };
    // /hop/6 needs six redirects, one more than allowed; /loop points at itself and fails at the
    // sixth as well. /hop/3 as PROPFIND passes a 307, which keeps the method, and then a 303 at
    // hop 2, which turns it into GET.
    const std::vector<Case> cases = {
        {"/hop/0", "GET", 0, "arrived by GET"},
        {"/hop/5", "GET", 5, "arrived by GET"},
        {"/hop/6", "GET", 6, std::nullopt},
        {"/loop", "GET", 6, std::nullopt},
        {"/keep", "PROPFIND", 1, "arrived by PROPFIND"},  // 307 keeps the method
        {"/hop/3", "PROPFIND", 3, "arrived by GET"},      // 307, then 303 makes it GET
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.method);
        events_.clear();
        auto request = makeRequest(server.url(c.path));
        request->setRequestMethod(c.method);
        request->startAsynchronous();
        ASSERT_TRUE(waitEnded(request));
        EXPECT_EQ(request->redirectCount(), c.redirects);
        if (c.body) {
            EXPECT_EQ(request->responseData(), *c.body);
            // Every hop reports start again, so a request that redirected n times reports n + 1
            // starts.
            EXPECT_EQ(events_.count("start"), static_cast<std::size_t>(c.redirects + 1)) << "each hop starts again";
        } else {
            ASSERT_TRUE(request->error());
            EXPECT_EQ(request->error()->code, 9);
            EXPECT_EQ(request->error()->description, "The request failed because it redirected too many times");
        }
    }
    // A request told not to follow finishes with the redirect itself.
    auto request = makeRequest(server.url("/hop/1"));
    request->setShouldRedirect(false);
    request->startAsynchronous();
    ASSERT_TRUE(waitEnded(request));
    EXPECT_EQ(request->responseStatusCode(), 302);
}

TEST_F(HTTPRequestTest, SilentServerTimesOutAfterItsRetries) {
    ScriptedServer server([](const ScriptedRequest&) { return ScriptedReply{"", ScriptedReply::After::Hold}; });
    for (const int retries : {0, 1, 2}) {
        SCOPED_TRACE(retries);
        events_.clear();
        // The server is shared by all passes, so connections are counted from this pass's start.
        const int before = server.connections();
        auto request = makeRequest(server.url("/silent"));
        request->setNumberOfTimesToRetryOnTimeout(retries);
        request->startAsynchronous();
        for (int attempt = 1; attempt <= retries + 1; ++attempt) {
            // Waits for the attempt-th connection, then moves the clock 11 s, past the 10 s
            // time-out set in makeRequest.
            ASSERT_TRUE(runUntil([&] { return server.connections() - before == attempt; }));
            EXPECT_FALSE(request->isComplete());
            advance(11s);
            if (attempt <= retries) {
                // Waits until the retry is recorded before the loop waits for the next connection.
                ASSERT_TRUE(runUntil([&] { return request->retryCount() == attempt; }));
            }
        }
        ASSERT_TRUE(waitEnded(request));
        ASSERT_TRUE(request->error());
        EXPECT_EQ(request->error()->code, 2);
        EXPECT_EQ(request->error()->description, "The request timed out");
        EXPECT_EQ(events_.count("start"), static_cast<std::size_t>(retries + 1));
        EXPECT_EQ(server.connections() - before, retries + 1);
        // No status line is recorded, because no response ever arrived.
        EXPECT_FALSE(request->responseStatusMessage());
    }
}

// A server that keeps a connection busy with a byte or a header line now and then
// never lets the idle time-out strike; the body's least rate and the headers'
// deadline do. The peer sends what each step says, then the clock moves a second.
TEST_F(HTTPRequestTest, SlowServersAreCutAtTheirLimits) {
    hvtest::PythonPeer peer;
    ASSERT_TRUE(peer.isRunning());
    struct Case {
        const char* name;
        std::string path;
        std::string step;                            // "body N" or "header"
        std::optional<std::uint64_t> lowSpeedLimit;  // bytes a second; none: the default
        std::optional<std::string> failure;
        std::string underlying;
    };
    // A byte a second stays below the default least rate of 1024 bytes a second, so it fails at 30
    // s; 2048 bytes a second stays above it and delivers 81920 bytes in 40 steps; one header line
    // a second never completes the headers, which hit their 30 s deadline; a limit of 0 lets 40
    // slow bytes finish.
    const std::vector<Case> cases = {
        {"a byte a second", "/paced/drip/100000", "body 1", std::nullopt, "The server is sending too slowly",
         "less than 1024 bytes a second for 30 seconds"},
        {"2 KiB a second", "/paced/steady/81920", "body 2048", std::nullopt, std::nullopt, ""},
        {"a header line a second", "/headers/drip", "header", std::nullopt, "The request timed out",
         "no response headers within 30 seconds"},
        {"a byte a second, no least rate", "/paced/unlimited/40", "body 1", 0, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events_.clear();
        auto request = makeRequest(peer.url(c.path));
        if (c.lowSpeedLimit) request->setLowSpeedLimit(*c.lowSpeedLimit);
        const auto start = clock().now();
        request->startAsynchronous();
        // Up to 60 simulated seconds: each second the peer sends one step, the test waits to see
        // it arrive, then the clock moves 1 s.
        for (int second = 1; second <= 60 && !request->isComplete(); ++second) {
            peer.send(c.path, c.step);
            const auto arrived = [&] {
                // After the nth header step the response carries a header named x-wait-n.
                if (c.step == "header") return request->responseHeader("x-wait-" + std::to_string(second)).has_value();
                const std::size_t each = std::stoul(c.step.substr(5));
                // After second s at least N·s bytes must have arrived: for "body 2048", 6144 by
                // the third second.
                return request->responseData().size() >= each * static_cast<std::size_t>(second);
            };
            // The result is not checked, so the clock moves on even when the step has not shown
            // up.
            runUntil([&] { return request->isComplete() || arrived(); });
            if (!request->isComplete()) advance(1s);
        }
        ASSERT_TRUE(runUntil([&] { return request->isComplete(); }, 5s));
        const auto elapsed = clock().now() - start;
        if (c.failure) {
            ASSERT_TRUE(request->error());
            EXPECT_EQ(request->error()->code, kRequestTimedOutErrorType);
            EXPECT_EQ(request->error()->description, *c.failure);
            EXPECT_EQ(request->error()->underlyingError, c.underlying);
            // The limits strike after 30 simulated seconds, with up to two seconds of slack
            // because the clock moves a second at a time.
            EXPECT_GE(elapsed, 30s);
            EXPECT_LE(elapsed, 32s);
        } else {
            EXPECT_FALSE(request->error()) << request->error()->description;
            // The expected size is the path's last segment: "/paced/steady/81920" gives 81920.
            EXPECT_EQ(request->responseData().size(), std::stoul(c.path.substr(c.path.rfind('/') + 1)));
        }
        if (!request->isComplete()) request->cancel();
    }
}

TEST_F(HTTPRequestTest, StartsOnceMoreWhenTheConnectionIsLost) {
    // Connection 0 is dropped; whether later ones are too depends on the path.
    ScriptedServer server([](const ScriptedRequest& r) {
        // Connection 0 is always dropped, so /once fails its first attempt and succeeds on the
        // second connection.
        if (r.target == "/always" || r.connection == 0) return ScriptedReply{"", ScriptedReply::After::Close};
        if (r.target == "/short") {
            // Promises 100 bytes, sends nine, then closes: a body cut short.
            return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part",
                                 ScriptedReply::After::Close};
        }
        return reply(r, 200, "second time lucky");
    });
    auto request = makeRequest(server.url("/once"));
    request->startAsynchronous();
    ASSERT_TRUE(waitEnded(request));
    EXPECT_EQ(request->responseData(), "second time lucky");
    // The dropped connection plus the one that answered.
    EXPECT_EQ(server.connections(), 2);

    // Both paths fail on both attempts: code 1 after exactly two connections, so a lost connection
    // is tried again only once, and the destination keeps its old content.
    for (const std::string path : {"/always", "/short"}) {
        SCOPED_TRACE(path);
        events_.clear();
        const int before = server.connections();
        const std::string dest = at(path.substr(1));
        hvtest::writeFile(dest, "old content");
        request = makeRequest(server.url(path), dest);
        request->startAsynchronous();
        ASSERT_TRUE(waitEnded(request));
        ASSERT_TRUE(request->error());
        EXPECT_EQ(request->error()->code, 1);
        EXPECT_EQ(request->error()->description, "A connection failure occurred");
        EXPECT_FALSE(request->error()->underlyingError.empty()) << "curl's reason comes along";
        EXPECT_EQ(server.connections() - before, 2);
        EXPECT_EQ(hvtest::readFile(dest), "old content");
    }
}

TEST_F(HTTPRequestTest, ReusesConnectionsAsTheServerAllows) {
    // Three requests in a row, the clock moved on by idle between them.
    struct Case {
        std::vector<std::string> headers;
        std::chrono::seconds idle;
        int connections;
        // Used as the request's idle limit unless the server's Keep-Alive header gives another.
        double persistentConnectionTimeoutSeconds = 60;
    };
    // Idle under the 60 s default reuses one connection and idle over it opens one per request, as
    // does idle over a 10 s limit set on the request. A Keep-Alive timeout from the server counts
    // instead, even when it is longer than the default (120 s honoured after 90 s idle).
    // "Connection: close" gives a new connection each time.
    const std::vector<Case> cases = {
        {{}, 0s, 1},
        {{}, 59s, 1},
        {{}, 61s, 3},
        {{}, 11s, 3, 10},
        {{"Keep-Alive: timeout=5, max=100"}, 4s, 1},
        {{"Keep-Alive: timeout=5, max=100"}, 6s, 3},
        {{"Keep-Alive: timeout=120, max=100"}, 90s, 1},  // longer than our own default
        {{"Keep-Alive: timeout=5, max=3"}, 0s, 3},
        {{"Connection: close"}, 0s, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.headers.empty() ? std::string("none") : c.headers[0]) + ", idle " +
                     std::to_string(c.idle.count()) + " s");
        ScriptedServer server([&](const ScriptedRequest& r) {
            auto answer = reply(r, 200, "body", c.headers);
            // Also closes the socket after the reply, so the server's behaviour matches its
            // header.
            if (!c.headers.empty() && c.headers[0] == "Connection: close") answer.after = ScriptedReply::After::Close;
            return answer;
        });
        for (int i = 0; i < 3; ++i) {
            // The clock moves between requests, never before the first.
            if (i > 0) advance(c.idle);
            events_.clear();
            auto request = makeRequest(server.url("/r" + std::to_string(i)));
            request->setPersistentConnectionTimeoutSeconds(c.persistentConnectionTimeoutSeconds);
            request->startAsynchronous();
            ASSERT_TRUE(waitEnded(request));
            EXPECT_EQ(request->responseData(), "body");
        }
        EXPECT_EQ(server.connections(), c.connections);
    }
}

// A gzip stream of n zero bytes: a few hundred bytes on the wire for a megabyte.
std::string gzipOfZeros(std::size_t n) {
    z_stream stream{};
    // Level 9 and memLevel 9; windowBits 15 + 16 tells zlib to write a gzip wrapper rather than
    // zlib's own.
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound is large enough for a single Z_FINISH call to write the whole stream.
    std::string input(n, '\0'), output(deflateBound(&stream, n), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(n);
    stream.next_out = reinterpret_cast<Bytef*>(output.data());
    stream.avail_out = static_cast<uInt>(output.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    // Trimmed to the bytes deflate actually wrote.
    output.resize(stream.total_out);
    deflateEnd(&stream);
    return output;
}

TEST_F(HTTPRequestTest, FailedTransfersLeaveTheDestinationAsItWas) {
    // Headers and part of the body, then silence; a body that is not gzip; a small gzip
    // body that inflates far beyond what the request takes.
    const std::string bomb = gzipOfZeros(1 << 20);
    ScriptedServer server([&bomb](const ScriptedRequest& r) {
        if (r.target == "/badgzip") return reply(r, 200, "not gzip at all", {"Content-Encoding: gzip"});
        if (r.target == "/bomb") return reply(r, 200, bomb, {"Content-Encoding: gzip"});
        // Every other path promises 100000 bytes, sends 30000 and then goes silent while keeping
        // the connection open.
        return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(30000, 'x'),
                             ScriptedReply::After::Hold};
    });
    enum class Ending { Cancel, TimeOut, BadGzip, TooLarge, Bomb };
    struct Case {
        const char* name;
        Ending ending;
        int code;
        std::uint64_t limit = 0;
    };
    // Cancel gives code 4, the time-out 2 and the bad gzip body 11. Both size limits give code 1:
    // 30000 received bytes exceed 20000, and one MiB of inflated zeros exceeds 100000. The cases
    // with limit 0 still receive all 30000 bytes.
    for (const auto& c : {Case{"cancel", Ending::Cancel, 4}, Case{"time-out", Ending::TimeOut, 2},
                          Case{"bad gzip", Ending::BadGzip, 11}, Case{"too large", Ending::TooLarge, 1, 20000},
                          Case{"gzip bomb", Ending::Bomb, 1, 100000}}) {
        SCOPED_TRACE(c.name);
        events_.clear();
        const std::string folder = at(c.name);
        std::filesystem::create_directories(folder);
        const std::string dest = folder + "/file.m4v";
        hvtest::writeFile(dest, "old content");
        const char* path = c.ending == Ending::BadGzip ? "/badgzip" : c.ending == Ending::Bomb ? "/bomb" : "/stall";
        auto request = makeRequest(server.url(path), dest);
        request->setMaxResponseSize(c.limit);
        request->startAsynchronous();
        if (c.ending == Ending::Cancel || c.ending == Ending::TimeOut) {
            // The part that arrived waits in a file without a name, beside the destination.
            ASSERT_TRUE(runUntil([&] { return request->bytesReadSoFar() == 30000; }));
            EXPECT_EQ(hiddenFiles(folder), std::vector<std::string>{});
            EXPECT_EQ(hvtest::readFile(dest), "old content");
            if (c.ending == Ending::Cancel) request->cancel();
            // 11 s, past the 10 s time-out set in makeRequest.
            if (c.ending == Ending::TimeOut) advance(11s);
        }
        ASSERT_TRUE(waitEnded(request));
        ASSERT_TRUE(request->error());
        EXPECT_EQ(request->error()->code, c.code) << request->error()->description;
        // Whatever the ending, the old content stays, nothing is left in the folder and exactly
        // one failure is reported.
        EXPECT_EQ(hvtest::readFile(dest), "old content");
        EXPECT_EQ(hiddenFiles(folder), std::vector<std::string>{});
        EXPECT_EQ(events_.count("fail"), 1u);
    }
}

// The network thread wakes the main thread lazily (once for a run of short transfers),
// but never later than its next wait: a main loop that sleeps until woken hears of a
// request while that request is still running, not when the network thread runs out
// of work.
TEST_F(HTTPRequestTest, MainThreadHearsOfARequestWhileItRuns) {
    ScriptedServer server([](const ScriptedRequest&) { return ScriptedReply{"", ScriptedReply::After::Hold}; });
    // Stops the main loop from the start callback, so run() returns only if the main thread was
    // woken while the request was still held.
    struct StopOnStart : HTTPRequestDelegate {
        RunLoop* loop = nullptr;
        bool started = false;
        void requestStarted(const HTTPRequestPtr&) override {
            started = true;
            loop->stop();
        }
    } delegate;
    delegate.loop = loop_.get();
    auto request = HTTPRequest::requestWithURL(server.url("/held"));
    request->setDelegate(&delegate);
    request->startAsynchronous();
    // Only a stop or posted work wakes run(); the guard ends a loop nobody woke.
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::atomic<bool> timedOut{false};
    // Waits up to 20 s of real time for done; if it never comes, it marks the time-out and stops
    // the loop itself so the test can end.
    std::thread guard([&] {
        std::unique_lock lock(mutex);
        if (changed.wait_for(lock, 20s, [&] { return done; })) return;
        timedOut = true;
        loop_->stop();
    });
    loop_->run();
    {
        // done is set under the mutex before the notify, so the guard returns without stopping the
        // loop.
        std::lock_guard lock(mutex);
        done = true;
    }
    changed.notify_all();
    guard.join();
    EXPECT_FALSE(timedOut) << "the main thread was not woken while the request ran";
    EXPECT_TRUE(delegate.started);
    EXPECT_FALSE(request->isComplete());
    // Switched to the recorder before cancelling, so waitEnded sees the fail line.
    request->setDelegate(&events_);
    request->cancel();
    ASSERT_TRUE(waitEnded(request));
}

TEST_F(HTTPRequestTest, CancelFailsOnceAndBadURLsFailAtOnce) {
    ScriptedServer server([](const ScriptedRequest&) { return ScriptedReply{"", ScriptedReply::After::Hold}; });
    auto request = makeRequest(server.url("/held"));
    request->startAsynchronous();
    ASSERT_TRUE(runUntil([&] { return events_.count("start") == 1; }));
    request->cancel();
    // The second cancel adds nothing: the list below holds a single fail line.
    request->cancel();
    ASSERT_TRUE(waitEnded(request));
    request->failWithError(std::nullopt);  // changes nothing
    loop_->drain();
    EXPECT_EQ(events_.lines(), (std::vector<std::string>{"start /held", "fail /held 4"}));
    EXPECT_TRUE(request->isCancelled());
    EXPECT_EQ(request->error()->description, "The request was cancelled");

    // An empty string, text that does not parse and an unsupported scheme all fail with code 5 and
    // the same description.
    for (const std::string url : {"", "not a url", "ftp://127.0.0.1/x"}) {
        SCOPED_TRACE(url);
        events_.clear();
        auto bad = makeRequest(url);
        bad->startAsynchronous();
        ASSERT_TRUE(waitEnded(bad));
        EXPECT_EQ(bad->error()->code, 5);
        EXPECT_EQ(bad->error()->description, "Unable to create request (bad url?)");
    }
    // A plain server behind an https URL: it answers the handshake with HTTP.
    events_.clear();
    // The address is zeroed, so it binds port 0, and the kernel picks a free port, which
    // getsockname reads back.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // Accepts one connection and answers the TLS handshake with a plain HTTP 400, then closes.
    std::thread plain([listener] {
        const int fd = ::accept(listener, nullptr, nullptr);
        const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(fd);
    });
    auto secure = makeRequest("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x");
    secure->startAsynchronous();
    ASSERT_TRUE(waitEnded(secure));
    EXPECT_EQ(secure->error()->code, 1);
    // Code 1, with the SSL explanation appended to the usual connection-failure text.
    EXPECT_EQ(secure->error()->description,
              "A connection failure occurred: SSL problem (Possible causes may include a bad/expired/self-signed "
              "certificate, clock set to wrong date)");
    plain.join();
    ::close(listener);
    // Nothing listens: a connection failure, not a retry.
    events_.clear();
    // Nothing listens on port 1, so the connection is refused and fails with code 1.
    auto refused = makeRequest("http://127.0.0.1:1/x");
    refused->startAsynchronous();
    ASSERT_TRUE(waitEnded(refused));
    EXPECT_EQ(refused->error()->code, 1);
}

TEST_F(HTTPRequestTest, ProgressBarShowsTheFractionDone) {
    hvtest::Nginx nginx;
    ASSERT_TRUE(nginx.isRunning());
    // One MiB, enough to report several progress values.
    hvtest::writeFile(nginx.root() + "/a.bin", hvtest::bodyBytes(1 << 20));
    hvtest::ProgressRecorder bar;
    auto request = makeRequest(nginx.url("/a.bin"), at("a.bin"));
    request->setDownloadProgressDelegate(&bar);
    EXPECT_EQ(bar.max, 1.0);
    request->startAsynchronous();
    ASSERT_TRUE(waitEnded(request));
    loop_->drain();
    ASSERT_FALSE(bar.values.empty());
    EXPECT_EQ(bar.values.back(), 1.0);
    // The values never go down and end at exactly 1.
    EXPECT_TRUE(std::is_sorted(bar.values.begin(), bar.values.end()));
}

}  // namespace

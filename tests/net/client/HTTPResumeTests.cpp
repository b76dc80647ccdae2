// Resumable downloads: a partial file left by an earlier request is continued with
// a Range (and If-Range when its validator is known) from a scripted server, a
// private nginx and nginx behind a private squid; what cannot be continued is
// fetched from the start, and the digest is always of the whole file.
#include "ClientTestSupport.h"

#include "packages/HashValue.h"

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace {

using namespace hv;
using hvtest::reply;
using hvtest::ScriptedReply;
using hvtest::ScriptedRequest;
using hvtest::ScriptedServer;

namespace fs = std::filesystem;

const std::string kETag = "\"v1\"";

// The resume state of a partial file: on the file (its extended attribute), else beside it.
std::string resumeState(const std::string& partial) {
    char buffer[4096];
    const ssize_t n = ::getxattr(partial.c_str(), HTTPBodyFile::kResumeAttribute, buffer, sizeof buffer);
    if (n >= 0) return std::string(buffer, static_cast<std::size_t>(n));
    return fs::exists(HTTPRequest::resumeStatePath(partial)) ? hvtest::readFile(HTTPRequest::resumeStatePath(partial))
                                                             : std::string();
}

// A server that answers ranges as HTTP says: a 206 from the asked byte unless
// If-Range names another version, then the whole file.
ScriptedReply rangeReply(const ScriptedRequest& r, const std::string& body, bool etag = true) {
    std::vector<std::string> headers;
    if (etag) headers.push_back("ETag: " + kETag);
    const auto range = r.header("range");
    const auto ifRange = r.header("if-range");
    if (range && range->rfind("bytes=", 0) == 0 && (!ifRange || *ifRange == kETag)) {
        const std::size_t from = std::stoul(range->substr(6));
        headers.push_back("Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" +
                          std::to_string(body.size()));
        return reply(r, 206, body.substr(from), headers);
    }
    return reply(r, 200, body, headers);
}

class HTTPResumeTest : public hvtest::ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        folder_ = at("downloads");
        fs::create_directories(folder_);
        partial_ = folder_ + "/.file.partial";
    }
    // A resumable request into partial_, digested as it arrives.
    HTTPRequestPtr resumable(const std::string& url) {
        auto request = HTTPRequest::requestWithURL(url);
        request->setDelegate(&events_);
        request->setDownloadDestinationPath(partial_);
        request->setTemporaryFileDownloadPath(partial_);
        request->setAllowResumeForFileDownloads(true);
        request->setComputesSHA256(true);
        return request;
    }
    bool run(const HTTPRequestPtr& request) {
        events_.clear();
        request->startAsynchronous();
        return runUntil([&] { return request->isComplete() && events_.count("finish") + events_.count("fail") > 0; });
    }
    // What an earlier request left: the first bytes, and the validator it saw when given.
    void leavePartial(const std::string& bytes, const std::optional<std::string>& etag) {
        hvtest::writeFile(partial_, bytes);
        fs::remove(HTTPRequest::resumeStatePath(partial_));
        if (etag) hvtest::writeFile(HTTPRequest::resumeStatePath(partial_), "etag " + *etag + "\n");
    }

    hvtest::EventRecorder events_;
    std::string folder_;
    std::string partial_;
};

TEST_F(HTTPResumeTest, ContinuesAPartialFileFromScriptedServerNginxAndSquid) {
    const std::string body = hvtest::bodyBytes(3 << 20);
    const std::size_t kept = 1 << 20;
    ScriptedServer scripted([&](const ScriptedRequest& r) { return rangeReply(r, body); });
    hvtest::Nginx nginx;
    ASSERT_TRUE(nginx.isRunning());
    hvtest::writeFile(nginx.root() + "/big.bin", body);
    hvtest::Squid squid;
    ASSERT_TRUE(squid.isRunning()) << squid.startLog();

    // nginx's own validator for the file, as a first request would have seen it.
    auto head = HTTPRequest::requestWithURL(nginx.url("/big.bin"));
    head->setRequestMethod("HEAD");
    head->setDelegate(&events_);
    ASSERT_TRUE(run(head));
    const std::string nginxETag = head->responseHeader("etag").value_or("");
    ASSERT_FALSE(nginxETag.empty());

    struct Peer {
        std::string name;
        std::string url;
        std::string etag;
        bool viaSquid;
    };
    const Peer peers[] = {
        {"scripted", scripted.url("/big.bin"), kETag, false},
        {"nginx", nginx.url("/big.bin"), nginxETag, false},
        {"squid", nginx.url("/big.bin"), nginxETag, true},
    };
    struct Validator {
        std::string name;
        bool known;    // the partial file's validator was kept
        bool current;  // ... and is the server's
    };
    const Validator validators[] = {
        {"no validator", false, false}, {"current validator", true, true}, {"stale validator", true, false}};
    for (const auto& peer : peers) {
        if (peer.viaSquid) {
            ::setenv("http_proxy", squid.proxyURL().c_str(), 1);
            ::unsetenv("no_proxy");
            ::unsetenv("NO_PROXY");
        }
        for (const auto& v : validators) {
            SCOPED_TRACE(peer.name + ", " + v.name);
            const std::size_t scriptedBefore = scripted.requests().size();
            leavePartial(
                body.substr(0, kept),
                v.known ? std::optional<std::string>(v.current ? peer.etag : "\"other version\"") : std::nullopt);
            auto request = resumable(peer.url);
            ASSERT_TRUE(run(request));
            EXPECT_FALSE(request->error()) << request->error()->description;
            // Continued unless the server knew the kept part was of another version.
            const bool continued = !v.known || v.current;
            EXPECT_EQ(request->responseStatusCode(), continued ? 206 : 200);
            EXPECT_EQ(request->partialDownloadSize(), continued ? kept : 0u);
            EXPECT_TRUE(hvtest::readFile(partial_) == body) << "the file is whole";
            EXPECT_EQ(request->receivedSHA256(), HashValue::sha256HashWithData(body).description());
            EXPECT_FALSE(fs::exists(HTTPRequest::resumeStatePath(partial_))) << "nothing left to resume";
            EXPECT_EQ(resumeState(partial_), "") << "nothing left to resume";
            if (peer.name == "scripted") {
                const auto requests = scripted.requests();
                ASSERT_EQ(requests.size(), scriptedBefore + 1);
                EXPECT_EQ(requests.back().header("range"), "bytes=" + std::to_string(kept) + "-");
                EXPECT_EQ(requests.back().header("if-range").has_value(), v.known);
                EXPECT_FALSE(requests.back().header("accept-encoding")) << "a range is of the file's own bytes";
            }
        }
        if (peer.viaSquid) {
            ::unsetenv("http_proxy");
            EXPECT_NE(squid.accessLog().find("/big.bin"), std::string::npos) << "the requests went through squid";
        }
    }
}

// What cannot be continued is fetched from the start; a transfer cut short or
// cancelled keeps what arrived, with its validator, for the next request.
TEST_F(HTTPResumeTest, StartsOverOrKeepsThePartialFileAsTheServerAnswers) {
    const std::string body = hvtest::bodyBytes(200000);
    const std::size_t kept = 50000;
    enum class Mode { IgnoresRanges, WrongRange, CutOnce, NoValidator };
    struct Case {
        std::string name;
        Mode mode;
        bool fails;
        std::string file;             // what the partial file holds afterwards
        std::uint64_t continuedFrom;  // partialDownloadSize()
    };
    const Case cases[] = {
        {"server ignores ranges", Mode::IgnoresRanges, false, body, 0},
        {"206 from another byte", Mode::WrongRange, true, "", 0},
        {"cut midway, continued with its validator", Mode::CutOnce, false, body, 0 /* set below */},
        {"no validator: ranges without If-Range", Mode::NoValidator, false, body, kept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&](const ScriptedRequest& r) {
            switch (c.mode) {
                case Mode::IgnoresRanges:
                    return reply(r, 200, body, {"ETag: " + kETag});
                case Mode::WrongRange:
                    return reply(r, 206, body.substr(10), {"Content-Range: bytes 10-199999/200000"});
                case Mode::CutOnce:
                    if (r.connection == 0) {
                        return ScriptedReply{"HTTP/1.1 200 OK\r\nETag: " + kETag + "\r\nContent-Length: " +
                                                 std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 120000),
                                             ScriptedReply::After::Close};
                    }
                    return rangeReply(r, body);
                case Mode::NoValidator:
                    return rangeReply(r, body, false);
            }
            return reply(r, 500, "");
        });
        // CutOnce starts with nothing; the others find the first bytes of the file.
        if (c.mode == Mode::CutOnce) {
            fs::remove(partial_);
            fs::remove(HTTPRequest::resumeStatePath(partial_));
        } else {
            leavePartial(body.substr(0, kept), std::nullopt);
        }
        auto request = resumable(server.url("/file"));
        ASSERT_TRUE(run(request));
        EXPECT_EQ(request->error().has_value(), c.fails);
        if (c.fails) {
            EXPECT_FALSE(fs::exists(partial_)) << "a file continued from the wrong place would stay wrong";
            continue;
        }
        EXPECT_TRUE(hvtest::readFile(partial_) == c.file);
        EXPECT_EQ(request->receivedSHA256(), HashValue::sha256HashWithData(body).description());
        const auto requests = server.requests();
        if (c.mode == Mode::CutOnce) {
            // The lost connection is retried once: with the bytes that arrived and the ETag they came with.
            ASSERT_EQ(requests.size(), 2u);
            EXPECT_EQ(requests[1].header("range"), "bytes=120000-");
            EXPECT_EQ(requests[1].header("if-range"), kETag);
            EXPECT_EQ(request->partialDownloadSize(), 120000u);
        } else {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].header("range"), "bytes=" + std::to_string(kept) + "-");
            EXPECT_FALSE(requests[0].header("if-range"));
            EXPECT_EQ(request->partialDownloadSize(), c.continuedFrom);
        }
    }

    // A server (or proxy) error keeps the partial file for the next request.
    std::atomic<int> troubled{1};
    ScriptedServer proxy([&](const ScriptedRequest& r) {
        if (troubled-- > 0) return reply(r, 503, "<html>upstream unreachable</html>");
        return rangeReply(r, body);
    });
    leavePartial(body.substr(0, kept), kETag);
    auto refused = resumable(proxy.url("/file"));
    ASSERT_TRUE(run(refused));
    ASSERT_TRUE(refused->error());
    EXPECT_EQ(refused->error()->code, 1);
    EXPECT_EQ(refused->error()->underlyingError, "the server answered HTTP/1.1 503 Status");
    EXPECT_TRUE(hvtest::readFile(partial_) == body.substr(0, kept));
    auto retried = resumable(proxy.url("/file"));
    ASSERT_TRUE(run(retried));
    EXPECT_EQ(retried->partialDownloadSize(), kept);
    EXPECT_TRUE(hvtest::readFile(partial_) == body);

    // Cancelled midway: what arrived stays, with the validator, and is continued.
    ScriptedServer holding([&](const ScriptedRequest& r) {
        if (r.connection == 0) {
            return ScriptedReply{"HTTP/1.1 200 OK\r\nETag: " + kETag + "\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 90000),
                                 ScriptedReply::After::Hold};
        }
        return rangeReply(r, body);
    });
    fs::remove(partial_);
    auto first = resumable(holding.url("/file"));
    events_.clear();
    first->startAsynchronous();
    ASSERT_TRUE(runUntil([&] { return first->bytesReadSoFar() == 90000; }));
    first->cancel();
    ASSERT_TRUE(runUntil([&] { return events_.count("fail") == 1; }));
    EXPECT_EQ(first->error()->code, 4);
    EXPECT_TRUE(hvtest::readFile(partial_) == body.substr(0, 90000));
    // Kept on the partial file itself: no file beside it.
    EXPECT_NE(resumeState(partial_).find("etag " + kETag + "\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(HTTPRequest::resumeStatePath(partial_)));
    auto second = resumable(holding.url("/file"));
    ASSERT_TRUE(run(second));
    EXPECT_EQ(second->partialDownloadSize(), 90000u);
    EXPECT_TRUE(hvtest::readFile(partial_) == body);
    EXPECT_EQ(second->receivedSHA256(), HashValue::sha256HashWithData(body).description());
    EXPECT_EQ(holding.requests().back().header("if-range"), kETag);
    EXPECT_EQ(resumeState(partial_), "") << "a complete file carries no resume state";
}

// A large file cut midway keeps, on itself, the digest of what it holds at its last
// 16 MiB checkpoint: the next request continues from there, and its digest of the
// whole file is right; an old state file beside the partial file is still read.
TEST_F(HTTPResumeTest, TheDigestCheckpointTravelsWithThePartialFile) {
    const std::size_t size = (HTTPBodyFile::kResumeCheckpointBytes * 5) / 2;  // 40 MiB
    const std::string body = hvtest::bodyBytes(size);
    const std::size_t cut = HTTPBodyFile::kResumeCheckpointBytes * 2 + 12345;
    ScriptedServer server([&](const ScriptedRequest& r) {
        if (r.connection == 0) {
            return ScriptedReply{"HTTP/1.1 200 OK\r\nETag: " + kETag + "\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, cut),
                                 ScriptedReply::After::Hold};
        }
        return rangeReply(r, body);
    });
    fs::remove(partial_);
    auto first = resumable(server.url("/file"));
    events_.clear();
    first->startAsynchronous();
    ASSERT_TRUE(runUntil([&] { return first->bytesReadSoFar() == cut; }));
    first->cancel();
    ASSERT_TRUE(runUntil([&] { return events_.count("fail") == 1; }));
    const std::string state = resumeState(partial_);
    EXPECT_NE(state.find("etag " + kETag + "\n"), std::string::npos) << state;
    EXPECT_NE(state.find("sha256 " + std::to_string(cut) + " "), std::string::npos) << state;
    EXPECT_FALSE(fs::exists(HTTPRequest::resumeStatePath(partial_)));
    auto second = resumable(server.url("/file"));
    ASSERT_TRUE(run(second));
    EXPECT_EQ(second->partialDownloadSize(), cut);
    EXPECT_EQ(second->receivedSHA256(), HashValue::sha256HashWithData(body).description());
    EXPECT_TRUE(hvtest::readFile(partial_) == body);

    // The same state in a file beside it, as an older version kept it: read, and used on.
    fs::remove(partial_);
    ASSERT_FALSE(resumeState(partial_).size());
    hvtest::writeFile(partial_, body.substr(0, cut));
    hvtest::writeFile(HTTPRequest::resumeStatePath(partial_), state);
    auto third = resumable(server.url("/file"));
    ASSERT_TRUE(run(third));
    EXPECT_EQ(third->partialDownloadSize(), cut);
    EXPECT_EQ(server.requests().back().header("if-range"), kETag);
    EXPECT_EQ(third->receivedSHA256(), HashValue::sha256HashWithData(body).description());
    EXPECT_FALSE(fs::exists(HTTPRequest::resumeStatePath(partial_))) << "nothing left to resume";
}

}  // namespace

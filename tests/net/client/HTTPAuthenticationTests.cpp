// Credentials against the sharing server's Digest accounts and a Basic server:
// asking the delegate once, reusing accepted credentials unasked, and every way
// a challenge ends in failure. Also how challenges are read.
#include "../server/ServerTestSupport.h"
#include "ClientTestSupport.h"

#include "core/HVConstants.h"
#include "core/NotificationCenter.h"
#include "core/Plist.h"
#include "core/UserDefaults.h"
#include "net/client/HTTPAuthenticator.h"
#include "net/client/HTTPKeychain.h"
#include "net/server/HVCustomHTTPConnection.h"
#include "net/server/HVUserCenter.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

namespace {

using namespace hv;
using hvtest::reply;
using hvtest::ScriptedReply;
using hvtest::ScriptedRequest;
using hvtest::ScriptedServer;

class HTTPAuthenticationTest : public hvtest::ClientTest {
protected:
    void SetUp() override {
        ClientTest::SetUp();
        server_ = std::make_unique<hvtest::TestServer>([](std::shared_ptr<AsyncSocket> s, HTTPConfig c) {
            return std::make_shared<HVCustomHTTPConnection>(std::move(s), std::move(c));
        });
        hvtest::writeFile(server_->root() + "/Packages/PackageSharing.index", "index");
        hvtest::writeFile(server_->root() + "/Packages/Demo.sharingpackage", "package");
        ASSERT_TRUE(HVUserCenter::saveUsers(
            Plist::array({Plist::dict({{"name", "Alice"}, {"userid", "alice"}, {"password", "secret"}})})));
        NotificationCenter::defaultCenter().post(kUsersChangedNotification);
        UserDefaults::standard().setBool(kEnableUsersWhenSharingKey, true);
    }
    void TearDown() override {
        server_.reset();
        ClientTest::TearDown();
    }
    HTTPRequestPtr makeRequest(const std::string& path, HTTPRequestDelegate* delegate) {
        auto request = HTTPRequest::requestWithURL(server_->url(path));
        request->setDelegate(delegate);
        request->setDownloadDestinationPath(at(path.substr(path.rfind('/') + 1)));
        return request;
    }
    bool waitEnded(const HTTPRequestPtr& request) {
        // Waits for both the completed state and a "finish" or "fail" line, so the delegate
        // callback has run before the caller compares events. The count only means something
        // because events_ is cleared before each request.
        return runUntil([&] { return request->isComplete() && events_.count("finish") + events_.count("fail") > 0; });
    }
    // Answers every question with these credentials (a password of "cancel" cancels instead).
    void answerWith(const std::string& user, const std::string& password) {
        // Captures copies of user and password, so the handler stays valid after answerWith
        // returns. Each call replaces the previous handler.
        events_.onAuthentication = [user, password](const HTTPRequestPtr& r) {
            // Cancels instead of retrying. The tests expect a request cancelled at the question to
            // fail with code 4.
            if (password == "cancel") return r->cancel();
            r->setUsername(user);
            r->setPassword(password);
            // Both properties are set before the retry, so the resent request carries the new
            // pair.
            r->retryUsingSuppliedCredentials();
        };
    }
    std::unique_ptr<hvtest::TestServer> server_;
    hvtest::EventRecorder events_;
};

// The first request meets the challenge, so "start" appears twice: once for the first send and
// once for the retry with the delegate's answer. The second request goes to the same server and is
// expected to carry the accepted credentials with no question.
TEST_F(HTTPAuthenticationTest, AsksOnceThenSendsTheCredentialsUnasked) {
    hvtest::LogCapture log;
    answerWith("alice", "secret");
    auto first = makeRequest("/Packages/PackageSharing.index", &events_);
    first->startAsynchronous();
    ASSERT_TRUE(waitEnded(first));
    EXPECT_EQ(events_.lines(),
              (std::vector<std::string>{"start /Packages/PackageSharing.index", "auth /Packages/PackageSharing.index",
                                        "start /Packages/PackageSharing.index",
                                        "finish /Packages/PackageSharing.index 200"}));
    EXPECT_EQ(hvtest::readFile(at("PackageSharing.index")), "index");
    EXPECT_TRUE(
        log.contains("[AUTH] Request " + first->description() + " will ask its delegate for credentials to use"));

    // The same server again: no challenge round at all.
    events_.clear();
    auto second = makeRequest("/Packages/Demo.sharingpackage", &events_);
    second->startAsynchronous();
    ASSERT_TRUE(waitEnded(second));
    EXPECT_EQ(events_.lines(), (std::vector<std::string>{"start /Packages/Demo.sharingpackage",
                                                         "finish /Packages/Demo.sharingpackage 200"}));
    // A retry count of zero shows the credentials went out with the first send rather than after a
    // refusal.
    EXPECT_EQ(second->authenticationRetryCount(), 0);
    EXPECT_EQ(hvtest::readFile(at("Demo.sharingpackage")), "package");
}

// Each case lists the exact event lines. "start" repeats for every resend. "fail ... 3" is the
// case where no delegate can be asked. "fail ... 4" is the request cancelled from inside the
// question.
TEST_F(HTTPAuthenticationTest, ChallengesEndAsTheCredentialsAllow) {
    struct Case {
        const char* name;
        std::string urlCredentials;  // "user:password@" in the URL
        std::pair<std::string, std::string> properties;
        std::optional<std::pair<std::string, std::string>> answer;  // none: a delegate that cannot answer
        std::vector<std::string> events;
    };
    const std::string p = "/Packages/PackageSharing.index";
    const std::vector<Case> cases = {
        {"nobody to ask", "", {}, std::nullopt, {"start " + p, "fail " + p + " 3"}},
        {"properties", "", {"alice", "secret"}, std::nullopt, {"start " + p, "start " + p, "finish " + p + " 200"}},
        {"in the URL", "alice:secret@", {}, std::nullopt, {"start " + p, "start " + p, "finish " + p + " 200"}},
        {"wrong, then cancelled",
         "",
         {"alice", "wrong"},
         std::pair<std::string, std::string>{"alice", "cancel"},
         {"start " + p, "start " + p, "auth " + p, "fail " + p + " 4"}},
        {"wrong, then right",
         "",
         {"alice", "wrong"},
         std::pair<std::string, std::string>{"alice", "secret"},
         {"start " + p, "start " + p, "auth " + p, "start " + p, "finish " + p + " 200"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Forgets credentials accepted in an earlier case, so every case begins with a server the
        // client has not logged in to.
        HTTPRequest::clearSession();
        events_.clear();
        std::string url = server_->url(p);
        url.insert(url.find("//") + 2, c.urlCredentials);
        auto request = HTTPRequest::requestWithURL(url);
        // Cases without properties set both to empty strings.
        request->setUsername(c.properties.first);
        request->setPassword(c.properties.second);
        // Only cases with an answer use the recorder itself as delegate. It is also the
        // authentication delegate, so a question reaches onAuthentication.
        if (c.answer) {
            answerWith(c.answer->first, c.answer->second);
            request->setDelegate(&events_);
        } else {
            // Events recorded, but no HTTPAuthenticationDelegate to ask.
            struct Plain : HTTPRequestDelegate {
                hvtest::EventRecorder* to;
                void requestStarted(const HTTPRequestPtr& r) override { to->requestStarted(r); }
                void requestFinished(const HTTPRequestPtr& r) override { to->requestFinished(r); }
                void requestFailed(const HTTPRequestPtr& r) override { to->requestFailed(r); }
            };
            // Static, so it outlives this loop iteration while the request may still call it. Its
            // target pointer is set again on every pass.
            static Plain plainDelegate;
            plainDelegate.to = &events_;
            request->setDelegate(&plainDelegate);
        }
        request->startAsynchronous();
        ASSERT_TRUE(waitEnded(request));
        // Runs what the main loop still holds, so no event posted just after completion is missing
        // from the comparison.
        loop_->drain();
        EXPECT_EQ(events_.lines(), c.events);
        // Only the "nobody to ask" outcome (code 3) is checked for its description. Other cases
        // end without error or with code 4.
        if (request->error() && request->error()->code == 3) {
            EXPECT_EQ(request->error()->description, "Authentication needed");
        }
    }
}

// Three requests to one server run at once. Only one question reaches the delegate, and the
// requests that were held back reuse its answer.
TEST_F(HTTPAuthenticationTest, OneQuestionAnswersAQueue) {
    answerWith("alice", "secret");
    auto queue = HTTPRequestQueue::queue();
    events_.attach(*queue);
    // Three at a time means all requests meet the challenge together rather than one after
    // another.
    queue->setMaxConcurrentOperationCount(3);
    for (const char* path : {"/Packages/PackageSharing.index", "/Packages/Demo.sharingpackage", "/Packages/x"}) {
        // The requests have no delegate of their own. The recorder attached to the queue records
        // them, and the single "auth" line below shows it also got the question.
        queue->addOperation(makeRequest(path, nullptr));
    }
    queue->go();
    ASSERT_TRUE(runUntil([&] { return events_.count("queue done") == 1; }));
    EXPECT_EQ(events_.count("auth"), 1u) << "the others wait, then find the answer";
    EXPECT_EQ(events_.count("queue finish /Packages/PackageSharing.index 200"), 1u);
    EXPECT_EQ(events_.count("queue finish /Packages/Demo.sharingpackage 200"), 1u);
    // The third path has no file under the root, so it ends in a 404 after authenticating, and it
    // still counts as a queue finish.
    EXPECT_EQ(events_.count("queue finish /Packages/x 404"), 1u);
}

TEST_F(HTTPAuthenticationTest, BasicCredentialsPassAndAreSentUnaskedAfterwards) {
    const std::string expected = "Basic YWxpY2U6c2VjcmV0";  // alice:secret
    ScriptedServer basic([&](const ScriptedRequest& r) {
        // header() returns an optional, so a missing header compares unequal and gets the 401 with
        // a Basic challenge.
        if (r.header("authorization") != expected) return reply(r, 401, "no", {"WWW-Authenticate: Basic realm=\"x\""});
        return reply(r, 200, "yes");
    });
    auto request = HTTPRequest::requestWithURL(basic.url("/one"));
    request->setDelegate(&events_);
    request->setUsername("alice");
    request->setPassword("secret");
    request->startAsynchronous();
    // The first request is sent without credentials, is refused, then resent with the properties:
    // two requests for "/one".
    ASSERT_TRUE(waitEnded(request));
    EXPECT_EQ(request->responseData(), "yes");

    events_.clear();
    auto later = HTTPRequest::requestWithURL(basic.url("/two"));
    later->setDelegate(&events_);
    later->startAsynchronous();
    ASSERT_TRUE(waitEnded(later));
    // Three requests in all: "/one" refused, "/one" answered, and "/two" sent once with the header
    // already attached. So index 2 is the later request.
    const auto seen = basic.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].target, "/two");
    EXPECT_EQ(seen[2].header("authorization"), expected);
}

// Some servers still fold a long challenge over several lines: it is read whole, and
// the nonce on a later line is answered.
TEST_F(HTTPAuthenticationTest, AFoldedChallengeIsReadWhole) {
    // The challenge header continues over three lines, with CRLF followed by a tab and CRLF
    // followed by two spaces. The nonce and qop sit on the continuation lines.
    ScriptedServer digest([&](const ScriptedRequest& r) {
        const std::string answer = r.header("authorization").value_or("");
        // rfind with position 0 tests for a prefix. Any answer not starting with this username,
        // realm and nonce gets the folded challenge again.
        if (answer.rfind(R"(Digest username="alice", realm="folded", nonce="n1")", 0) != 0) {
            return reply(r, 401, "no",
                         {"WWW-Authenticate: Digest realm=\"folded\",\r\n\tnonce=\"n1\",\r\n  qop=\"auth\""});
        }
        return reply(r, 200, "yes");
    });
    auto request = HTTPRequest::requestWithURL(digest.url("/folded"));
    request->setDelegate(&events_);
    request->setUsername("alice");
    request->setPassword("secret");
    request->startAsynchronous();
    ASSERT_TRUE(waitEnded(request));
    EXPECT_FALSE(request->error()) << request->error()->description;
    EXPECT_EQ(request->responseData(), "yes");
    // One retry: the first send is refused and the answer to the folded challenge is accepted.
    EXPECT_EQ(request->authenticationRetryCount(), 1);
}

// Needs a Secret Service: test_keychain.sh runs it in a private D-Bus session with
// gnome-keyring; elsewhere it is skipped.
TEST_F(HTTPAuthenticationTest, OnlyAcceptedCredentialsAreKeptInTheKeychain) {
    // Runs only when the environment variable says a private Secret Service exists. Otherwise the
    // keychain could be a real user's.
    if (!std::getenv("HALVENA_TEST_SECRET_SERVICE")) GTEST_SKIP() << "no private Secret Service";
    ASSERT_TRUE(HTTPKeychain::isAvailable());
    // The keychain entry is keyed by scheme, host and the server's port, and looked up below with
    // the realm string.
    const HTTPServerKey key{"http", "127.0.0.1", server_->port()};
    const std::string p = "/Packages/PackageSharing.index";
    // Uses EXPECT rather than ASSERT, since ASSERT macros can only be used in functions returning
    // void and this lambda returns the request.
    const auto fetch = [&] {
        events_.clear();
        auto request = makeRequest(p, &events_);
        request->setUseKeychainPersistence(true);
        request->startAsynchronous();
        EXPECT_TRUE(waitEnded(request));
        return request;
    };
    // A refused password is never stored.
    std::vector<std::string> answers = {"wrong", "cancel"};
    // Takes answers from the front, one per question. For the first fetch, "wrong" is refused, the
    // delegate is asked again, and "cancel" ends the request with code 4.
    events_.onAuthentication = [&](const HTTPRequestPtr& r) {
        const std::string answer = answers.front();
        answers.erase(answers.begin());
        if (answer == "cancel") return r->cancel();
        r->setUsername("alice");
        r->setPassword(answer);
        r->retryUsingSuppliedCredentials();
    };
    EXPECT_EQ(fetch()->error()->code, 4);
    EXPECT_EQ(HTTPKeychain::find(key, "Halvena Secure"), std::nullopt);

    // An accepted one is, and a later run finds it at the first challenge.
    answers = {"wrong", "secret"};
    EXPECT_FALSE(fetch()->error());
    EXPECT_EQ(HTTPKeychain::find(key, "Halvena Secure"),
              (std::optional<std::pair<std::string, std::string>>{{"alice", "secret"}}));
    // After the session is cleared, only the keychain can supply the password. The zero "auth"
    // count below confirms no question was asked.
    HTTPRequest::clearSession();  // as after a restart
    answers.clear();
    const auto later = fetch();
    EXPECT_FALSE(later->error());
    EXPECT_EQ(events_.count("auth"), 0u);
    EXPECT_EQ(hvtest::readFile(at("PackageSharing.index")), "index");
}

// The same against the server as a user runs it: halvena-tool serve with accounts.
TEST_F(HTTPAuthenticationTest, DownloadsFromTheServeToolWithAccounts) {
    const char* build = std::getenv("HALVENA_BUILD_DIR");
    if (!build) GTEST_SKIP() << "HALVENA_BUILD_DIR is not set";
    // Writes the settings made in SetUp to storage before the tool starts. The tool is a separate
    // process and sees only what is stored.
    ASSERT_TRUE(UserDefaults::standard().synchronize());
    const std::string root = at("data");
    // serve keeps the sharing index itself; a package file is served as it stands.
    hvtest::writeFile(root + "/Packages/Course.sharingpackage", "served package");
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const std::string tool = std::string(build) + "/tools/halvena-tool";
    const pid_t pid = ::fork();
    // In the child, stdout becomes the pipe's write end. If execl fails, the child exits with 127
    // instead of running the rest of the test.
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execl(tool.c_str(), tool.c_str(), "serve", "--no-announce", "--port", "0", "--root", root.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    pollfd readable{out[0], POLLIN, 0};
    // Reads the tool's first line one byte at a time. Each byte waits at most 20 seconds, and the
    // line is capped at 4096 characters, so a silent or chatty tool cannot hang the test.
    while (line.size() < 4096 && ::poll(&readable, 1, 20000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    const std::string prefix = "serving " + root + " on port ";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const std::string base = "http://127.0.0.1:" + line.substr(prefix.size());

    answerWith("alice", "secret");
    // The first download asks once. The second reuses the accepted credentials and asks nothing.
    for (const std::size_t questions : {1u, 0u}) {  // asked the first time only
        events_.clear();
        auto request = HTTPRequest::requestWithURL(base + "/Packages/Course.sharingpackage");
        request->setDelegate(&events_);
        request->setDownloadDestinationPath(at("served.index"));
        request->startAsynchronous();
        ASSERT_TRUE(waitEnded(request));
        EXPECT_EQ(request->responseStatusCode(), 200);
        EXPECT_EQ(events_.count("auth"), questions);
        EXPECT_EQ(hvtest::readFile(at("served.index")), "served package");
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out[0]);
    // Passes only if the tool exits on SIGTERM with status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Where a password goes, seen by a Python peer that records every "Authorization"
// header it gets.
class HTTPCredentialPlacesTest : public hvtest::ClientTest {
protected:
    // A request with alice's password set on it, and nobody to ask for another.
    static HTTPRequestPtr typedFor(const std::string& url) {
        auto request = HTTPRequest::requestWithURL(url);
        request->setUsername("alice");
        request->setPassword("secret");
        return request;
    }
    // Returns false if the request is not complete within runUntil's bound.
    bool run(const HTTPRequestPtr& request) {
        request->startAsynchronous();
        return runUntil([&] { return request->isComplete(); });
    }
    hvtest::EventRecorder events_;
};

TEST_F(HTTPCredentialPlacesTest, ADigestLogInNeverGoesOutAsBasic) {
    hvtest::PythonPeer peer;
    ASSERT_TRUE(peer.isRunning());
    // Two syncs of two files: each GET follows its size request (HEAD) for the same URL.
    for (int sync = 0; sync < 2; ++sync) {
        SCOPED_TRACE(sync);
        events_.clear();
        auto queue = HTTPRequestQueue::queue();
        events_.attach(*queue);
        // Accurate progress makes the queue send a HEAD for each file before its GET. These HEADs
        // are further requests that must not carry Basic.
        queue->setShowAccurateProgress(true);
        for (const std::string name : {"a", "b"}) {
            auto request = typedFor(peer.url("/digest/" + name));
            request->setDownloadDestinationPath(at(name));
            queue->addOperation(request);
        }
        queue->go();
        ASSERT_TRUE(runUntil([&] { return events_.count("queue done") == 1; }));
        EXPECT_EQ(events_.count("queue finish"), 2u);
        // The peer's body for a file is its own path, as this check shows.
        EXPECT_EQ(hvtest::readFile(at("a")), "/digest/a");
    }
    // A request with no password of its own is sent the kept one, as Digest.
    auto later = HTTPRequest::requestWithURL(peer.url("/digest/a"));
    ASSERT_TRUE(run(later));
    EXPECT_EQ(later->responseStatusCode(), 200);
    // The last recorded request is the later one. Its Authorization must begin with a Digest
    // answer for alice.
    EXPECT_EQ(peer.requests().back().authorization.rfind("Digest username=\"alice\"", 0), 0u);
    // And when the same server asks for Basic instead, the kept password does not answer.
    auto basic = HTTPRequest::requestWithURL(peer.url("/basic/c"));
    ASSERT_TRUE(run(basic));
    // value_or gives a default error when there is none, so a success fails the comparison instead
    // of dereferencing an empty optional.
    EXPECT_EQ(basic->error().value_or(HVError{}).code, kAuthenticationErrorType);

    const auto seen = peer.requests();
    ASSERT_GE(seen.size(), 11u);
    for (const auto& r : seen) {
        // rfind at 0 tests for a "Basic" prefix. Requests sent with no Authorization pass as well.
        EXPECT_EQ(r.authorization.rfind("Basic", 0), std::string::npos) << r.method << " " << r.path;
    }
}

TEST_F(HTTPCredentialPlacesTest, CredentialsStayWithTheServerTheyWereTypedFor) {
    hvtest::PythonPeer first, other;
    ASSERT_TRUE(first.isRunning() && other.isRunning());
    struct Case {
        const char* name;
        std::string target;  // where the first server redirects to; it asks for Basic
        bool sameServer;
    };
    // The first server redirects every case to a path that asks for Basic. Only the third target
    // is the same host and port the password was typed for.
    const std::vector<Case> cases = {
        {"another port", other.url("/basic/file"), false},
        {"another host name", first.url("/basic/file", "localhost"), false},
        {"the same server", first.url("/basic/file"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPRequest::clearSession();
        // The target goes into the query as it stands, unencoded.
        auto request = typedFor(first.url("/redirect?to=" + c.target));
        ASSERT_TRUE(run(request));
        // A later request straight there, with no password of its own.
        auto later = HTTPRequest::requestWithURL(c.target);
        ASSERT_TRUE(run(later));
        for (const auto& r : {request, later}) {
            if (c.sameServer) {
                EXPECT_FALSE(r->error());
                EXPECT_EQ(r->responseData(), "/basic/file");
            } else {
                const HVError error = r->error().value_or(HVError{});
                EXPECT_EQ(error.code, kAuthenticationErrorType);
                EXPECT_EQ(error.description, "Authentication needed");
            }
        }
    }
    // Only the server the password was typed for ever saw it.
    const std::string typedHost = "127.0.0.1:" + std::to_string(first.port());
    for (const auto* peer : {&first, &other}) {
        for (const auto& r : peer->requests()) {
            if (r.host != typedHost) {
                EXPECT_EQ(r.authorization, "") << r.host << r.path;
            }
        }
    }
}

TEST_F(HTTPCredentialPlacesTest, AServerCallingEveryAnswerStaleRefusesIt) {
    hvtest::PythonPeer peer;
    ASSERT_TRUE(peer.isRunning());
    struct Case {
        const char* name;
        bool loggedInBefore;  // the password is kept from a log-in to the same server
    };
    // Both cases share one peer, whose request log grows across them. Separate paths keep each
    // case's count apart.
    for (const auto& c : {Case{"typed for the request", false}, Case{"kept from an earlier log-in", true}}) {
        SCOPED_TRACE(c.name);
        HTTPRequest::clearSession();
        if (c.loggedInBefore) {
            // Logs in to the same peer first, so the next request has a kept password rather than
            // a typed one.
            ASSERT_TRUE(run(typedFor(peer.url("/digest/login"))));
        }
        const std::string path = c.loggedInBefore ? "/stale/kept" : "/stale/typed";
        auto request = c.loggedInBefore ? HTTPRequest::requestWithURL(peer.url(path)) : typedFor(peer.url(path));
        ASSERT_TRUE(run(request));
        ASSERT_TRUE(request->error());
        EXPECT_EQ(request->error()->code, kAuthenticationErrorType);
        const auto seen = peer.requests();
        // The first try, the answer to the challenge, once more for the stale nonce; no more.
        EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [&](const auto& r) { return r.path == path; }), 3);
    }
}

// Each case gives the WWW-Authenticate values of one response. The chosen challenge is Digest when
// it can be answered (qop "auth", a nonce, an algorithm it accepts), else Basic, else none.
TEST(HTTPAuthenticatorTest, ReadsTheChallengeItCanAnswer) {
    struct Case {
        std::vector<std::string> headers;
        std::optional<std::string> scheme;
        std::string realm;
        bool stale;
    };
    const std::vector<Case> cases = {
        {{R"(Digest realm="Halvena Secure", qop="auth", nonce="abc")"}, "Digest", "Halvena Secure", false},
        {{R"(Basic realm="b", Digest realm="d", nonce="n", qop="auth,auth-int", stale=TRUE)"}, "Digest", "d", true},
        {{R"(Basic realm="only basic")"}, "Basic", "only basic", false},
        {{R"(Digest realm="r", nonce="n", algorithm=SHA-512)", R"(Basic realm="fallback")"},
         "Basic",
         "fallback",
         false},
        {{R"(Digest realm="r", qop="auth-int", nonce="n")"}, std::nullopt, "", false},
        {{R"(Digest realm="no nonce")"}, std::nullopt, "", false},
        {{R"(Negotiate)", R"(realm="stray")", ""}, std::nullopt, "", false},
        {{R"(Digest realm="quote \" inside", nonce="n")"}, "Digest", "quote \" inside", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers[0]);
        const auto challenge = HTTPAuthenticator::parseChallenge(c.headers);
        // Stops the case if parsing and expectation disagree, so the dereferences below only run
        // on a parsed challenge.
        ASSERT_EQ(challenge.has_value(), c.scheme.has_value());
        if (!challenge) continue;
        EXPECT_EQ(challenge->scheme, *c.scheme);
        EXPECT_EQ(challenge->realm, c.realm);
        EXPECT_EQ(challenge->stale, c.stale);
    }
    // Padding follows the input length mod 3: one byte gives two "=", two bytes give one, three
    // give none.
    EXPECT_EQ(HTTPAuthenticator::base64(""), "");
    EXPECT_EQ(HTTPAuthenticator::base64("a"), "YQ==");
    EXPECT_EQ(HTTPAuthenticator::base64("ab"), "YWI=");
    EXPECT_EQ(HTTPAuthenticator::base64("abc"), "YWJj");
}

}  // namespace

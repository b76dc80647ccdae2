// Digest and Basic authentication: real clients (curl, Python's urllib) log in,
// and replayed (on any connection), stale, forged, foreign or malformed
// credentials are refused with a fresh challenge.
#include "ServerTestSupport.h"
#include "net/http/HTTPDigest.h"
#include "net/server/HTTPAuthenticationRequest.h"
#include "net/server/HTTPConnection.h"
#include "net/server/HTTPNonces.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

namespace {

using hv::HTTPDigest;
using hvtest::RawClient;
using namespace std::chrono_literals;

// Protects everything under /private for alice and bob.
class ProtectedConnection : public hv::HTTPConnection {
public:
    ProtectedConnection(std::shared_ptr<hv::AsyncSocket> socket, hv::HTTPConfig config, bool digest)
        : HTTPConnection(std::move(socket), std::move(config)), digest_(digest) {}
    // A prefix test: rfind from position 0 matches only at the start, so "/private/a.txt" is
    // protected and "/public.txt" is not.
    bool isPasswordProtected(const std::string& path) override { return path.rfind("/private", 0) == 0; }
    bool useDigestAccessAuthentication() override { return digest_; }
    std::string realm() override { return "Test Realm"; }
    std::optional<std::string> passwordForUser(const std::string& user) override {
        // bob's password holds a space and a colon, so credentials must survive both in curl's -u
        // and in the server's parsing.
        static const std::map<std::string, std::string> users = {{"alice", "secret"}, {"bob", "build er:1"}};
        const auto it = users.find(user);
        // An unknown user gets nullopt, which must end in 401 like a wrong password.
        if (it == users.end()) return std::nullopt;
        return it->second;
    }

private:
    bool digest_;
};

hv::HTTPConnectionFactory protectedFactory(bool digest) {
    // Each accepted socket gets a ProtectedConnection, with the scheme fixed per server by
    // `digest`.
    return [digest](std::shared_ptr<hv::AsyncSocket> socket, hv::HTTPConfig config) {
        return std::make_shared<ProtectedConnection>(std::move(socket), std::move(config), digest);
    };
}

std::string nonceOf(const RawClient::Response& r) {
    // The whole header must match this exact challenge, with 64 lowercase hex digits as the nonce.
    // Any other shape, or no header, yields an empty string, so callers checking non-emptiness
    // also check the challenge's form.
    static const std::regex challenge(R"re(Digest realm="Test Realm", qop="auth", nonce="([0-9a-f]{64})")re");
    std::smatch m;
    const std::string header = r.header("www-authenticate").value_or("");
    return std::regex_match(header, m, challenge) ? m[1].str() : std::string();
}

struct DigestFields {
    // The defaults are a correct answer for alice on the protected file once `nonce` is set. Each
    // test changes single fields from here.
    std::string user = "alice", password = "secret", realm = "Test Realm", method = "GET", uri = "/private/a.txt";
    std::string nonce, nc = "00000001", cnonce = "c0ffee", qop = "auth";
    std::string header() const {
        // The response is computed from these same fields, but password and method never appear in
        // the header. Changing them yields a response the server's own computation cannot match.
        const auto response = HTTPDigest::response(user, realm, password, method, uri, nonce, nc, cnonce, qop);
        return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri +
               "\", qop=" + qop + ", nc=" + nc + ", cnonce=\"" + cnonce + "\", response=\"" + response + "\"";
    }
};

// Sends one GET without Host and returns its status, or -1 if no response arrives. When `nonce` is
// given, it receives the challenge's nonce, or an empty string if none.
int requestStatus(RawClient& client, const std::string& authorization, const std::string& uri = "/private/a.txt",
                  std::string* nonce = nullptr) {
    std::string request = "GET " + uri + " HTTP/1.1\r\n";
    if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
    client.send(request + "\r\n");
    const auto response = client.readResponse();
    if (!response) return -1;
    if (nonce) *nonce = nonceOf(*response);
    return response->status;
}

class HTTPDigestTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The nonce list is shared by the whole process, so it is cleared to keep nonces from
        // earlier tests from carrying over.
        hv::HTTPNonces::shared().clear();
        hvtest::writeFile(server_.root() + "/private/a.txt", "private");
        hvtest::writeFile(server_.root() + "/public.txt", "public");
    }
    std::string freshNonce(RawClient& client) {
        std::string nonce;
        // An unauthenticated request must be refused with a well-formed challenge, whose nonce the
        // caller then answers.
        EXPECT_EQ(requestStatus(client, "", "/private/a.txt", &nonce), 401);
        EXPECT_FALSE(nonce.empty());
        return nonce;
    }
    // clock_ is declared before server_, so it is constructed first and destroyed last.
    hvtest::ManualClockScope clock_;
    hvtest::TestServer server_{protectedFactory(true)};
};

TEST(HTTPDigestMathTest, MatchesThePublishedExample) {
    // Checks the response function against a fixed known example, md5Hex against the digest of
    // empty input, and that uuidString gives uppercase version-4 UUIDs that differ between calls.
    EXPECT_EQ(HTTPDigest::response("Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
                                   "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth"),
              "6629fae49393a05397450978507c4ef1");
    EXPECT_EQ(HTTPDigest::md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    const auto a = HTTPDigest::uuidString(), b = HTTPDigest::uuidString();
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")));
    EXPECT_NE(a, b);
}

TEST(HTTPAuthenticationRequestTest, ParsesAuthorizationHeaders) {
    // The scheme and parameter names are matched in any case, and quoted values keep escaped
    // quotes, commas and '='. nc is taken unquoted, and of two usernames the first one wins.
    const hv::HTTPAuthenticationRequest digest(
        R"(digest USERNAME="a \"b\"", realm="R, x", nonce="n=1", uri="/p?q=1,2", qop="auth", nc=0000000a, cnonce="c", response="r", username="second")");
    EXPECT_TRUE(digest.isDigest());
    EXPECT_EQ(digest.username(), "a \"b\"");
    EXPECT_EQ(digest.realm(), "R, x");
    EXPECT_EQ(digest.nonce(), "n=1");
    EXPECT_EQ(digest.uri(), "/p?q=1,2");
    EXPECT_EQ(digest.qop(), "auth");
    EXPECT_EQ(digest.nc(), "0000000a");
    EXPECT_EQ(digest.cnonce(), "c");
    EXPECT_EQ(digest.response(), "r");
    // A name inside another value is not that parameter.
    const hv::HTTPAuthenticationRequest tricky(R"(Digest realm="username=\"mallory\"", cnonce="nonce=x")");
    EXPECT_FALSE(tricky.hasUsername());
    EXPECT_EQ(tricky.nonce(), "");
    const hv::HTTPAuthenticationRequest basic("BASIC YWxpY2U6c2VjcmV0");
    EXPECT_TRUE(basic.isBasic());
    std::string decoded;
    EXPECT_TRUE(hv::HTTPAuthenticationRequest::decodeBase64(basic.base64Credentials(), decoded));
    EXPECT_EQ(decoded, "alice:secret");
    // '!' is outside the base64 alphabet, so decoding fails.
    EXPECT_FALSE(hv::HTTPAuthenticationRequest::decodeBase64("a!b", decoded));
    EXPECT_FALSE(hv::HTTPAuthenticationRequest("Bearer x").isDigest());
    // Without a space after the scheme name, the header is not Digest.
    EXPECT_FALSE(hv::HTTPAuthenticationRequest("Digestusername=\"x\"").isDigest());
}

TEST_F(HTTPDigestTest, RealClientsLogIn) {
    const std::string url = server_.url("/private/a.txt");
    // curl first asks without credentials, reads the 401 challenge, then answers it, so this
    // covers the whole exchange.
    const auto curl = hvtest::runCommand("curl -s --digest -u alice:secret " + url);
    EXPECT_EQ(curl.output, "private");
    const auto wrong = hvtest::runCommand("curl -s -o /dev/null -w '%{http_code}' --digest -u alice:wrong " + url);
    EXPECT_EQ(wrong.output, "401");
    const auto none = hvtest::runCommand("curl -s -o /dev/null -w '%{http_code}' " + url);
    EXPECT_EQ(none.output, "401");
    const auto open = hvtest::runCommand("curl -s " + server_.url("/public.txt"));
    EXPECT_EQ(open.output, "public");
    // Several requests on one connection, each answering a challenge or reusing the nonce.
    const auto twice = hvtest::runCommand("curl -s --digest -u 'bob:build er:1' " + url + " " + url);
    EXPECT_EQ(twice.output, "privateprivate");
    const std::string python = R"(
import sys, urllib.request
url = sys.argv[1]
handler = urllib.request.HTTPDigestAuthHandler()
handler.add_password("Test Realm", url, "alice", "secret")
opener = urllib.request.build_opener(handler)
print(opener.open(url).read().decode(), opener.open(url).read().decode())
)";
    // Python opens the URL twice with one opener, and both reads must return the file.
    const auto py = hvtest::runCommand("python3 -c " + hvtest::shellQuoted(python) + " " + url);
    EXPECT_EQ(py.output, "private private\n");
}

TEST_F(HTTPDigestTest, NonceCountsAndLifetime) {
    RawClient first(server_.port());
    DigestFields f;
    f.nonce = freshNonce(first);
    // Counts are hex and must rise strictly per nonce: 1 passes, 1 again fails, 3 passes after
    // skipping 2, and 2 after 3 fails.
    EXPECT_EQ(requestStatus(first, f.header()), 200);
    EXPECT_EQ(requestStatus(first, f.header()), 401) << "replayed nc";
    f.nc = "00000003";
    EXPECT_EQ(requestStatus(first, f.header()), 200) << "counts may skip";
    f.nc = "00000002";
    EXPECT_EQ(requestStatus(first, f.header()), 401) << "count went back";

    // Once the list has forgotten the nonce (as it does after 300 seconds), only the
    // connection that accepted it still takes it.
    hv::HTTPNonces::shared().clear();
    f.nc = "00000004";
    // The first connection still accepts the nonce it verified, at count 4, after the shared list
    // has been cleared.
    EXPECT_EQ(requestStatus(first, f.header()), 200) << "the connection's own nonce outlives the list";
    RawClient second(server_.port());
    f.nc = "00000005";
    std::string fresh;
    // Another connection does not know the forgotten nonce. It answers 401 with a new nonce that
    // differs from the old one.
    EXPECT_EQ(requestStatus(second, f.header(), "/private/a.txt", &fresh), 401) << "forgotten nonce elsewhere";
    EXPECT_FALSE(fresh.empty());
    EXPECT_NE(fresh, f.nonce);

    // A fresh nonce is good on any connection for 300 seconds, its count going on from
    // connection to connection: a captured header is no good anywhere else.
    f.nonce = fresh;
    f.nc = "00000001";
    // 299 seconds is still within the 300-second lifetime.
    clock_.advance(299s);
    RawClient third(server_.port());
    EXPECT_EQ(requestStatus(third, f.header()), 200) << "299 seconds old";
    RawClient replay(server_.port());
    // The count is kept per nonce across connections, so nc 1 already used on `third` is refused
    // on `replay`.
    EXPECT_EQ(requestStatus(replay, f.header()), 401) << "the same header on another connection";
    f.nc = "00000002";
    EXPECT_EQ(requestStatus(replay, f.header()), 200) << "the next count on another connection";
    EXPECT_EQ(requestStatus(third, f.header()), 401) << "that count again on the first";
    // 299 + 2 = 301 seconds, past the lifetime, so the next request is refused with a renewed
    // nonce.
    clock_.advance(2s);
    RawClient fourth(server_.port());
    std::string renewed;
    EXPECT_EQ(requestStatus(fourth, f.header(), "/private/a.txt", &renewed), 401) << "301 seconds old";
    EXPECT_FALSE(renewed.empty());
    EXPECT_NE(renewed, f.nonce);
}

TEST_F(HTTPDigestTest, BadCredentialsAreRefused) {
    RawClient client(server_.port());
    const std::string nonce = freshNonce(client);
    // Starts from the valid defaults with the issued nonce and applies one change, so each case is
    // wrong in just one way.
    const auto with = [&](auto change) {
        DigestFields f;
        f.nonce = nonce;
        change(f);
        return f.header();
    };
    struct Case {
        const char* name;
        std::string header;
    };
    int nc = 0;
    // Gives each case a fresh, rising count, so it fails only on the field it changes. The first
    // call gives 101, printed as "00000065". Brace initialisation evaluates the cases in order.
    const auto next = [&nc] {
        char text[16];
        std::snprintf(text, sizeof text, "%08x", ++nc + 100);
        return std::string(text);
    };
    const Case cases[] = {
        {"wrong password", with([&](DigestFields& f) { f.password = "nope", f.nc = next(); })},
        {"unknown user", with([&](DigestFields& f) { f.user = "mallory", f.nc = next(); })},
        {"other uri", with([&](DigestFields& f) { f.uri = "/public.txt", f.nc = next(); })},
        {"foreign nonce", with([&](DigestFields& f) { f.nonce = HTTPDigest::uuidString(), f.nc = next(); })},
        {"empty nonce", with([&](DigestFields& f) { f.nonce = "", f.nc = next(); })},
        {"nc not hex", with([&](DigestFields& f) { f.nc = "zz"; })},
        {"nc too long", with([&](DigestFields& f) { f.nc = "1" + std::string(20, '0'); })},
        {"nc zero", with([&](DigestFields& f) { f.nc = "00000000"; })},
        {"other method", with([&](DigestFields& f) { f.method = "HEAD", f.nc = next(); })},
        {"other realm", with([&](DigestFields& f) { f.realm = "Elsewhere", f.nc = next(); })},
        {"realm in other case", with([&](DigestFields& f) { f.realm = "test realm", f.nc = next(); })},
        {"qop auth-int", with([&](DigestFields& f) { f.qop = "auth-int", f.nc = next(); })},
        {"no qop", with([&](DigestFields& f) { f.qop = "", f.nc = next(); })},
        {"no username", "Digest realm=\"Test Realm\", nonce=\"" + nonce + "\", uri=\"/private/a.txt\", nc=1"},
        {"unterminated", "Digest username=\"alice, nonce=\"" + nonce},
        {"basic", "Basic YWxpY2U6c2VjcmV0"},
        {"empty", "Digest "},
        {"high bytes", std::string("Digest username=\"\xc3\xa9\xff\", response=\"\"")},
    };
    // Every refusal must carry a fresh challenge, whatever went wrong with the header.
    for (const auto& c : cases) {
        std::string challenge;
        EXPECT_EQ(requestStatus(client, c.header, "/private/a.txt", &challenge), 401) << c.name;
        EXPECT_FALSE(challenge.empty()) << c.name;
    }
    // None of the refused answers moved the nonce's count: only a right answer does.
    EXPECT_EQ(requestStatus(client, with([](DigestFields&) {})), 200);
}

TEST_F(HTTPDigestTest, NoncesCannotBeEvictedOrForged) {
    RawClient client(server_.port());
    DigestFields f;
    f.nonce = freshNonce(client);
    // Far more challenges than any list of issued nonces would keep, as anyone may ask for them.
    for (int i = 0; i < 100000; ++i) (void)hv::HTTPNonces::shared().newNonce();
    RawClient other(server_.port());
    EXPECT_EQ(requestStatus(other, f.header()), 200) << "still good after the flood, on a connection of its own";

    // 301 seconds after issue, the nonce has expired even at the next count.
    clock_.advance(301s);
    f.nc = "00000002";
    RawClient late(server_.port());
    EXPECT_EQ(requestStatus(late, f.header()), 401) << "expired";
    // The same nonce with its time of issue set to now, and a made-up one of the same shape.
    const auto now = static_cast<std::uint64_t>(clock_.clock().now().time_since_epoch().count());
    char time[17];
    std::snprintf(time, sizeof time, "%016llx", static_cast<unsigned long long>(now));
    // The first forgery keeps the real nonce's last 48 characters behind the new first 16. The
    // second is all 'a' after them. Both have the right shape, and both must be refused.
    const std::string forged[] = {std::string(time) + f.nonce.substr(16), std::string(time) + std::string(48, 'a')};
    for (const auto& nonce : forged) {
        f.nonce = nonce;
        EXPECT_EQ(requestStatus(late, f.header()), 401) << nonce;
    }
}

TEST(HTTPBasicTest, BasicCredentials) {
    hvtest::TestServer server(protectedFactory(false));
    hvtest::writeFile(server.root() + "/private/a.txt", "private");
    const std::string url = server.url("/private/a.txt");
    // The Basic server accepts both users through curl, including bob's password with a space and
    // a colon.
    EXPECT_EQ(hvtest::runCommand("curl -s --basic -u alice:secret " + url).output, "private");
    EXPECT_EQ(hvtest::runCommand("curl -s --basic -u 'bob:build er:1' " + url).output, "private");
    RawClient client(server.port());
    // Refused are: no header, two other Basic credentials, a value that is not base64, and a
    // Digest header on a Basic server.
    const char* refused[] = {"", "Basic YWxpY2U6d3Jvbmc=", "Basic YWxpY2U=", "Basic !!!", "Digest username=\"alice\""};
    for (const char* header : refused) {
        std::string request = "GET /private/a.txt HTTP/1.1\r\n";
        if (*header) request += std::string("Authorization: ") + header + "\r\n";
        client.send(request + "\r\n");
        const auto response = client.readResponse();
        ASSERT_TRUE(response) << header;
        EXPECT_EQ(response->status, 401) << header;
        // Every refusal carries the same Basic challenge, whatever kind of failure caused it.
        EXPECT_EQ(response->header("www-authenticate"), "Basic realm=\"Test Realm\"") << header;
    }
}

}  // namespace

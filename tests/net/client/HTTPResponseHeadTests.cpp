// Reading a response head: status line, fields (repeated, folded, odd spacing) and
// the values the request acts on, and the heads that are refused.
#include "net/client/HTTPResponseHead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using hv::HTTPResponseHead;

// Each row holds the raw head and what parsing it must yield; members a row leaves out keep their
// defaults below, which stand for a field that is absent or unusable.
TEST(HTTPResponseHeadTest, ReadsWhatTheRequestActsOn) {
    struct Case {
        const char* name;
        std::string bytes;
        int status;
        // -1 means no usable length: the field is missing, has trailing text ("12abc"), is
        // negative, or is too large to hold.
        long long contentLength = -1;
        std::optional<std::uint64_t> rangeFirst = std::nullopt;
        // Every challenge, in arrival order, matched by name in any case; folded continuation
        // lines join the value with one space, so "realm=\"d\",\r\n\tnonce" reads "realm=\"d\",
        // nonce".
        std::vector<std::string> wwwAuthenticate = {};
        std::string location = {};
        // The encoding value is matched in any case: "GZIP" counts.
        bool gzip = false;
        // "timeout=5, max=100" yields max 100 and timeout 5; "timeout=soon" leaves both empty.
        std::optional<long long> keepAliveMax = std::nullopt;
        std::optional<long long> keepAliveTimeout = std::nullopt;
    };
    // Rows are aggregate-initialised in member order, so each row stops after the last value it
    // needs.
    const std::vector<Case> cases = {
        {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 42\r\nContent-Type: text/plain\r\n\r\n", 200, 42},
        {"bare line ends, no reason", "HTTP/1.0 204\nContent-Length:0\n\n", 204, 0},
        {"names in any case, spaces around", "HTTP/1.1 200 OK\r\ncOnTeNt-LeNgTh :  7 \r\n\r\n", 200, 7},
        {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", 200, -1},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", 200, -1},
        {"length too large", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", 200, -1},
        {"range", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 100-199/1000\r\n\r\n", 206, -1, 100},
        {"range of unknown size", "HTTP/1.1 206 Partial\r\nContent-Range: Bytes 5-9/*\r\n\r\n", 206, -1, 5},
        {"unsatisfied range is no start", "HTTP/1.1 416 No\r\nContent-Range: bytes */1000\r\n\r\n", 416},
        {"range backwards", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 9-5/10\r\n\r\n", 206},
        {"range in other units", "HTTP/1.1 206 Partial\r\nContent-Range: items 1-2/3\r\n\r\n", 206},
        {"two challenges in order",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"b\"\r\nwww-authenticate: Digest "
         "realm=\"d\", nonce=\"n\"\r\n\r\n",
         401,
         -1,
         std::nullopt,
         {"Basic realm=\"b\"", "Digest realm=\"d\", nonce=\"n\""}},
        {"folded challenge",
         "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"d\",\r\n\tnonce=\"n\",\r\n  "
         "qop=\"auth\"\r\n\r\n",
         401,
         -1,
         std::nullopt,
         {"Digest realm=\"d\", nonce=\"n\", qop=\"auth\""}},
        {"location",
         "HTTP/1.1 302 Found\r\nLocation: /elsewhere?a=1\r\n\r\n",
         302,
         -1,
         std::nullopt,
         {},
         "/elsewhere?a=1"},
        {"gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: GZIP\r\n\r\n", 200, -1, std::nullopt, {}, "", true},
        {"keep-alive",
         "HTTP/1.1 200 OK\r\nKeep-Alive: timeout=5, max=100\r\n\r\n",
         200,
         -1,
         std::nullopt,
         {},
         "",
         false,
         100,
         5},
        {"keep-alive without numbers", "HTTP/1.1 200 OK\r\nKeep-Alive: timeout=soon\r\n\r\n", 200},
        {"line without a colon is skipped", "HTTP/1.1 200 OK\r\nnonsense\r\nContent-Length: 3\r\n\r\n", 200, 3},
        {"fold after a skipped line", "HTTP/1.1 200 OK\r\nnonsense\r\n Content-Length: 3\r\n\r\n", 200},
        {"bytes after the empty line", "HTTP/1.1 200 OK\r\n\r\nContent-Length: 3\r\n", 200},
        {"a CR inside a line is a space",
         "HTTP/1.1 302 Found\r\nLocation: /a\rSet-Cookie: x\r\n\r\n",
         302,
         -1,
         std::nullopt,
         {},
         "/a Set-Cookie: x"},
    };
    for (const auto& c : cases) {
        // Labels every failed expectation with the row's name.
        SCOPED_TRACE(c.name);
        std::string why;
        const auto head = HTTPResponseHead::parse(c.bytes, &why);
        // An ASSERT ends the whole test, not just this row, so later rows go unchecked once one
        // head is refused.
        ASSERT_TRUE(head) << why;
        EXPECT_EQ(head->statusCode, c.status);
        EXPECT_EQ(head->contentLength, c.contentLength);
        EXPECT_EQ(head->contentRangeFirst, c.rangeFirst);
        EXPECT_EQ(head->wwwAuthenticate, c.wwwAuthenticate);
        EXPECT_EQ(head->location, c.location);
        EXPECT_EQ(head->gzipEncoded, c.gzip);
        EXPECT_EQ(head->keepAliveMax, c.keepAliveMax);
        EXPECT_EQ(head->keepAliveTimeout, c.keepAliveTimeout);
    }
}

// The head also keeps the raw status line without its line end, and every field under its
// lowercased name, repeats included.
TEST(HTTPResponseHeadTest, KeepsEveryFieldAndTheStatusLine) {
    const auto head = HTTPResponseHead::parse(
        "HTTP/1.1 200 Fine Thanks\r\nSet-Cookie: a=1\r\nProxy-Authenticate: Basic realm=\"p\"\r\nSet-Cookie: b=2\r\n"
        "ETag: \"v1\"\r\n\r\n");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->statusLine, "HTTP/1.1 200 Fine Thanks");
    EXPECT_EQ(head->headers.count("set-cookie"), 2u);
    EXPECT_EQ(head->field("set-cookie"), "a=1");  // the first of repeated fields
    // A missing field reads as the empty string, not as an error.
    EXPECT_EQ(head->field("absent"), "");
    EXPECT_EQ(head->etag, "\"v1\"");
    EXPECT_EQ(head->proxyAuthenticate, std::vector<std::string>{"Basic realm=\"p\""});
    EXPECT_TRUE(head->wwwAuthenticate.empty());
    // A 100 Continue head parses and is reported as interim.
    EXPECT_TRUE(HTTPResponseHead::parse("HTTP/1.1 100 Continue\r\n\r\n")->isInterim());
}

// Exactly kMaxHeaderLines filler fields reach the limit, so the Content-Length that follows is
// dropped: headers.size() equals the limit and the length stays -1.
TEST(HTTPResponseHeadTest, IgnoresFieldsBeyondTheLimit) {
    std::string bytes = "HTTP/1.1 200 OK\r\n";
    for (std::size_t i = 0; i < HTTPResponseHead::kMaxHeaderLines; ++i)
        bytes += "X-Filler: " + std::to_string(i) + "\r\n";
    bytes += "Content-Length: 5\r\n\r\n";
    const auto head = HTTPResponseHead::parse(bytes);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->headers.size(), HTTPResponseHead::kMaxHeaderLines);
    EXPECT_EQ(head->contentLength, -1);
}

// Each head is refused and a reason is given: nothing, a blank line, no HTTP version, no code, a
// code that is not numeric, has four or two digits, or is negative, or a field before the status
// line.
TEST(HTTPResponseHeadTest, RefusesAHeadWithoutAStatus) {
    for (const char* bytes :
         {"", "\r\n", "ICY 200 OK\r\n\r\n", "HTTP/1.1\r\n\r\n", "HTTP/1.1 abc OK\r\n\r\n", "HTTP/1.1 2000 OK\r\n\r\n",
          "HTTP/1.1 20 OK\r\n\r\n", "HTTP/1.1 -200 OK\r\n\r\n", "Content-Length: 3\r\nHTTP/1.1 200 OK\r\n\r\n"}) {
        std::string why;
        EXPECT_FALSE(HTTPResponseHead::parse(bytes, &why)) << bytes;
        EXPECT_FALSE(why.empty()) << bytes;
    }
}

}  // namespace

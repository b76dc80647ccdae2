// Byte ranges and large bodies: single and multipart ranges, malformed ones
// ignored (never 416), files streamed piece by piece, and the abort of a file
// that shrinks while it is sent.
#include "ServerTestSupport.h"
#include "net/server/HTTPConnection.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>

namespace {

using hv::HTTPByteRange;
using hv::HTTPConnection;
using hvtest::RawClient;
using Ranges = std::vector<HTTPByteRange>;

// parseRangeRequest takes the header text and the file size (10 here). It returns sorted,
// inclusive byte ranges, or nullopt when the whole header is to be ignored.
TEST(HTTPRangeTest, ParsesTheRangeHeader) {
    struct Case {
        const char* header;
        // Each HTTPByteRange holds inclusive first and last offsets, so "bytes=2-5" yields {2, 5},
        // which is four bytes.
        std::optional<Ranges> ranges;
    };
    // With size 10, "bytes=5-" runs to the last byte, giving {5, 9}. The suffix "bytes=-3" gives
    // 10 - 3 = 7, so {7, 9}, and "-10" covers the whole file. Ranges come back sorted and may
    // touch ("0-4,5-9") but may not share a byte ("0-5,5-7"). Any range past the end, any empty or
    // malformed piece, or any number too large makes the whole header nullopt.
    const Case cases[] = {
        {"bytes=0-0", Ranges{{0, 0}}},
        {"bytes=2-5", Ranges{{2, 5}}},
        {"bytes=5-", Ranges{{5, 9}}},
        {"bytes=-3", Ranges{{7, 9}}},
        {"bytes=-10", Ranges{{0, 9}}},
        {"bytes=4", Ranges{{4, 4}}},
        {" Bytes = 1-2 , 8-9 ", Ranges{{1, 2}, {8, 9}}},
        {"bytes=8-9,0-1,4-5", Ranges{{0, 1}, {4, 5}, {8, 9}}},
        {"bytes=0-4,5-9", Ranges{{0, 4}, {5, 9}}},
        {"bytes=5-2", std::nullopt},
        {"bytes=0-5,3-7", std::nullopt},
        {"bytes=0-5,5-7", std::nullopt},
        {"bytes=3-3,3-3", std::nullopt},
        {"bytes=10-", std::nullopt},
        {"bytes=0-10", std::nullopt},
        {"bytes=10", std::nullopt},
        {"bytes=-0", std::nullopt},
        {"bytes=-11", std::nullopt},
        {"bytes=", std::nullopt},
        {"bytes=0-1,", std::nullopt},
        {"bytes=-", std::nullopt},
        {"bytes=1--2", std::nullopt},
        {"bytes=+1-2", std::nullopt},
        {"bytes=0x1-2", std::nullopt},
        {"bytes=0-99999999999999999999999", std::nullopt},
        {"items=0-1", std::nullopt},
        {"bytes 0-1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(HTTPConnection::parseRangeRequest(c.header, 10), c.ranges) << c.header;
    // An empty file satisfies no range, not even "0-0" or a one-byte suffix.
    EXPECT_EQ(HTTPConnection::parseRangeRequest("bytes=0-0", 0), std::nullopt);
    EXPECT_EQ(HTTPConnection::parseRangeRequest("bytes=-1", 0), std::nullopt);
}

// Each test gets a fresh server whose root holds ten.txt with the ten digits, so byte n of the
// body is the digit n.
class HTTPRangeWireTest : public ::testing::Test {
protected:
    void SetUp() override { hvtest::writeFile(server_.root() + "/ten.txt", "0123456789"); }
    // Sends one request with the given Range on a fresh connection. For HEAD the reader is told
    // not to wait for a body despite Content-Length. On a missing response it records a failure
    // and returns a default Response, so the caller's checks fail instead of crashing.
    RawClient::Response get(const std::string& range, const std::string& method = "GET") {
        RawClient client(server_.port());
        client.send(method + " /ten.txt HTTP/1.1\r\nRange: " + range + "\r\n\r\n");
        auto response = client.readResponse(method == "HEAD");
        EXPECT_TRUE(response) << range;
        return response.value_or(RawClient::Response{});
    }
    hvtest::TestServer server_;
};

// A single range answers 206 with "bytes first-last/size". A header the parser rejects is ignored,
// and the whole file goes out as 200 without Content-Range, never as 416.
TEST_F(HTTPRangeWireTest, SingleRangesAndIgnoredOnes) {
    struct Case {
        const char* range;
        int status;
        const char* body;
        const char* contentRange;
    };
    const Case cases[] = {
        {"bytes=0-0", 206, "0", "bytes 0-0/10"},       {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-2", 206, "89", "bytes 8-9/10"},       {"bytes=5-2", 200, "0123456789", nullptr},
        {"bytes=0-5,3-7", 200, "0123456789", nullptr}, {"bytes=10-20", 200, "0123456789", nullptr},
        {"garbage", 200, "0123456789", nullptr},
    };
    for (const auto& c : cases) {
        const auto r = get(c.range);
        EXPECT_EQ(r.status, c.status) << c.range;
        EXPECT_EQ(r.body, c.body) << c.range;
        // A nullptr in the table means Content-Range must be absent, not empty.
        EXPECT_EQ(r.header("content-range"), c.contentRange ? std::optional<std::string>(c.contentRange) : std::nullopt)
            << c.range;
    }
    // HEAD of "2-3" reports the range's length, 3 - 2 + 1 = 2, and its Content-Range, with no
    // body.
    const auto head = get("bytes=2-3", "HEAD");
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("content-length"), "2");
    EXPECT_EQ(head.header("content-range"), "bytes 2-3/10");
}

// Two ranges give a multipart/byteranges body whose parts are in ascending order, though they were
// asked for as "8-9,0-1".
TEST_F(HTTPRangeWireTest, SeveralRangesMakeASortedMultipartBody) {
    const auto r = get("bytes=8-9,0-1");
    EXPECT_EQ(r.status, 206);
    const std::string type = r.header("content-type").value_or("");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
    const std::string boundary = type.substr(prefix.size());
    // Only the boundary's length is fixed; its text varies, so the expected body is built from
    // whatever boundary the header announced.
    EXPECT_EQ(boundary.size(), 36u);
    // The body opens with CRLF before the first boundary. Each part has "--boundary", its own
    // Content-Range, a blank line and its bytes. The closing boundary ends in "--".
    const std::string expected = "\r\n--" + boundary + "\r\nContent-Range: bytes 0-1/10\r\n\r\n01" + "\r\n--" +
                                 boundary + "\r\nContent-Range: bytes 8-9/10\r\n\r\n89" + "\r\n--" + boundary +
                                 "--\r\n";
    EXPECT_EQ(r.body, expected);
    // Content-Length must count the whole multipart body, framing included, so the server has to
    // know the framing size before it sends anything.
    EXPECT_EQ(r.header("content-length"), std::to_string(expected.size()));
}

// Files carry a strong ETag and Last-Modified: a cache's conditional request gets
// 304, a resumed download's If-Range gets its range only while the file is the
// same; the index and packages tell caches to ask again every time.
TEST_F(HTTPRangeWireTest, ValidatorsConditionalRequestsAndIfRange) {
    // Sends a GET with the given extra header lines on a fresh connection; noBody is set for 304
    // answers, which carry no body.
    const auto ask = [&](const std::string& path, const std::string& headers, bool noBody = false) {
        RawClient client(server_.port());
        client.send("GET " + path + " HTTP/1.1\r\n" + headers + "\r\n");
        auto response = client.readResponse(noBody);
        EXPECT_TRUE(response) << headers;
        return response.value_or(RawClient::Response{});
    };
    const auto plain = ask("/ten.txt", "");
    ASSERT_EQ(plain.status, 200);
    const std::string etag = plain.header("etag").value_or("");
    const std::string modified = plain.header("last-modified").value_or("");
    // The tag must be strong and quoted, with something inside the quotes; a "W/" prefix would
    // fail the front() check.
    ASSERT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
    ASSERT_TRUE(modified.ends_with(" GMT")) << modified;
    // A plain file carries no Cache-Control; only the package files below get one.
    EXPECT_EQ(plain.header("cache-control"), std::nullopt);

    struct Case {
        std::string headers;
        int status;
        const char* body;
    };
    // If-None-Match gives 304 on the same tag, on "*", and on a list entry even with a "W/"
    // prefix. If-Modified-Since gives 304 only for the file's own date and is ignored when the
    // date is older or unparsable. If-Range grants the range only on the same strong tag or the
    // same date; a weak tag, another tag or an older date gives the whole file as 200.
    const std::vector<Case> cases = {
        {"If-None-Match: " + etag + "\r\n", 304, ""},
        {"If-None-Match: \"other\", W/" + etag + "\r\n", 304, ""},
        {"If-None-Match: *\r\n", 304, ""},
        {"If-None-Match: \"other\"\r\n", 200, "0123456789"},
        {"If-Modified-Since: " + modified + "\r\n", 304, ""},
        {"If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 200, "0123456789"},
        {"If-Modified-Since: yesterday\r\n", 200, "0123456789"},
        // The tag wins over the date when both are sent.
        {"If-None-Match: \"other\"\r\nIf-Modified-Since: " + modified + "\r\n", 200, "0123456789"},
        {"Range: bytes=7-\r\nIf-Range: " + etag + "\r\n", 206, "789"},
        {"Range: bytes=7-\r\nIf-Range: " + modified + "\r\n", 206, "789"},
        {"Range: bytes=7-\r\nIf-Range: \"older\"\r\n", 200, "0123456789"},
        {"Range: bytes=7-\r\nIf-Range: W/" + etag + "\r\n", 200, "0123456789"},
        {"Range: bytes=7-\r\nIf-Range: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 200, "0123456789"},
    };
    for (const auto& c : cases) {
        // Passes noBody for the 304 cases so the reader does not wait for a body that never comes.
        const auto r = ask("/ten.txt", c.headers, c.status == 304);
        EXPECT_EQ(r.status, c.status) << c.headers;
        EXPECT_EQ(r.body, c.body) << c.headers;
        if (c.status == 304) {
            // A 304 must repeat the current ETag so a cache can keep its copy tagged.
            EXPECT_EQ(r.header("etag"), etag) << c.headers;
        }
    }

    // Another version of the file is another tag.
    hvtest::writeFile(server_.root() + "/ten.txt", "9876543210");
    // New content gets a new tag, so the old tag in If-Range now yields the whole new file and not
    // bytes 7 to 9.
    EXPECT_NE(ask("/ten.txt", "").header("etag"), etag);
    EXPECT_EQ(ask("/ten.txt", "Range: bytes=7-\r\nIf-Range: " + etag + "\r\n").body, "9876543210");

    // The index and the .sharingpackage file under Packages must both answer with Cache-Control:
    // no-cache.
    hvtest::writeFile(server_.root() + "/Packages/PackageSharing.index", "index");
    hvtest::writeFile(server_.root() + "/Packages/Demo.sharingpackage", "package");
    EXPECT_EQ(ask("/Packages/PackageSharing.index", "").header("cache-control"), "no-cache");
    EXPECT_EQ(ask("/Packages/Demo.sharingpackage", "").header("cache-control"), "no-cache");
}

// Each response names two dates, now and the file's last change; asked for in turn,
// files of different dates keep their own Last-Modified and never lend it to Date.
TEST_F(HTTPRangeWireTest, DatesOfFilesAskedForInTurn) {
    // These dates are fixed modification times. The last two differ by one second, so a
    // Last-Modified that was rounded or shared between files would show.
    const struct {
        const char* name;
        std::time_t modified;
        const char* text;
    } files[] = {{"/old.txt", 784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
                 {"/newer.txt", 1000000000, "Sun, 09 Sep 2001 01:46:40 GMT"},
                 {"/newest.txt", 1000000001, "Sun, 09 Sep 2001 01:46:41 GMT"}};
    for (const auto& file : files) {
        const std::string path = server_.root() + file.name;
        hvtest::writeFile(path, "x");
        // Both entries are set, access time and modification time, to the chosen second.
        const struct timespec times[2] = {{file.modified, 0}, {file.modified, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    // Date is checked only for the current year, padded with spaces to match an HTTP date's year
    // field. The files' years are 1994 and 2001, so a file date leaking into Date would show.
    const std::string year = " " + std::to_string(tm.tm_year + 1900) + " ";
    // The order 0, 1, 0, 2, 1, 0 revisits each file after a different one, so a date carried over
    // from the previous response would not match.
    for (const int i : {0, 1, 0, 2, 1, 0}) {
        RawClient client(server_.port());
        client.send(std::string("GET ") + files[i].name + " HTTP/1.1\r\n\r\n");
        const auto r = client.readResponse();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header("last-modified"), files[i].text) << files[i].name;
        const std::string date = r->header("date").value_or("");
        EXPECT_NE(date.find(year), std::string::npos) << date;
    }
}

// curl acts as a second client here: "-r 0-0" gives one byte, two ranges give a 206 multipart
// answer, and "-r -4" is a suffix range for the last four bytes.
TEST_F(HTTPRangeWireTest, CurlReadsRanges) {
    const auto one = hvtest::runCommand("curl -s -r 0-0 " + server_.url("/ten.txt"));
    EXPECT_EQ(one.output, "0");
    const auto headers = hvtest::runCommand("curl -s -D - -o /dev/null -r 3-4,6-6 " + server_.url("/ten.txt"));
    EXPECT_NE(headers.output.find("HTTP/1.1 206 Partial Content"), std::string::npos);
    EXPECT_NE(headers.output.find("multipart/byteranges"), std::string::npos);
    const auto tail = hvtest::runCommand("curl -s -r -4 " + server_.url("/ten.txt"));
    EXPECT_EQ(tail.output, "6789");
}

// Files larger than one piece, whole and in ranges across piece boundaries.
TEST(HTTPLargeBodyTest, StreamsLargeFilesWholeAndInRanges) {
    hvtest::TestServer server;
    // 3 * 524288 + 12345 = 1,585,209 bytes, so the size is not a multiple of 524288.
    const std::size_t size = 3 * 524288 + 12345;
    const std::string content = hvtest::patternBytes(size);
    hvtest::writeFile(server.root() + "/big.bin", content);
    const std::string out = server.outside() + "/out.bin";
    const auto whole = hvtest::runCommand("curl -s -o " + out + " -w '%{http_code}' " + server.url("/big.bin"));
    EXPECT_EQ(whole.output, "200");
    // The contents are compared with == inside EXPECT_TRUE so that a mismatch does not print
    // megabytes.
    EXPECT_TRUE(hvtest::readFile(out) == content);

    RawClient client(server.port());
    // This range is 576,001 bytes long and crosses offsets 524288 and 1048576.
    client.send("GET /big.bin HTTP/1.1\r\nRange: bytes=524000-1100000\r\n\r\n");
    auto range = client.readResponse();
    ASSERT_TRUE(range);
    EXPECT_EQ(range->status, 206);
    EXPECT_TRUE(range->body == content.substr(524000, 1100000 - 524000 + 1));

    // The second range is 900,001 bytes. find only checks that each part's bytes appear
    // contiguously somewhere in the body, not how the parts are framed.
    client.send("GET /big.bin HTTP/1.1\r\nRange: bytes=10-20,600000-1500000\r\n\r\n");
    auto multi = client.readResponse();
    ASSERT_TRUE(multi);
    EXPECT_EQ(multi->status, 206);
    EXPECT_NE(multi->body.find(content.substr(10, 11)), std::string::npos);
    EXPECT_NE(multi->body.find(content.substr(600000, 900001)), std::string::npos);
}

// A file that shrinks after its header went out: the client gets what was queued
// and then the connection closes (it must not wait for bytes that never come).
TEST(HTTPLargeBodyTest, ShrinkingFileAbortsTheResponse) {
    hvtest::TestServer server;
    // 64 << 20 is 67,108,864 bytes, cut to 1 MiB once the header has arrived.
    const std::size_t size = 64u << 20;
    const std::string path = server.root() + "/shrinks.bin";
    hvtest::writeFile(path, std::string(size, 'x'));
    RawClient client(server.port());
    client.send("GET /shrinks.bin HTTP/1.1\r\n\r\n");
    // The header and a first piece arrive; the client then stops reading while the file shrinks.
    const std::string first = client.receiveSome();
    // The header has already promised the full size, so closing the connection is the only way
    // left to end the body early.
    ASSERT_NE(first.find("Content-Length: " + std::to_string(size)), std::string::npos);
    std::filesystem::resize_file(path, 1u << 20);
    std::string rest;
    // Waits at most 20 seconds for the close. A server that waited for the missing bytes would
    // leave this call waiting until its bound runs out.
    EXPECT_TRUE(client.readUntilClosed(rest, std::chrono::seconds(20)));
    // Fewer bytes than the promised size, header included, shows the body was cut short.
    EXPECT_LT(first.size() + rest.size(), size);
    // The server must also drop the connection from its own count, not just stop sending.
    EXPECT_TRUE(hvtest::waitUntil([&] { return server.server().numberOfHTTPConnections() == 0; }));
}

}  // namespace

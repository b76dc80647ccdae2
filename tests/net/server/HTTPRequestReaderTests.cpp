// Reading requests off a buffer: the header limits, the body rules, chunked
// bodies, and the same request split at every byte boundary.
#include "net/server/HTTPRequestReader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using hv::HTTPRequestReader;
using Kind = HTTPRequestReader::Step::Kind;

// Supports GET, HEAD and POST; POST and PUT carry bodies; records the body.
class RecordingPolicy : public hv::HTTPRequestPolicy {
public:
    // Decides from the method alone whether a body must follow: POST and PUT expect one, and any
    // other method may not carry one.
    bool expectsRequestBodyFromMethod(const std::string& method, const std::string&) override {
        return method == "POST" || method == "PUT";
    }
    // PUT expects a body but is not supported, which lets tests see a body-carrying method refused
    // with 405.
    bool supportsMethod(const std::string& method, const std::string&) override {
        return method == "GET" || method == "HEAD" || method == "POST";
    }
    // Records the announced Content-Length; chunked bodies announce nullopt, as the body test's
    // table requires.
    void prepareForBodyWithSize(std::optional<std::uint64_t> size) override { announced = size; }
    // Appends each piece as delivered, so the recorded body is the concatenation however the
    // pieces were split.
    void processBodyData(std::string_view data) override { body.append(data); }
    void finishBody() override { finished = true; }
    std::optional<std::uint64_t> announced;
    std::string body;
    bool finished = false;
};

// Holds what next() returned: the step kind, and for Fail the status and reason to answer with.
struct Outcome {
    Kind kind;
    int status = 0;
    std::string reason;
};

// Builds a fresh reader over the policy, feeds all the data in one consume(), and reports next()'s
// answer. The reader lives in a thread_local, so the pointer handed out through keep stays valid
// after the call, until the next readAll replaces it.
Outcome readAll(RecordingPolicy& policy, const std::string& data, HTTPRequestReader** keep = nullptr) {
    static thread_local std::unique_ptr<HTTPRequestReader> reader;
    reader = std::make_unique<HTTPRequestReader>(policy);
    reader->consume(data);
    if (keep) *keep = reader.get();
    // next() is called once per field, which relies on next() giving the same step when called
    // again without new input.
    return {reader->next().kind, reader->next().status, reader->next().reason};
}

// Chunk sizes are bare lowercase hex, so 300000 becomes "493e0".
std::string hexText(std::size_t n) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%zx", n);
    return buffer;
}

std::string headerLines(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "X-H" + std::to_string(i) + ": v\r\n";
    return out;
}

// A GET whose header, empty line included, is exactly total bytes, in lines as long as allowed.
std::string headerOfSize(std::size_t total) {
    std::string out = "GET / HTTP/1.1\r\n";
    // fill is what lies between the request line and the final CRLF. For 32768 it is 32768 - 16 -
    // 2 = 32750, which becomes three lines of 8190 bytes and one of 8180.
    std::size_t fill = total - out.size() - 2;
    while (fill > 0) {
        std::size_t line = std::min<std::size_t>(fill, 8190);
        // A line "X: " with a one-byte value and CRLF is 6 bytes, so a remainder under 6 could not
        // form a line. Shortening this line by 6 leaves the last one at least 6 bytes.
        if (fill - line > 0 && fill - line < 6) line -= 6;  // leave room for a last line
        out += "X: " + std::string(line - 5, 'a') + "\r\n";
        fill -= line;
    }
    return out + "\r\n";
}

// Each line is 4 + 8000 + 2 = 8006 bytes, within the line limit. Five of them plus the request
// line and the end total 40048 bytes, over the 32768 the header may take.
std::string longLines(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "L" + std::to_string(i) + ": " + std::string(8000, 'v') + "\r\n";
    return out;
}

// Each case is a whole request fed in one piece. Close means the reader gives up without an
// answer: on a header line over 8190 bytes, 100 fields, over 32768 header bytes, or an overlong
// chunk-size line.
TEST(HTTPRequestReaderTest, DecidesEachRequest) {
    // 8190 - 5 = 8185 value bytes; with "X: " and CRLF the line is 3 + 8185 + 2 = 8190 bytes, and
    // one more byte closes the connection.
    const std::string longValue(8190 - 5, 'a');  // "X: " + value + CRLF == 8190 bytes
    struct Case {
        const char* name;
        std::string data;
        Kind kind;
        int status;
        const char* reason;
    };
    // The method is checked before the body, so PUT with any length or chunked gets 405 without
    // reading a byte. GET may send Content-Length: 0 but not 5. Negative, overflowing or
    // disagreeing lengths all count as unparsable. "Chunked" matches regardless of case, and chunk
    // extensions and trailer fields are accepted.
    const Case cases[] = {
        {"plain GET", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", Kind::Complete, 0, ""},
        {"leading empty line", "\r\nGET / HTTP/1.1\r\n\r\n", Kind::Complete, 0, ""},
        {"unknown version text is read, answered later", "GET / HTTP/3.7\r\n\r\n", Kind::Complete, 0, ""},
        {"unknown method", "BREW / HTTP/1.1\r\n\r\n", Kind::Fail, 405, ""},
        {"POST is read then refused when unsupported", "PUT / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", Kind::Fail, 405,
         ""},
        {"garbage request line", "GARBAGE\r\n", Kind::Fail, 400, "Malformed request"},
        {"version not HTTP", "GET / FTP/1.1\r\n", Kind::Fail, 400, "Malformed request"},
        {"space in target", "GET /a b HTTP/1.1\r\n", Kind::Fail, 400, "Malformed request"},
        {"control byte in target", std::string("GET /a\x01 HTTP/1.1\r\n"), Kind::Fail, 400, "Malformed request"},
        {"malformed field", "GET / HTTP/1.1\r\nno colon here\r\n\r\n", Kind::Fail, 400, "Malformed request"},
        {"GET with body length", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", Kind::Fail, 400,
         "Method not expecting request body had non-zero Content-Length"},
        {"GET with zero length", "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", Kind::Complete, 0, ""},
        {"GET with bad length", "GET / HTTP/1.1\r\nContent-Length: five\r\n\r\n", Kind::Fail, 400,
         "Unable to parse Content-Length header into a valid number"},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", Kind::Fail, 400,
         "Unable to parse Content-Length header into a valid number"},
        {"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", Kind::Fail, 400,
         "Unable to parse Content-Length header into a valid number"},
        {"overflowing length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", Kind::Fail, 400,
         "Unable to parse Content-Length header into a valid number"},
        {"length and chunked", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", Kind::Fail,
         400, "Malformed request"},
        {"GET with chunked body", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", Kind::Fail, 400,
         "Method not expecting request body had a Transfer-Encoding"},
        {"POST without length", "POST / HTTP/1.1\r\n\r\n", Kind::Fail, 400,
         "Method expects request body, but had no specified Content-Length"},
        {"POST with body", "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", Kind::Complete, 0, ""},
        {"chunked POST", "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n3;ext=1\r\nabc\r\n0\r\nX: y\r\n\r\n",
         Kind::Complete, 0, ""},
        {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", Kind::Fail, 400,
         "Method expects chunk size, but received something else"},
        {"chunk without trailer", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY", Kind::Fail, 400,
         "Method expects chunk trailer, but is missing"},
        {"chunk size line too long", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(200, '0'),
         Kind::Close, 0, ""},
        {"longest header line", "GET / HTTP/1.1\r\nX: " + longValue + "\r\n\r\n", Kind::Complete, 0, ""},
        {"header line too long", "GET / HTTP/1.1\r\nX: " + longValue + "a\r\n\r\n", Kind::Close, 0, ""},
        {"99 fields", "GET / HTTP/1.1\r\n" + headerLines(99) + "\r\n", Kind::Complete, 0, ""},
        {"100 fields", "GET / HTTP/1.1\r\n" + headerLines(100) + "\r\n", Kind::Close, 0, ""},
        {"header of 32 KiB", headerOfSize(32768), Kind::Complete, 0, ""},
        {"header one byte longer", headerOfSize(32769), Kind::Close, 0, ""},
        {"five long lines", "GET / HTTP/1.1\r\n" + longLines(5) + "\r\n", Kind::Close, 0, ""},
        {"huge body on a refused method", "PUT / HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", Kind::Fail, 405, ""},
        {"huge chunked body on a refused method", "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", Kind::Fail,
         405, ""},
    };
    for (const auto& c : cases) {
        RecordingPolicy policy;
        const auto outcome = readAll(policy, c.data);
        EXPECT_EQ(outcome.kind, c.kind) << c.name;
        EXPECT_EQ(outcome.status, c.status) << c.name;
        // The reason text is compared only for 400 failures; the 405 cases are checked by status
        // alone.
        if (c.kind == Kind::Fail && c.status == 400) {
            EXPECT_EQ(outcome.reason, c.reason) << c.name;
        }
    }
}

TEST(HTTPRequestReaderTest, ReadsBodiesPlainAndChunked) {
    // 300000 = 2 × 131072 + 37856, so the body arrives as three pieces, the last one partial.
    const std::string big(300000, 'b');  // several 128 KiB pieces
    struct Case {
        std::string data;
        std::string body;
        std::optional<std::uint64_t> announced;
    };
    // In the second case, "10" is hex for 16 bytes, "0123456789abcdef". No chunked body announces
    // a size, so announced stays nullopt.
    const Case cases[] = {
        {"POST /u HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, big, big.size()},
        {"POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n",
         "abc0123456789abcdef", std::nullopt},
        {"POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + hexText(big.size()) + "\r\n" + big +
             "\r\n0\r\n\r\n",
         big, std::nullopt},
    };
    for (const auto& c : cases) {
        RecordingPolicy policy;
        HTTPRequestReader* reader = nullptr;
        EXPECT_EQ(readAll(policy, c.data, &reader).kind, Kind::Complete);
        EXPECT_EQ(policy.body, c.body);
        EXPECT_EQ(policy.announced, c.announced);
        EXPECT_TRUE(policy.finished);
        // The reader is still alive here because readAll keeps it in its thread_local until the
        // next call.
        EXPECT_EQ(reader->request().url(), "/u");
    }
}

// Any split of the bytes, as a network may deliver them, reads the same request.
TEST(HTTPRequestReaderTest, SameRequestAtEveryByteBoundary) {
    // The GET carries a percent escape, a query and several fields. The POST mixes a chunk
    // extension ";x" with a trailer field, so the splits fall inside every kind of part.
    const std::string requests[] = {
        "GET /a%20b?q=1 HTTP/1.1\r\nHost: h\r\nRange: bytes=0-1\r\nConnection: close\r\n\r\n",
        "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwxyz\r\n2;x\r\n12\r\n0\r\nT: 1\r\n\r\n",
    };
    for (const auto& data : requests) {
        // split runs from 0, with nothing in the first part, to size, with everything in it, so
        // both ends are tried along with every cut between.
        for (std::size_t split = 0; split <= data.size(); ++split) {
            RecordingPolicy policy;
            HTTPRequestReader reader(policy);
            std::string buffer = data.substr(0, split);
            // consume returns how many bytes it used, and only those are erased. The unused tail
            // stays in the buffer and is offered again with the rest, as a connection's read
            // buffer would be.
            buffer.erase(0, reader.consume(buffer));
            // After a partial feed the reader may still be waiting, but it must not have failed.
            ASSERT_NE(reader.next().kind, Kind::Fail) << split;
            buffer += data.substr(split);
            buffer.erase(0, reader.consume(buffer));
            ASSERT_EQ(reader.next().kind, Kind::Complete) << split;
            // Every byte must be used by the end, with nothing left over as the start of another
            // request.
            EXPECT_TRUE(buffer.empty()) << split;
            if (reader.request().method() == "GET") {
                // url() is the raw target, with the percent escape and the query kept.
                EXPECT_EQ(reader.request().url(), "/a%20b?q=1");
                EXPECT_EQ(reader.request().headerField("range"), "bytes=0-1");
                EXPECT_EQ(reader.request().version(), "HTTP/1.1");
            } else {
                // The body is "wxyz" from the 4-byte chunk followed by "12" from the 2-byte chunk.
                EXPECT_EQ(policy.body, "wxyz12") << split;
            }
        }
    }
}

}  // namespace

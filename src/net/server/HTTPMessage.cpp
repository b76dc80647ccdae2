/*
 * Received bytes collect in raw_ one line at a time until they end in an empty line. The first
 * line is checked on its own as soon as it arrives. The whole header then goes to a Beast parser,
 * whose callbacks write the method, target, version and each field back into the message. Bytes
 * after that go straight to body_. Each field is a record of offsets into fieldText_, where every
 * name is followed directly by its value. The reset methods keep any buffer of 2048 bytes capacity
 * or less, so a reused message allocates little.
 */
#include "net/server/HTTPMessage.h"

#include "net/server/HTTPText.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

namespace hv {

namespace http = boost::beast::http;

namespace {

// Buffers up to this size stay with a message reused for the next request.
constexpr std::size_t kKeptBufferBytes = 2048;

// Swapping with an empty string releases a buffer that grew past 2048 bytes; clear() alone would
// keep that capacity for every later request on the connection.
void clearKeepingSmall(std::string& s) {
    if (s.capacity() > kKeptBufferBytes) {
        std::string().swap(s);
    } else {
        s.clear();
    }
}

// Accepts visible ASCII other than the separators of HTTP's token grammar; a control byte, space,
// DEL or any byte of 128 and up ends the token.
bool isTokenChar(unsigned char c) {
    if (c <= 32 || c >= 127) return false;
    switch (c) {
        case '(':
        case ')':
        case '<':
        case '>':
        case '@':
        case ',':
        case ';':
        case ':':
        case '\\':
        case '"':
        case '/':
        case '[':
        case ']':
        case '?':
        case '=':
        case '{':
        case '}':
            return false;
        default:
            return true;
    }
}

// The request line alone, checked as soon as it arrives so that garbage is answered
// without waiting for the rest of a header: method SP target SP HTTP/d.d CRLF.
bool isValidRequestLine(std::string_view line) {
    if (line.size() < 2 || line.substr(line.size() - 2) != "\r\n") return false;
    line.remove_suffix(2);
    std::size_t i = 0;
    while (i < line.size() && isTokenChar(static_cast<unsigned char>(line[i]))) ++i;
    // The method must be non-empty and followed by a space; for GET /a HTTP/1.1 the loop stops at
    // i == 3, on that space.
    if (i == 0 || i >= line.size() || line[i] != ' ') return false;
    const std::size_t targetStart = ++i;
    while (i < line.size() && static_cast<unsigned char>(line[i]) > 32 && line[i] != 127) ++i;
    // The target is any non-empty run of visible bytes, bytes of 128 and up included, and a second
    // space must follow it; everything after that space is the version.
    if (i == targetStart || i >= line.size() || line[i] != ' ') return false;
    const std::string_view version = line.substr(i + 1);
    // Only the shape HTTP/d.d is checked, so HTTP/2.0 passes and is left to parseHeader, while
    // HTTP/2 or HTTP/1.10 is refused.
    return version.size() == 8 && version.substr(0, 5) == "HTTP/" &&
           std::isdigit(static_cast<unsigned char>(version[5])) && version[6] == '.' &&
           std::isdigit(static_cast<unsigned char>(version[7]));
}

}  // namespace

// Beast's request parser, reporting into the message itself.
class HTTPMessage::Parser : public http::basic_parser<true> {
public:
    explicit Parser(HTTPMessage& message) : message_(message) {}

private:
    // Any version other than 10 is recorded as HTTP/1.1; parseHeader afterwards puts back a
    // version it had to substitute.
    void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                         boost::beast::error_code&) override {
        message_.method_.assign(method.data(), method.size());
        message_.url_.assign(target.data(), target.size());
        message_.version_ = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    }
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
    void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                       boost::beast::error_code&) override {
        message_.addField({name.data(), name.size()}, {value.data(), value.size()});
    }
    void on_header_impl(boost::beast::error_code&) override {}
    void on_body_init_impl(boost::optional<std::uint64_t> const&, boost::beast::error_code&) override {}
    // Body callbacks only consume; body bytes reach body_ through appendData, never through this
    // parser.
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) override {
        return body.size();
    }
    void on_finish_impl(boost::beast::error_code&) override {}

    HTTPMessage& message_;
};

HTTPMessage HTTPMessage::emptyRequest() { return HTTPMessage(); }

// Returns to the state of emptyRequest, except that buffers of 2048 bytes capacity or less keep
// their memory.
void HTTPMessage::resetRequest() {
    isRequest_ = true;
    headerComplete_ = false;
    error_ = ParseError::None;
    clearKeepingSmall(raw_);
    method_.clear();
    url_.clear();
    version_.clear();
    status_ = 0;
    description_.clear();
    clearKeepingSmall(fieldText_);
    fields_.clear();
    clearKeepingSmall(body_);
}

// headerComplete_ is set, so appendData treats any bytes as body; raw_, method_ and url_ are left
// as they were.
void HTTPMessage::resetResponse(int statusCode) {
    isRequest_ = false;
    headerComplete_ = true;
    error_ = ParseError::None;
    status_ = statusCode;
    const auto reason = http::obsolete_reason(static_cast<http::status>(statusCode));
    description_.assign(reason.data(), reason.size());
    version_ = "HTTP/1.1";
    clearKeepingSmall(fieldText_);
    fields_.clear();
    clearKeepingSmall(body_);
}

HTTPMessage HTTPMessage::request(std::string method, std::string url, std::string version) {
    HTTPMessage m;
    m.method_ = std::move(method);
    m.url_ = std::move(url);
    m.version_ = std::move(version);
    m.headerComplete_ = true;
    return m;
}

HTTPMessage HTTPMessage::response(int statusCode, std::string description, std::string version) {
    HTTPMessage m;
    m.isRequest_ = false;
    m.status_ = statusCode;
    if (description.empty()) {
        const auto reason = http::obsolete_reason(static_cast<http::status>(statusCode));
        description.assign(reason.data(), reason.size());
    }
    m.description_ = std::move(description);
    m.version_ = std::move(version);
    m.headerComplete_ = true;
    // Room for the fields a response usually gets, in one step each.
    m.fields_.reserve(8);
    m.fieldText_.reserve(160);
    return m;
}

bool HTTPMessage::appendData(std::string_view data) {
    // An error sticks: every later call returns false until resetRequest clears it.
    if (error_ != ParseError::None) return false;
    // Once the header is complete, every byte is body, with no size check here.
    if (headerComplete_) {
        body_.append(data);
        return true;
    }
    // Empty lines before the request line are tolerated.
    if (raw_.empty() && data == "\r\n") return true;
    // first marks the chunk that carries the request line, which is checked before more is
    // buffered.
    const bool first = raw_.empty();
    // The limit covers the whole header, including the request line and the final empty line, so a
    // well-formed 33000-byte header is refused.
    if (raw_.size() + data.size() > kMaxHeaderBytes) {
        error_ = ParseError::TooLarge;
        return false;
    }
    // Room for a usual header at once; beyond it grow to exactly what is held: many
    // clients may each send a header of up to 32 KiB, and the usual doubling would
    // have each of them hold nearly twice that.
    if (raw_.capacity() < raw_.size() + data.size()) {
        std::string grown;
        // With 60 bytes needed the reserve is 1024; at 1100 bytes it is exactly 1100, and each
        // later line grows it to exactly the new total.
        grown.reserve(
            std::max(raw_.size() + data.size(), std::min<std::size_t>(kKeptBufferBytes / 2, kMaxHeaderBytes)));
        grown.append(raw_);
        raw_.swap(grown);
    }
    raw_.append(data);
    // If the chunk holds no CRLF, find gives npos, and npos + 2 wraps to 1, so only one byte is
    // checked and the check fails.
    if (first && !isValidRequestLine(std::string_view(raw_).substr(0, raw_.find("\r\n") + 2))) {
        error_ = ParseError::Malformed;
        return false;
    }
    // Parsing waits until the buffer ends in CRLF CRLF; with data arriving as whole lines, that is
    // the empty line that ends the header.
    if (raw_.size() >= 4 && raw_.compare(raw_.size() - 4, 4, "\r\n\r\n") == 0) return parseHeader();
    return true;
}

bool HTTPMessage::parseHeader() {
    Parser parser(*this);
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    // Body sizes are the connection's business: a method it refuses is refused
    // whatever length it announces.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(false);
    // The parser knows only 1.0 and 1.1; other versions are answered (505) by the
    // connection, so they are parsed as 1.1 and reported as received.
    const std::size_t lineEnd = raw_.find("\r\n");
    // The request line was checked to end in an eight-character version, so the eight bytes before
    // its CRLF are that version; GET / HTTP/2.0 gives HTTP/2.0.
    const std::string_view receivedVersion = std::string_view(raw_).substr(lineEnd - 8, 8);
    const bool otherVersion = receivedVersion != "HTTP/1.1" && receivedVersion != "HTTP/1.0";
    std::string substitute;
    std::string_view bytes = raw_;
    // The copy is what gets parsed, so raw_ keeps the bytes exactly as received for logs.
    if (otherVersion) {
        substitute = raw_;
        substitute.replace(lineEnd - 8, 8, "HTTP/1.1");
        bytes = substitute;
    }
    // The parser callbacks append fields, so the list starts empty.
    fieldText_.clear();
    fields_.clear();
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    // Only the two specific Beast errors are told apart; any other failure before the header ends
    // counts as malformed.
    if (!parser.is_header_done()) {
        if (ec == http::error::bad_content_length) {
            error_ = ParseError::BadContentLength;
        } else if (ec == http::error::header_limit) {
            error_ = ParseError::TooLarge;
        } else {
            error_ = ParseError::Malformed;
        }
        return false;
    }
    // The parser saw HTTP/1.1 from the substitute, so the received version, such as HTTP/2.0,
    // replaces it here.
    if (otherVersion) version_.assign(receivedVersion);
    headerComplete_ = true;
    // The fields hold the header now; keep only what a log line quotes.
    raw_.resize(std::min(raw_.size(), kLoggedHeaderBytes));
    // Memory is returned only above 2048 bytes of capacity; a smaller buffer keeps its memory for
    // reuse.
    if (raw_.capacity() > kKeptBufferBytes) raw_.shrink_to_fit();
    return true;
}

void HTTPMessage::addField(std::string_view name, std::string_view value) {
    Field f;
    // Offsets rather than pointers stay valid when fieldText_ reallocates; adding Host then
    // example.com gives the name offset 0, length 4, and the value offset 4, length 11.
    f.name = static_cast<std::uint32_t>(fieldText_.size());
    f.nameLength = static_cast<std::uint32_t>(name.size());
    f.value = f.name + f.nameLength;
    f.valueLength = static_cast<std::uint32_t>(value.size());
    fieldText_.append(name).append(value);
    fields_.push_back(f);
}

std::vector<std::pair<std::string, std::string>> HTTPMessage::allHeaderFields() const {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(fields_.size());
    for (const auto& f : fields_) out.emplace_back(std::string(nameOf(f)), std::string(valueOf(f)));
    return out;
}

std::optional<std::string_view> HTTPMessage::headerValue(std::string_view name) const {
    for (const auto& f : fields_) {
        // The search is linear in field order, so the first of repeated fields wins.
        if (httptext::iequals(nameOf(f), name)) return valueOf(f);
    }
    return std::nullopt;
}

std::optional<std::string> HTTPMessage::headerField(std::string_view name) const {
    const auto value = headerValue(name);
    if (!value) return std::nullopt;
    return std::string(*value);
}

void HTTPMessage::setHeaderField(std::string_view name, std::string_view value) {
    const auto before = fields_.size();
    // Every field with this name, in any letter case, is removed, so repeated fields collapse into
    // the single one added below.
    std::erase_if(fields_, [&](const Field& f) { return httptext::iequals(nameOf(f), name); });
    if (fields_.size() != before) {
        // Repack, so a field set again and again does not grow the text.
        std::string text;
        text.reserve(fieldText_.size());
        for (auto& f : fields_) {
            // n and v point into the old text, which stays intact until the swap; lengths carry
            // over and only offsets change.
            const std::string_view n = nameOf(f), v = valueOf(f);
            f.name = static_cast<std::uint32_t>(text.size());
            f.value = f.name + f.nameLength;
            text.append(n).append(v);
        }
        fieldText_.swap(text);
    }
    addField(name, value);
}

void HTTPMessage::appendMessageData(std::string& out) const {
    if (isRequest_) {
        out.append(method_).append(" ").append(url_).append(" ").append(version_).append("\r\n");
    } else {
        char code[16];
        // Sixteen characters hold any int in decimal, sign included.
        const auto end = std::to_chars(code, code + sizeof code, status_).ptr;
        out.append(version_).append(" ").append(code, end).append(" ").append(description_).append("\r\n");
    }
    // Fields go out in stored order, one name: value line each; no Content-Length is added here.
    for (const auto& f : fields_) out.append(nameOf(f)).append(": ").append(valueOf(f)).append("\r\n");
    out.append("\r\n");
    out.append(body_);
}

std::string HTTPMessage::messageData() const {
    std::string out;
    // The extra 256 bytes leave room for a short start line and a few fields, so small messages
    // need no further growth.
    out.reserve(256 + body_.size());
    appendMessageData(out);
    return out;
}

}  // namespace hv

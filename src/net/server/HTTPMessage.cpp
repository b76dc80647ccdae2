#include "HTTPMessage.h"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace hv {

namespace http = boost::beast::http;

namespace {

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
    if (i == 0 || i >= line.size() || line[i] != ' ') return false;
    const std::size_t targetStart = ++i;
    while (i < line.size() && static_cast<unsigned char>(line[i]) > 32 && line[i] != 127) ++i;
    if (i == targetStart || i >= line.size() || line[i] != ' ') return false;
    const std::string_view version = line.substr(i + 1);
    return version.size() == 8 && version.substr(0, 5) == "HTTP/" &&
           std::isdigit(static_cast<unsigned char>(version[5])) && version[6] == '.' &&
           std::isdigit(static_cast<unsigned char>(version[7]));
}

}  // namespace

HTTPMessage HTTPMessage::emptyRequest() { return HTTPMessage(); }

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
    return m;
}

bool HTTPMessage::appendData(std::string_view data) {
    if (error_ != ParseError::None) return false;
    if (headerComplete_) {
        body_.append(data);
        return true;
    }
    // Empty lines before the request line are tolerated.
    if (raw_.empty() && data == "\r\n") return true;
    const bool first = raw_.empty();
    if (raw_.size() + data.size() > kMaxHeaderBytes) {
        error_ = ParseError::TooLarge;
        return false;
    }
    // Grow to exactly what is held: many clients may each send a header of up to
    // 32 KiB, and the usual doubling would have each of them hold nearly twice that.
    if (raw_.capacity() < raw_.size() + data.size()) {
        std::string grown;
        grown.reserve(raw_.size() + data.size());
        grown.append(raw_);
        raw_.swap(grown);
    }
    raw_.append(data);
    if (first && !isValidRequestLine(raw_.substr(0, raw_.find("\r\n") + 2))) {
        error_ = ParseError::Malformed;
        return false;
    }
    if (raw_.size() >= 4 && raw_.compare(raw_.size() - 4, 4, "\r\n\r\n") == 0) return parseHeader();
    return true;
}

bool HTTPMessage::parseHeader() {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    // Body sizes are the connection's business: a method it refuses is refused
    // whatever length it announces.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.eager(false);
    // The parser knows only 1.0 and 1.1; other versions are answered (505) by the
    // connection, so they are parsed as 1.1 and reported as received.
    const std::size_t lineEnd = raw_.find("\r\n");
    const std::string receivedVersion = raw_.substr(lineEnd - 8, 8);
    const bool otherVersion = receivedVersion != "HTTP/1.1" && receivedVersion != "HTTP/1.0";
    std::string substitute;
    std::string_view bytes = raw_;
    if (otherVersion) {
        substitute = raw_;
        substitute.replace(lineEnd - 8, 8, "HTTP/1.1");
        bytes = substitute;
    }
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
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
    auto& header = parser.get();
    const auto method = header.method_string();
    method_.assign(method.data(), method.size());
    const auto target = header.target();
    url_.assign(target.data(), target.size());
    version_ = otherVersion ? receivedVersion : fmt::format("HTTP/{}.{}", header.version() / 10, header.version() % 10);
    fields_ = std::move(header.base());
    headerComplete_ = true;
    // The fields hold the header now; keep only what a log line quotes.
    raw_.resize(std::min(raw_.size(), kLoggedHeaderBytes));
    raw_.shrink_to_fit();
    return true;
}

std::vector<std::pair<std::string, std::string>> HTTPMessage::allHeaderFields() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& field : fields_) {
        out.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return out;
}

std::optional<std::string> HTTPMessage::headerField(std::string_view name) const {
    const auto it = fields_.find(boost::beast::string_view(name.data(), name.size()));
    if (it == fields_.end()) return std::nullopt;
    return std::string(it->value());
}

void HTTPMessage::setHeaderField(std::string_view name, std::string_view value) {
    fields_.set(boost::beast::string_view(name.data(), name.size()),
                boost::beast::string_view(value.data(), value.size()));
}

std::string HTTPMessage::messageData() const {
    std::string out;
    out.reserve(256 + body_.size());
    if (isRequest_) {
        out.append(method_).append(" ").append(url_).append(" ").append(version_).append("\r\n");
    } else {
        out.append(version_).append(fmt::format(" {} ", status_)).append(description_).append("\r\n");
    }
    for (const auto& field : fields_) {
        const auto name = field.name_string();
        const auto value = field.value();
        out.append(name.data(), name.size()).append(": ").append(value.data(), value.size()).append("\r\n");
    }
    out.append("\r\n");
    out.append(body_);
    return out;
}

}  // namespace hv

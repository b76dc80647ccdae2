#pragma once
// The head of one HTTP response as the client reads it: status line and header
// fields, with the values the request acts on already taken out. Pure: the bytes
// in, the head (or why there is none) out.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hv {

struct HTTPResponseHead {
    /// Header lines beyond this many are ignored (curl also limits their size).
    static constexpr std::size_t kMaxHeaderLines = 1000;

    std::string statusLine;  // without the line end
    int statusCode = 0;
    /// Every field by lower-case name, in arrival order; folded lines joined by one space.
    std::multimap<std::string, std::string> headers;
    long long contentLength = -1;  // -1 when absent or not a number
    /// The first byte of a "Content-Range: bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
    std::optional<std::uint64_t> contentRangeFirst;
    std::vector<std::string> wwwAuthenticate;    // each "WWW-Authenticate" value
    std::vector<std::string> proxyAuthenticate;  // each "Proxy-Authenticate" value
    std::string location;                        // as sent: relative or absolute
    bool gzipEncoded = false;                    // "Content-Encoding" names gzip
    std::string etag;
    /// The "Keep-Alive" parameters "max=" and "timeout=".
    std::optional<long long> keepAliveMax;
    std::optional<long long> keepAliveTimeout;

    /// The first value of a field by lower-case name; empty when absent.
    std::string field(const std::string& lowerName) const;
    bool isInterim() const { return statusCode >= 100 && statusCode < 200; }

    /// Reads one head: the status line, the header lines and the empty line that ends
    /// it (CRLF or bare LF), as curl hands them over one by one and joined here. None,
    /// with the reason in *error, when the status line is not "HTTP/x.y NNN ...".
    static std::optional<HTTPResponseHead> parse(std::string_view bytes, std::string* error = nullptr);
    /// One "Name: value" line: the lower-case name and the value without surrounding
    /// spaces. None for a line without a colon, or one that continues the line before.
    static std::optional<std::pair<std::string, std::string>> parseField(std::string_view line);
};

}  // namespace hv

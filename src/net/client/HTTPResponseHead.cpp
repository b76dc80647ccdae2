/*
 * Parses an HTTP response head, meaning the status line and the header fields up to the first
 * blank line, into an HTTPResponseHead. Field names are lowercased in a multimap, and a few fields
 * are decoded into typed members. parse splits on LF, drops CRs, joins folded continuation lines
 * onto the field before them, and ignores header lines past kMaxHeaderLines. The helpers accept
 * only well-formed numbers and ranges, and a malformed value leaves its member unset rather than
 * failing the parse. Only a bad status line fails, with a reason written to error when given.
 */
#include "net/client/HTTPResponseHead.h"

#include "core/HVText.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace hv {
namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // All-whitespace text gives an empty view.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// A line without its line end, and with a CR inside it (which no sender may put
// there) read as a space: a field value never carries a line break on.
std::string withoutBareCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string text(line);
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
}

// A run of digits from the start of text, whole, as a non-negative number.
template <typename Number>
std::optional<Number> number(std::string_view text, std::size_t* used = nullptr) {
    Number value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars takes only the leading digits, and used reports how many: "200 OK" gives 200 with
    // used 3. An empty text, a minus sign or an overflowing value gives nullopt.
    if (text.empty() || text.front() == '-' || ec != std::errc()) return std::nullopt;
    if (used) *used = static_cast<std::size_t>(end - text.data());
    return value;
}

// "bytes FIRST-LAST/TOTAL": the first byte, when the rest is well formed too.
std::optional<std::uint64_t> rangeFirst(std::string_view value) {
    const std::string text = HVText::asciiLowercased(value);
    std::string_view rest = text;
    if (rest.rfind("bytes", 0) != 0) return std::nullopt;
    // The prefix is matched case-insensitively, so "Bytes" passes too.
    rest = trimmed(rest.substr(5));
    std::size_t used = 0;
    const auto first = number<std::uint64_t>(rest, &used);
    if (!first || used >= rest.size() || rest[used] != '-') return std::nullopt;
    rest.remove_prefix(used + 1);
    const auto last = number<std::uint64_t>(rest, &used);
    // Example: "bytes 100-199/1000" gives 100, while "bytes 200-100/1000" fails because the last
    // byte comes before the first.
    if (!last || *last < *first || used >= rest.size() || rest[used] != '/') return std::nullopt;
    rest.remove_prefix(used + 1);
    // The total must be "*" or digits to the very end. It is not compared with the last byte.
    if (rest != "*" && (!number<std::uint64_t>(rest, &used) || used != rest.size())) return std::nullopt;
    return first;
}

// "name=NUMBER" among the comma-separated parameters of a "Keep-Alive" value.
std::optional<long long> keepAliveParameter(std::string_view value, std::string_view name) {
    const std::string text = HVText::asciiLowercased(value);
    // The first occurrence anywhere is used, so "timeout=5, max=100" gives 100 for "max=". Digits
    // must follow the name directly.
    const auto at = text.find(name);
    if (at == std::string::npos) return std::nullopt;
    return number<long long>(std::string_view(text).substr(at + name.size()));
}

}  // namespace

std::string HTTPResponseHead::field(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    // When a name repeats, one of its values is returned. An absent field reads as an empty
    // string, just like an empty value.
    return it == headers.end() ? std::string() : it->second;
}

std::optional<std::pair<std::string, std::string>> HTTPResponseHead::parseField(std::string_view line) {
    const auto colon = line.find(':');
    // An empty line, a folded continuation line or a line without a colon is not a field.
    if (line.empty() || line.front() == ' ' || line.front() == '\t' || colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string text = withoutBareCR(line);
    const std::string_view clean = text;
    return std::make_pair(HVText::asciiLowercased(trimmed(clean.substr(0, colon))),
                          std::string(trimmed(clean.substr(colon + 1))));
}

std::optional<HTTPResponseHead> HTTPResponseHead::parse(std::string_view bytes, std::string* error) {
    const auto fail = [&](const char* why) -> std::optional<HTTPResponseHead> {
        if (error) *error = why;
        return std::nullopt;
    };
    HTTPResponseHead head;
    std::size_t lines = 0;
    // The field that a folded line extends. It is reset when a line fails to parse, so
    // continuations of that line are dropped.
    std::multimap<std::string, std::string>::iterator last = head.headers.end();
    while (!bytes.empty()) {
        const auto end = bytes.find('\n');
        const std::string text = withoutBareCR(bytes.substr(0, end));
        const std::string_view line = text;
        bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
        // The first line is taken as the status line whatever it holds, and it is checked after
        // the loop.
        if (lines++ == 0) {
            head.statusLine = std::string(trimmed(line));
            continue;
        }
        // Any remaining bytes after the blank line are left unread.
        if (trimmed(line).empty()) break;  // the end of the head
        // Lines past the limit are still scanned for the blank line that ends the head.
        if (lines > kMaxHeaderLines + 1) continue;
        if (line.front() == ' ' || line.front() == '\t') {
            // A folded line continues the field before it.
            if (last != head.headers.end()) {
                const std::string_view more = trimmed(line);
                if (!last->second.empty()) last->second += ' ';
                last->second += more;
            }
            continue;
        }
        auto field = parseField(line);
        last = field ? head.headers.emplace(std::move(*field)) : head.headers.end();
    }
    const std::string_view status = head.statusLine;
    if (status.rfind("HTTP/", 0) != 0) return fail("the response does not begin with a status line");
    const auto space = status.find(' ');
    std::size_t used = 0;
    // The code must be exactly three digits after the first space and at least 100: "HTTP/1.1 404
    // Not Found" gives 404, while "HTTP/1.1 1234" fails.
    const auto code = space == std::string_view::npos ? std::nullopt : number<int>(status.substr(space + 1), &used);
    if (!code || used != 3 || *code < 100) return fail("the status line has no status code");
    head.statusCode = *code;

    for (const auto& [name, value] : head.headers) {
        if (name == "www-authenticate") head.wwwAuthenticate.push_back(value);
        if (name == "proxy-authenticate") head.proxyAuthenticate.push_back(value);
    }
    const std::string length = head.field("content-length");
    std::size_t lengthUsed = 0;
    // The length must be all digits. For example, "12abc" leaves contentLength at its default.
    if (const auto value = number<long long>(length, &lengthUsed); value && lengthUsed == length.size()) {
        head.contentLength = *value;
    }
    if (const auto range = head.headers.find("content-range"); range != head.headers.end()) {
        head.contentRangeFirst = rangeFirst(range->second);
    }
    head.location = head.field("location");
    // "gzip" is matched anywhere in the value, so "x-gzip" also counts.
    head.gzipEncoded = HVText::asciiLowercased(head.field("content-encoding")).find("gzip") != std::string::npos;
    head.etag = head.field("etag");
    const std::string keepAlive = head.field("keep-alive");
    head.keepAliveMax = keepAliveParameter(keepAlive, "max=");
    head.keepAliveTimeout = keepAliveParameter(keepAlive, "timeout=");
    return head;
}

}  // namespace hv

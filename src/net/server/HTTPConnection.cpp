/*
 * Runs one HTTP connection on the server's serial queue. Socket read completions feed an
 * HTTPRequestReader, whose next step says whether to read a line, read a length, reply, fail or
 * close. A complete request is checked for version, WebSocket upgrade and password, mapped to a
 * file below the document root, and answered with a header and a body sent as memory pieces,
 * chunks or file ranges straight from a descriptor. Write completions, told apart by tag, pace the
 * body and end the response; the connection then reads the next request or closes. The last file's
 * descriptor and status are kept so a repeated request for the same version can reuse them.
 */
#include "net/server/HTTPConnection.h"

#include "core/HVConstants.h"
#include "core/HVLog.h"
#include "core/NotificationCenter.h"
#include "net/http/HTTPDigest.h"
#include "net/server/HTTPAuthenticationRequest.h"
#include "net/server/HTTPFileResponse.h"
#include "net/server/HTTPNonces.h"
#include "net/server/HTTPReadAhead.h"
#include "net/server/HTTPText.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <ctime>

namespace hv {

namespace {
using httptext::iequals;
using httptext::parseDecimal;
using httptext::trimBlanks;

// -1 marks a non-hex digit so decodePath can refuse the escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes %XX escapes once. A malformed escape or an encoded NUL makes the path unusable.
std::optional<std::string> decodePath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '\0') return std::nullopt;
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        // Two characters must follow the '%': in "a%4", i + 2 equals the size and the path is
        // refused.
        if (i + 2 >= path.size()) return std::nullopt;
        const int hi = hexValue(path[i + 1]);
        const int lo = hexValue(path[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "%2F" gives 2*16+15 = 47, a '/', so an encoded slash becomes a real separator before the
        // path is standardized.
        const char decoded = static_cast<char>(hi * 16 + lo);
        if (decoded == '\0') return std::nullopt;
        out.push_back(decoded);
        // Skips the two hex digits; the loop's ++i then moves past the escape.
        i += 2;
    }
    return out;
}

// Appends path to out, a standardized path without its final "/" ("" for the root):
// "." and ".." worked out, repeated slashes folded; ".." above "/" stays at "/".
// Returns the shortest out was on the way.
std::size_t appendStandardized(std::string& out, std::string_view path) {
    std::size_t shortest = out.size();
    std::size_t i = 0;
    // <= lets the part after the last '/' (or a path with no '/') be handled; i then passes the
    // size and the loop ends.
    while (i <= path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(i, end - i);
        if (part == "..") {
            const auto slash = out.rfind('/');
            // From "/a" the slash is at 0, so out becomes "", the form this function uses for the
            // root.
            out.resize(slash == std::string::npos ? 0 : slash);
            shortest = std::min(shortest, out.size());
        } else if (!part.empty() && part != ".") {
            out.append("/").append(part);
        }
        i = end + 1;
    }
    return shortest;
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a plain file counts as one.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Log lines quote what a client sent: keep them on one line and short.
std::string printable(std::string_view data) {
    std::string out;
    // Bytes outside printable ASCII, tabs and line ends included, become \xNN; only the first 256
    // bytes are quoted, and "..." marks the cut.
    for (const unsigned char c : data.substr(0, 256)) {
        if (c >= 32 && c < 127) {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("\\x{:02x}", c);
        }
    }
    if (data.size() > 256) out += "...";
    return out;
}

std::string rangeText(const HTTPByteRange& r, std::uint64_t total) {
    // last is inclusive: the first 100 bytes of a 1000-byte file give "bytes 0-99/1000".
    return fmt::format("bytes {}-{}/{}", r.first, r.last, total);
}

}  // namespace

HTTPConnection::HTTPConnection(std::shared_ptr<AsyncSocket> socket, HTTPConfig config)
    : socket_(std::move(socket)), config_(std::move(config)), reader_(*this) {}

// Gives back this connection's share of fileBodiesUnderWay if it goes away while a file body is
// being sent.
HTTPConnection::~HTTPConnection() { setSendingFile(false); }

std::string HTTPConnection::logPrefix() const { return fmt::format("{}[{}]", className(), fmt::ptr(this)); }

// ---- life ----

void HTTPConnection::start() {
    // Runs on the queue; started_ turns a second start() into nothing, so the delegate and the
    // first read are set up once.
    config_.queue.async([self = shared_from_this()] {
        if (self->started_) return;
        self->started_ = true;
        self->socket_->setDelegate(self->weak_from_this(), self->config_.queue);
        self->socket_->setWriteStallTimeout(kWriteStallTimeout);
        self->startReadingRequest();
    });
}

void HTTPConnection::stop() {
    // The disconnect is queued behind the connection's other work, and the captured pointer keeps
    // the connection alive until it has run.
    config_.queue.async([self = shared_from_this()] { self->socket_->disconnect(); });
}

void HTTPConnection::socketDidDisconnect(AsyncSocket&, const HVError*) {
    // died_ makes this teardown happen once; later read and write completions see it and return at
    // once.
    if (died_) return;
    died_ = true;
    setSendingFile(false);
    // The kept descriptor is released here rather than left for the next request that never comes.
    keptFile_.reset();
    if (response_) {
        // The response is told first, then released, so it stops producing data for a socket that
        // is gone.
        response_->connectionDidClose();
        response_.reset();
    }
    auto self = shared_from_this();
    // Posted last, after all per-response state is released; observers get a shared pointer and
    // may keep the connection past this call.
    NotificationCenter::defaultCenter().post(kHTTPConnectionDidDieNotification, std::shared_ptr<HTTPConnection>(self));
}

// ---- reading ----

void HTTPConnection::startReadingRequest() {
    reader_.reset();
    lastStatPath_.clear();  // a file's status is reused within one request only
    continueReading();
}

void HTTPConnection::continueReading() {
    // Each step follows from all that has been fed so far: another header line, a body of a known
    // length, a finished request, a failure or a close.
    const auto& step = reader_.next();
    switch (step.kind) {
        case HTTPRequestReader::Step::Kind::ReadLine:
            // Reads up to and including CRLF, at most step.amount bytes, within the reader's
            // time-out.
            socket_->readDataToData(AsyncSocket::CRLFData(), step.timeout, step.amount, kTagRead);
            return;
        case HTTPRequestReader::Step::Kind::ReadLength:
            socket_->readDataToLength(step.amount, step.timeout, kTagRead);
            return;
        case HTTPRequestReader::Step::Kind::Complete:
            replyToHTTPRequest();
            return;
        case HTTPRequestReader::Step::Kind::Fail:
            // 405 is the reader's verdict on the method; any other failure is logged with its
            // reason and answered 400. Both answers close the connection.
            if (step.status == 405) {
                handleUnknownMethod(request().method());
            } else {
                HVLog("{}: {}", logPrefix(), step.reason);
                handleInvalidRequest(request().receivedData());
            }
            return;
        case HTTPRequestReader::Step::Kind::Close:
            socket_->disconnect();
            return;
    }
}

void HTTPConnection::socketDidReadData(AsyncSocket& sock, std::string data, long tag) {
    socketDidReadBytes(sock, data, tag);
}

void HTTPConnection::socketDidReadBytes(AsyncSocket&, std::string_view data, long) {
    if (died_) return;
    // Each completion feeds exactly the bytes read and then asks for the next step, so reading
    // goes one step at a time.
    reader_.feed(data);
    continueReading();
}

// ---- policy defaults ----

bool HTTPConnection::supportsMethod(const std::string& method, const std::string&) {
    // By default only GET and HEAD are answered.
    return method == "GET" || method == "HEAD";
}

bool HTTPConnection::expectsRequestBodyFromMethod(const std::string& method, const std::string&) {
    return method == "POST" || method == "PUT";
}

// With false, replyToHTTPRequest never asks for credentials.
bool HTTPConnection::isPasswordProtected(const std::string&) { return false; }

std::string HTTPConnection::realm() { return "defaultRealm@host.com"; }

// No user has a password here, so where protection is turned on every login fails.
std::optional<std::string> HTTPConnection::passwordForUser(const std::string&) { return std::nullopt; }

std::vector<std::string> HTTPConnection::directoryIndexFileNames() { return {"index.html", "index.htm"}; }

std::shared_ptr<HTTPResponse> HTTPConnection::httpResponseForMethod(const std::string&, const std::string& path) {
    // A URI that does not resolve gives no path, which responseForFilePath turns into nullptr and
    // replyToHTTPRequest into 404.
    return responseForFilePath(filePathForURI(path));
}

namespace {
// The same file with the same contents: device, inode, size and change time (which
// every change of the contents moves) all alike.
bool sameVersion(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}
}  // namespace

std::shared_ptr<HTTPResponse> HTTPConnection::responseForFilePath(std::optional<std::string> filePath) {
    if (!filePath) return nullptr;
    struct stat st {};
    // Reuses the status filePathForURI just took for this very path instead of a second stat; the
    // path is cleared right after, so any later call stats again.
    const bool known = lastStatOk_ && lastStatPath_ == *filePath;
    if (known) {
        st = lastStat_;
    } else if (::stat(filePath->c_str(), &st) != 0) {
        return nullptr;
    }
    lastStatPath_.clear();
    // Only plain files: a pipe or device below the root must not stall the server.
    if (!S_ISREG(st.st_mode)) return nullptr;
    HTTPReadAhead::shared().served(*filePath);
    std::shared_ptr<FileHandle> open;
    // The descriptor kept from the last response is handed over only for the same version of the
    // file; either way keptFile_ is released, so no older descriptor outlives this request.
    if (keptFile_ && sameVersion(keptFileStat_, st)) open = keptFile_;
    keptFile_.reset();
    // responseFileStat_ later supplies the ETag and Last-Modified headers.
    responseFileStat_ = st;
    return std::make_shared<HTTPFileResponse>(std::move(*filePath), weak_from_this(),
                                              static_cast<std::uint64_t>(st.st_size), std::move(open));
}

// ---- path resolution ----

std::optional<std::string> HTTPConnection::resolvePathBelowRoot(const std::string& root, std::string_view uri) {
    if (root.empty()) return std::nullopt;
    // An absolute URL names its path; anything else is a path relative to the root.
    std::string_view path = uri;
    if (const auto scheme = path.find("://"); scheme != std::string_view::npos && path.find_first_of("/?#") > scheme) {
        path.remove_prefix(scheme + 3);
        const auto slash = path.find_first_of("/?#");
        path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    }
    // The query and fragment never reach the file name.
    path = path.substr(0, path.find_first_of("?#"));
    // Most paths have nothing to decode.
    std::optional<std::string> decodedText;
    // The set includes a NUL byte, so a raw NUL also goes through decodePath, which refuses it.
    if (path.find_first_of(std::string_view("%\0", 2)) != std::string_view::npos) {
        decodedText = decodePath(path);
        if (!decodedText) return std::nullopt;
        path = *decodedText;
    }
    std::string result;
    result.reserve(root.size() + path.size() + 1);
    appendStandardized(result, root);
    const std::size_t baseLength = result.size();  // the root, without its final "/"
    // An empty path or "/" names the root itself, returned with its trailing "/".
    if (path == "/" || path.empty()) {
        result.push_back('/');
        return result;
    }
    const bool leftRoot = appendStandardized(result, path) < baseLength;
    // Below the root means: the root, "/" and at least one more character.
    if (result.size() <= baseLength + 1 || result[baseLength] != '/') return std::nullopt;
    if (leftRoot) {
        // ".." went above the root on the way: see whether the path came back below it.
        std::string base;
        // The root part of result was overwritten on the way, so the root is standardized again
        // and compared: "/../www/x" gives "/srv/www/x", which matches and is accepted.
        appendStandardized(base, root);
        if (result.compare(0, baseLength, base) != 0) return std::nullopt;
    }
    return result;
}

std::optional<std::string> HTTPConnection::filePathForURI(const std::string& path, bool allowDirectory) {
    if (config_.documentRoot.empty()) {
        HVLog("{}: No configured document root", logPrefix());
        return std::nullopt;
    }
    auto result = resolvePathBelowRoot(config_.documentRoot, path);
    if (!result) {
        HVLog("{}: Request for file outside document root", logPrefix());
        return std::nullopt;
    }
    // The file's status is kept for responseForFilePath, which usually asks next.
    lastStatPath_ = *result;
    lastStatOk_ = ::stat(result->c_str(), &lastStat_) == 0;
    // A directory is answered with the first of directoryIndexFileNames that is a plain file
    // inside it; with none, nothing is served, not a listing.
    if (!allowDirectory && lastStatOk_ && S_ISDIR(lastStat_.st_mode)) {
        std::string folder = *result;
        // The root case above already ends in '/', so the slash is added only when missing.
        if (folder.back() != '/') folder.push_back('/');
        for (const auto& name : directoryIndexFileNames()) {
            // The status kept above is the folder's, so responseForFilePath will not match it and
            // stats the index file itself.
            if (isRegularFile(folder + name)) return folder + name;
        }
        return std::nullopt;
    }
    return result;
}

// ---- authentication ----

bool HTTPConnection::isAuthenticated() {
    const auto header = request().headerField("Authorization");
    if (!header) return false;
    const HTTPAuthenticationRequest auth(*header);
    // Digest and Basic are exclusive: a connection using Digest refuses a Basic header even with
    // the right password.
    if (useDigestAccessAuthentication()) {
        if (!auth.isDigest() || !auth.hasUsername()) return false;
        const auto password = passwordForUser(auth.username());
        if (!password) return false;
        // The URI in the answer must equal this request's URI exactly, so an answer made for
        // another resource is refused.
        if (auth.uri() != requestURI()) return false;
        // An answer to another realm's or another kind of challenge is no answer to ours.
        if (auth.realm() != realm() || auth.qop() != "auth") return false;
        // The connection's own nonce stays good on it after its 300 seconds; any other must be fresh.
        const bool own = nonce_ && auth.nonce() == *nonce_;
        // Freshness is asked of the process-wide nonce store, which also knows nonces handed out
        // by other connections.
        const bool fresh = HTTPNonces::shared().isFresh(auth.nonce());
        if (!own && !fresh) return false;
        const std::string& ncText = auth.nc();
        std::uint64_t nc = 0;
        // One to 16 hex digits always fit the 64-bit count that from_chars fills; "00000001" is 1.
        if (ncText.empty() || ncText.size() > 16 || !std::all_of(ncText.begin(), ncText.end(), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c));
            })) {
            return false;
        }
        std::from_chars(ncText.data(), ncText.data() + ncText.size(), nc, 16);
        // On the connection's own nonce each request must raise the count, so a replayed header
        // with the same nc is refused.
        if (own && nc <= lastNC_) return false;
        const std::string expected =
            HTTPDigest::response(auth.username(), auth.realm(), *password, request().method(), auth.uri(), auth.nonce(),
                                 auth.nc(), auth.cnonce(), auth.qop());
        // The expected answer is rebuilt from the stored password and compared in constant time.
        if (!HTTPDigest::constantTimeEquals(expected, auth.response())) return false;
        // Counted only once the answer is right, so nobody without the password moves a count.
        if (fresh && !HTTPNonces::shared().acceptCount(auth.nonce(), nc)) return false;
        // Kept for the own-nonce check and the nc comparison on this connection's next request.
        nonce_ = auth.nonce();
        lastNC_ = nc;
        return true;
    }
    if (!auth.isBasic()) return false;
    std::string credentials;
    if (!HTTPAuthenticationRequest::decodeBase64(auth.base64Credentials(), credentials)) return false;
    // Split at the first ':', so a password may contain colons but a user name cannot: "ann:a:b"
    // is user ann with password "a:b".
    const auto colon = credentials.find(':');
    if (colon == std::string::npos) return false;
    const auto password = passwordForUser(credentials.substr(0, colon));
    // A user without a password fails; otherwise the password is compared in constant time.
    return password && HTTPDigest::constantTimeEquals(*password, std::string_view(credentials).substr(colon + 1));
}

// ---- replying ----

void HTTPConnection::replyToHTTPRequest() {
    const std::string& version = request().version();
    // Any other version gets 505 and the connection keeps going.
    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        handleVersionNotSupported(version);
        return;
    }
    const std::string& uri = requestURI();
    const auto upgrade = request().headerValue("Upgrade");
    const auto connection = request().headerValue("Connection");
    // A WebSocket upgrade is answered 404 and the connection stays open.
    if (upgrade && connection && iequals(*upgrade, "WebSocket") && iequals(*connection, "Upgrade")) {
        // No WebSocket service here.
        handleResourceNotFound();
        return;
    }
    // Credentials are checked before any response is built, so an unauthenticated request never
    // reaches the file system through httpResponseForMethod.
    if (isPasswordProtected(uri) && !isAuthenticated()) {
        handleAuthenticationFailed();
        return;
    }
    response_ = httpResponseForMethod(request().method(), uri);
    if (!response_) {
        handleResourceNotFound();
        return;
    }
    sendResponseHeadersAndBody();
}

// For 1000 bytes, "bytes=-100" gives 900-999, "bytes=500-" gives 500-999 and a bare "5" gives 5-5.
// Any malformed or unsatisfiable spec makes the whole header count as absent, so the full body is
// sent.
std::optional<std::vector<HTTPByteRange>> HTTPConnection::parseRangeRequest(std::string_view header,
                                                                            std::uint64_t contentLength) {
    header = trimBlanks(header);
    const auto equals = header.find('=');
    if (equals == std::string_view::npos || !iequals(trimBlanks(header.substr(0, equals)), "bytes")) {
        return std::nullopt;
    }
    std::vector<HTTPByteRange> ranges;
    std::string_view specs = header.substr(equals + 1);
    for (;;) {
        const auto comma = specs.find(',');
        // Without a comma, substr takes the rest of the text.
        const std::string_view spec = trimBlanks(specs.substr(0, comma));
        const auto dash = spec.find('-');
        HTTPByteRange range;
        if (dash == std::string_view::npos) {
            const auto a = parseDecimal(spec);
            if (!a || *a >= contentLength) return std::nullopt;
            range = {*a, *a};
        } else if (dash == 0) {
            const auto n = parseDecimal(spec.substr(1));
            // A zero-length suffix, or one longer than the body, is refused rather than clamped.
            if (!n || *n == 0 || *n > contentLength) return std::nullopt;
            range = {contentLength - *n, contentLength - 1};
        } else if (dash == spec.size() - 1) {
            const auto a = parseDecimal(spec.substr(0, dash));
            if (!a || *a >= contentLength) return std::nullopt;
            range = {*a, contentLength - 1};
        } else {
            const auto a = parseDecimal(spec.substr(0, dash));
            const auto b = parseDecimal(spec.substr(dash + 1));
            // A reversed range or one ending past the body is refused.
            if (!a || !b || *a > *b || *b >= contentLength) return std::nullopt;
            range = {*a, *b};
        }
        ranges.push_back(range);
        if (comma == std::string_view::npos) break;
        specs.remove_prefix(comma + 1);
    }
    // Sorted by start so overlaps show between neighbours; "0-9,5-19" is refused, while touching
    // "0-9,10-19" is kept as two ranges.
    std::sort(ranges.begin(), ranges.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].first <= ranges[i - 1].last) return std::nullopt;
    }
    return ranges;
}

namespace {
// A response asks for two dates, now and the file's last change: each is kept for the
// second it names, so that a busy server formats each once a second, not once a request.
std::string_view dateText(Clock::WallTime time) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct Kept {
        std::time_t second = -1;
        char text[64];
        std::size_t length = 0;
    };
    // thread_local, so each thread keeps its own two entries without locking; the returned view
    // points into an entry and holds only until this thread writes a third date over it.
    thread_local Kept kept[2];
    thread_local std::size_t lastUsed = 0;
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    for (std::size_t i = 0; i < 2; ++i) {
        if (kept[i].second == t) {
            lastUsed = i;
            return {kept[i].text, kept[i].length};
        }
    }
    // The one not used last goes: a run of files with other dates keeps "now".
    Kept& entry = kept[1 - lastUsed];
    lastUsed = 1 - lastUsed;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // format_to_n reports the full length it wanted, so it is clamped to the buffer; a date such
    // as "Sun, 06 Nov 1994 08:49:37 GMT" is 29 characters.
    entry.length = std::min(
        fmt::format_to_n(entry.text, sizeof entry.text, "{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday],
                         tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec)
            .size,
        sizeof entry.text);
    entry.second = t;
    return {entry.text, entry.length};
}
}  // namespace

// Copied, as the view from dateText may be overwritten by a later call.
std::string HTTPConnection::dateHeaderValue(Clock::WallTime time) { return std::string(dateText(time)); }

namespace {
// Strong: the same tag means the same bytes (device, inode, size and change time
// change whenever the contents may have).
// The last file's is kept: a client asking for one file again and again (a player's
// ranges, a busy small file) has it formatted once.
const std::string& entityTag(const struct stat& st) {
    // Checking kept.empty() covers the first call, when keptFor is all zero; the returned
    // reference holds only until a different file is tagged on this thread.
    thread_local struct stat keptFor {};
    thread_local std::string kept;
    if (kept.empty() || !sameVersion(keptFor, st)) {
        // Device, inode, size and change time in hex, the time's nanoseconds after a dot: device
        // 0x803, inode 0x1a2b, size 0x400 and time 0x10.0x5 give "803-1a2b-400-10.5" in quotes.
        kept = fmt::format("\"{:x}-{:x}-{:x}-{:x}.{:x}\"", static_cast<std::uint64_t>(st.st_dev),
                           static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                           static_cast<std::int64_t>(st.st_ctim.tv_sec), static_cast<std::int64_t>(st.st_ctim.tv_nsec));
        keptFor = st;
    }
    return kept;
}

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds since 1970.
std::optional<std::time_t> parseHTTPDate(std::string_view text) {
    std::tm tm{};
    // Copied for a NUL-terminated string that strptime can read; 64 bytes is well over a date's
    // length.
    const std::string copy(text.substr(0, 64));
    const char* end = ::strptime(copy.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // Text left after "GMT" makes the date invalid; timegm reads the fields as UTC.
    if (!end || *end != '\0') return std::nullopt;
    return ::timegm(&tm);
}

// If-None-Match: "*" or a list of tags; compared weakly, as the header asks.
bool noneMatchHits(std::string_view header, std::string_view tag) {
    // Blanks and a "W/" are stripped from both sides, so a weak tag matches its strong form.
    const auto opaque = [](std::string_view t) {
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
        if (t.starts_with("W/")) t.remove_prefix(2);
        return t;
    };
    // <= lets a trailing empty item be looked at; an empty item matches nothing.
    for (std::size_t start = 0; start <= header.size();) {
        const auto comma = std::min(header.find(',', start), header.size());
        const auto item = opaque(header.substr(start, comma - start));
        if (item == "*" || (!item.empty() && item == opaque(tag))) return true;
        start = comma + 1;
    }
    return false;
}

// The index and packages change in place and must be asked for again each time;
// media files may be kept by a cache as long as their validators hold.
bool mustRevalidate(std::string_view path) { return path.ends_with(".index") || path.ends_with(".sharingpackage"); }
}  // namespace

std::string HTTPConnection::preprocessResponse(HTTPMessage& response) {
    // Date and Accept-Ranges are added only when absent, so headers the response set itself win.
    if (!response.headerValue("Date")) response.setHeaderField("Date", dateText(Clock::shared().wallNow()));
    if (!response.headerValue("Accept-Ranges")) response.setHeaderField("Accept-Ranges", "bytes");
    return response.messageData();
}

// Error answers get the same Date and Accept-Ranges headers.
std::string HTTPConnection::preprocessErrorResponse(HTTPMessage& response) { return preprocessResponse(response); }

void HTTPConnection::sendResponseHeadersAndBody() {
    // The connection outlives each response, so every piece of per-body state starts again here.
    ranges_.clear();
    segments_.clear();
    bodyTrailer_.clear();
    unacknowledged_.clear();
    unacknowledgedBytes_ = 0;
    bodyQueued_ = false;
    chunked_ = response_->isChunked();
    const std::uint64_t contentLength = response_->contentLength();
    // A file carries validators, so that caches and resumed downloads can tell
    // whether what they hold is still this file.
    const auto* file = dynamic_cast<const HTTPFileResponse*>(response_.get());
    std::string etag, lastModified;
    bool notModified = false;
    bool rangeAllowed = true;
    // Validators are computed only for file responses with status 200.
    if (file && response_->status() == 200) {
        etag = entityTag(responseFileStat_);
        const std::time_t modified = responseFileStat_.st_mtim.tv_sec;
        lastModified = dateHeaderValue(std::chrono::system_clock::from_time_t(modified));
        // If-None-Match wins: when present, If-Modified-Since is not looked at. Times compare in
        // whole seconds, so a file changed in the same second as the given date still counts as
        // unmodified.
        if (const auto tags = request().headerValue("If-None-Match")) {
            notModified = noneMatchHits(*tags, etag);
        } else if (const auto since = request().headerValue("If-Modified-Since")) {
            const auto date = parseHTTPDate(*since);
            notModified = date && modified <= *date;
        }
        if (const auto ifRange = request().headerValue("If-Range")) {
            // A range of another version of the file would corrupt the copy it completes.
            rangeAllowed = *ifRange == etag || (!ifRange->starts_with("\"") && !ifRange->starts_with("W/") &&
                                                parseHTTPDate(*ifRange) == std::optional<std::time_t>(modified));
        }
        const std::string& method = request().method();
        // Only GET and HEAD can get 304; other methods get the full answer.
        notModified = notModified && (method == "GET" || method == "HEAD");
    }
    // Ranges are skipped for a chunked body, after a failed If-Range, and when 304 is sent.
    if (!chunked_ && rangeAllowed && !notModified) {
        if (const auto range = request().headerValue("Range")) {
            if (auto parsed = parseRangeRequest(*range, contentLength)) ranges_ = std::move(*parsed);
        }
    }
    HTTPMessage& message = responseHeader_;
    if (notModified) {
        message.resetResponse(304);
        message.setHeaderField("ETag", etag);
        message.setHeaderField("Last-Modified", lastModified);
        // file is not null here, as notModified is only set inside the branch that needs it.
        if (mustRevalidate(file->filePath())) message.setHeaderField("Cache-Control", "no-cache");
        // 304 carries no body, so the header is the final write.
        socket_->writeData(preprocessResponse(message), kWriteHeaderTimeout, kTagFinalResponse);
        return;
    }
    message.resetResponse(ranges_.empty() ? response_->status() : 206);
    if (!etag.empty()) {
        message.setHeaderField("ETag", etag);
        message.setHeaderField("Last-Modified", lastModified);
        if (mustRevalidate(file->filePath())) message.setHeaderField("Cache-Control", "no-cache");
    }
    if (chunked_) {
        message.setHeaderField("Transfer-Encoding", "chunked");
    } else if (ranges_.size() == 1) {
        // For range 500-999 of 1000 bytes: Content-Length 500 and Content-Range "bytes
        // 500-999/1000", and one segment with no part header.
        message.setHeaderField("Content-Length", std::to_string(ranges_[0].length()));
        message.setHeaderField("Content-Range", rangeText(ranges_[0], contentLength));
        segments_.push_back({{}, ranges_[0].first, ranges_[0].length(), true});
    } else if (ranges_.size() > 1) {
        // A fresh boundary per response; Content-Length must be known in advance, so it adds up
        // each part header, each range and the closing boundary.
        rangesBoundary_ = HTTPDigest::uuidString();
        std::uint64_t total = 0;
        for (const auto& r : ranges_) {
            std::string prefix =
                fmt::format("\r\n--{}\r\nContent-Range: {}\r\n\r\n", rangesBoundary_, rangeText(r, contentLength));
            total += prefix.size() + r.length();
            segments_.push_back({std::move(prefix), r.first, r.length(), false});
        }
        bodyTrailer_ = fmt::format("\r\n--{}--\r\n", rangesBoundary_);
        total += bodyTrailer_.size();
        message.setHeaderField("Content-Type", fmt::format("multipart/byteranges; boundary={}", rangesBoundary_));
        message.setHeaderField("Content-Length", std::to_string(total));
    } else {
        message.setHeaderField("Content-Length", std::to_string(contentLength));
        // An empty body gets no segment; headOnly below sends just the header.
        if (contentLength > 0) segments_.push_back({{}, 0, contentLength, true});
    }
    // The response's own headers are set after these, so they override them.
    for (const auto& [name, value] : response_->httpHeaders()) message.setHeaderField(name, value);
    std::string header = preprocessResponse(message);

    // HEAD, or an empty non-chunked body, ends with the header, tagged final so its completion
    // finishes the response.
    const bool headOnly = request().method() == "HEAD" || (!chunked_ && contentLength == 0);
    if (headOnly) {
        socket_->writeData(std::move(header), kWriteHeaderTimeout, kTagFinalResponse);
        return;
    }
    // The header's tag is ignored on completion; body completions drive the rest.
    socket_->writeData(std::move(header), kWriteHeaderTimeout, kTagHeader);
    // A single range has no part header to set the offset, so it is set here.
    if (ranges_.size() == 1) response_->setOffset(ranges_[0].first);
    continueSendingBody();
}

void HTTPConnection::writeBodyPiece(std::string data, bool final) {
    // unacknowledged_ holds each piece's size in write order and body completions remove the
    // front, so unacknowledgedBytes_ is what is queued but not yet written.
    unacknowledged_.push_back(data.size());
    unacknowledgedBytes_ += data.size();
    if (final) bodyQueued_ = true;
    socket_->writeData(std::move(data), AsyncSocket::kNoTimeout, final ? kTagFinalBody : kTagBody);
}

namespace {
// Connections of this process sending a file body now.
std::atomic<std::size_t> fileBodiesUnderWay{0};
}  // namespace

void HTTPConnection::setSendingFile(bool sending) {
    // Repeated calls with the same value change nothing, so each connection adds at most one to
    // fileBodiesUnderWay however many file pieces it queues.
    if (sending == sendingFile_) return;
    sendingFile_ = sending;
    if (sending) {
        fileBodiesUnderWay.fetch_add(1, std::memory_order_relaxed);
    } else {
        fileBodiesUnderWay.fetch_sub(1, std::memory_order_relaxed);
    }
}

void HTTPConnection::continueSendingBody() {
    // Keeps queueing until about kResponsePieceLength bytes are in flight, the body is fully
    // queued or the response has nothing yet; socketDidWriteData returns here as pieces complete.
    while (response_ && !bodyQueued_ && unacknowledgedBytes_ < kResponsePieceLength) {
        if (chunked_) {
            auto data = response_->readDataOfLength(kResponsePieceLength);
            // No data means the response gave up: the connection closes after what is queued.
            if (!data) {
                bodyQueued_ = true;
                socket_->disconnectAfterWriting();
                return;
            }
            const bool done = response_->isDone();
            if (data->empty()) {
                if (!done) return;  // the response calls responseHasAvailableData when it has more
                writeBodyPiece("0\r\n\r\n", true);
                return;
            }
            // Five bytes "hello" not yet done become "5\r\nhello\r\n"; when done, the zero chunk
            // goes in the same write.
            std::string piece = fmt::format("{:x}\r\n", data->size());
            piece += *data;
            piece += done ? "\r\n0\r\n\r\n" : "\r\n";
            writeBodyPiece(std::move(piece), done);
            continue;
        }
        if (segments_.empty()) {
            bodyQueued_ = true;
            return;
        }
        BodySegment& segment = segments_.front();
        // A part header goes before its range, and the response is moved to the range's start.
        if (!segment.prefixSent) {
            segment.prefixSent = true;
            response_->setOffset(segment.first);
            writeBodyPiece(segment.prefix, false);
            continue;
        }
        // A piece sent from the file costs no memory: it may be larger than one read
        // into memory, as large as the file bodies under way leave room for.
        const std::size_t bodies =
            std::max<std::size_t>(1, fileBodiesUnderWay.load(std::memory_order_relaxed) + (sendingFile_ ? 0 : 1));
        const std::size_t filePiece = std::clamp(kFileRoundBytes / bodies, kResponsePieceLength, kFilePieceLength);
        const auto pieceOf = [&](std::size_t most) {
            return static_cast<std::size_t>(std::min<std::uint64_t>(segment.remaining, most));
        };
        const auto isFinal = [&](std::size_t want) {
            // Final only when this piece ends the last segment and no multipart closing boundary
            // follows.
            return segment.remaining == want && segments_.size() == 1 && bodyTrailer_.empty();
        };
        std::size_t sent = 0;
        if (const std::size_t want = pieceOf(filePiece); auto file = response_->fileForNextBytes(want)) {
            setSendingFile(true);
            // The response has already moved past these bytes, so subtracting want gives where
            // they start in the file.
            const std::uint64_t offset = response_->offset() - want;
            // File pieces bypass writeBodyPiece but are counted the same way, so completions
            // balance.
            unacknowledged_.push_back(want);
            unacknowledgedBytes_ += want;
            const bool final = isFinal(want);
            if (final) bodyQueued_ = true;
            socket_->writeFile(std::move(file), offset, want, AsyncSocket::kNoTimeout,
                               final ? kTagFinalBody : kTagBody);
            sent = want;
        } else {
            const std::size_t dataWant = pieceOf(kResponsePieceLength);
            auto data = response_->readDataOfLength(dataWant);
            if (!data || data->empty()) {
                // The response aborted: end the connection after what is queued.
                bodyQueued_ = true;
                socket_->disconnectAfterWriting();
                return;
            }
            sent = data->size();
            // A short read is never final; the rest of the segment is asked for on the next pass.
            writeBodyPiece(std::move(*data), isFinal(dataWant) && sent == dataWant);
        }
        segment.remaining -= sent;
        if (segment.remaining == 0) {
            segments_.pop_front();
            // The closing boundary follows the last part and is the final write.
            if (segments_.empty() && !bodyTrailer_.empty()) writeBodyPiece(bodyTrailer_, true);
        }
    }
}

void HTTPConnection::socketDidWriteData(AsyncSocket&, long tag) {
    if (died_) return;
    switch (tag) {
        case kTagBody:
            // Guards against completions arriving after finishResponse has cleared the sizes.
            if (!unacknowledged_.empty()) {
                unacknowledgedBytes_ -= unacknowledged_.front();
                unacknowledged_.pop_front();
            }
            // A completed piece frees room, so more of the body may be queued.
            continueSendingBody();
            return;
        case kTagFinalBody:
        case kTagFinalResponse:
            finishResponse();
            return;
        // The header's completion and any other tag need nothing.
        default:
            return;
    }
}

void HTTPConnection::responseHasAvailableData(HTTPResponse* sender) {
    // Hops onto the queue; a connection that is gone is skipped, and a sender that is no longer
    // response_ is ignored without being touched.
    config_.queue.async([weak = weak_from_this(), sender] {
        auto self = weak.lock();
        if (self && self->response_.get() == sender) self->continueSendingBody();
    });
}

void HTTPConnection::responseDidAbort(HTTPResponse* sender) {
    config_.queue.async([weak = weak_from_this(), sender] {
        auto self = weak.lock();
        // The abort closes the connection once the already queued writes are out.
        if (self && self->response_.get() == sender) self->socket_->disconnectAfterWriting();
    });
}

bool HTTPConnection::shouldDie() const {
    const std::string& version = request().version();
    const auto connection = request().headerValue("Connection");
    // HTTP/1.1 stays open unless "close"; HTTP/1.0 closes unless "Keep-Alive". Other versions keep
    // the connection.
    if (version == "HTTP/1.1") return connection && iequals(trimBlanks(*connection), "close");
    if (version == "HTTP/1.0") return !connection || !iequals(trimBlanks(*connection), "Keep-Alive");
    return false;
}

void HTTPConnection::finishResponse() {
    // The descriptor is kept so the next request for the same version of the file reuses it.
    if (const auto* file = dynamic_cast<const HTTPFileResponse*>(response_.get()); file && file->file()) {
        keptFile_ = file->file();
        keptFileStat_ = responseFileStat_;
    }
    response_.reset();
    setSendingFile(false);
    segments_.clear();
    unacknowledged_.clear();
    unacknowledgedBytes_ = 0;
    // request() still holds the answered request, as the reader is reset only in
    // startReadingRequest.
    if (shouldDie()) {
        socket_->disconnect();
        return;
    }
    startReadingRequest();
}

// ---- error answers ----

void HTTPConnection::writeErrorResponse(HTTPMessage& response, bool close) {
    // Error answers have no body.
    response.setHeaderField("Content-Length", "0");
    if (close) response.setHeaderField("Connection", "close");
    std::string data = preprocessErrorResponse(response);
    if (close) {
        // Tagged as a header, so its completion neither finishes the response nor starts reading
        // again; the socket closes once it is written.
        socket_->writeData(std::move(data), kWriteHeaderTimeout, kTagHeader);
        socket_->disconnectAfterWriting();
    } else {
        // As a final response it goes through finishResponse, which reads the next request or
        // closes as shouldDie says.
        socket_->writeData(std::move(data), kWriteHeaderTimeout, kTagFinalResponse);
    }
}

void HTTPConnection::handleVersionNotSupported(const std::string& version) {
    HVLog("HTTP Server: Error 505 - Version Not Supported: {} ({})", printable(version), printable(requestURI()));
    HTTPMessage response = HTTPMessage::response(505);
    writeErrorResponse(response, false);
}

void HTTPConnection::handleAuthenticationFailed() {
    HTTPMessage response = HTTPMessage::response(401);
    if (useDigestAccessAuthentication()) {
        // Each challenge carries a fresh nonce from the shared store, and qop is always "auth",
        // the only one isAuthenticated accepts.
        response.setHeaderField("WWW-Authenticate", fmt::format("Digest realm=\"{}\", qop=\"auth\", nonce=\"{}\"",
                                                                realm(), HTTPNonces::shared().newNonce()));
    } else {
        response.setHeaderField("WWW-Authenticate", fmt::format("Basic realm=\"{}\"", realm()));
    }
    writeErrorResponse(response, false);
}

void HTTPConnection::handleInvalidRequest(std::string_view data) {
    HVLog("HTTP Server: Error 400 - Bad Request ({})", printable(data));
    HTTPMessage response = HTTPMessage::response(400);
    // After a malformed request the connection is closed.
    writeErrorResponse(response, true);
}

void HTTPConnection::handleUnknownMethod(const std::string& method) {
    HVLog("HTTP Server: Error 405 - Method Not Allowed: {} ({})", printable(method), printable(requestURI()));
    HTTPMessage response = HTTPMessage::response(405);
    writeErrorResponse(response, true);
}

void HTTPConnection::handleResourceNotFound() {
    HTTPMessage response = HTTPMessage::response(404);
    // A missing resource keeps the connection open for the next request.
    writeErrorResponse(response, false);
}

}  // namespace hv

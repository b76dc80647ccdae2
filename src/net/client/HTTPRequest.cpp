/*
 * Carries one HTTP request of the download client through libcurl's easy interface on the shared
 * network thread. startRequest() resets all per-attempt state and builds a fresh easy handle for
 * every attempt: the first one, and each restart after a time-out, a lost connection, a redirect
 * or new credentials. curl then calls headerCallback, which builds the head and hands the final
 * one to handleResponseHead, and writeCallback, which keeps the body in memory or writes it to a
 * file through body_. When curl reports the transfer done, handleTransferDone retries, redirects,
 * answers a challenge through credentialFlow_, fails, or completes the body. The status tick calls
 * checkRequestStatus for time-outs, slow senders and progress. Work on the network thread runs
 * under mutex_, notices go to the main thread through toMain, and every ending passes through
 * endOperation.
 */
#include "net/client/HTTPRequest.h"

#include "core/HVLog.h"
#include "core/HVText.h"
#include "core/MainQueue.h"
#include "net/client/HTTPBandwidthMeter.h"
#include "net/client/HTTPClientErrors.h"
#include "net/client/HTTPNetworkThread.h"
#include "net/client/HTTPRequestQueue.h"
#include "net/client/HTTPResponseHead.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hv {
namespace {

// Only the trailing CR and LF go, so leading blanks stay. For example, " more\r\n" becomes "
// more", keeping the leading space that a folded continuation line starts with.
std::string_view trimmedLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// Strips blanks, tabs, CR and LF at both ends. A line of whitespace only gives an empty string,
// which is how handleHeaderLine finds the blank line that ends a head.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// The parts of a URL the client needs, read with curl's own parser so that what
// we sign (the request target) is what curl sends.
struct ParsedURL {
    // The URL with its user, password and fragment removed. This is the URL curl is given, so
    // credentials written in the URL go out only through the Authorization header that the
    // credential flow builds.
    std::string withoutCredentials;
    std::string target;  // path and query
    HTTPServerKey server;
    std::string username;
    std::string password;
};

// Gives an empty string both for a part that is absent and for any curl error, so callers cannot
// tell the two apart. The string curl allocated is freed after it is copied.
std::string urlPart(CURLU* handle, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || !value) return {};
    std::string out(value);
    curl_free(value);
    return out;
}

std::optional<ParsedURL> parseURL(const std::string& url) {
    if (url.empty()) return std::nullopt;
    CURLU* handle = curl_url();
    std::optional<ParsedURL> out;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        ParsedURL p;
        p.server.scheme = HVText::asciiLowercased(urlPart(handle, CURLUPART_SCHEME));
        p.server.host = HVText::asciiLowercased(urlPart(handle, CURLUPART_HOST));
        const std::string port = urlPart(handle, CURLUPART_PORT, CURLU_DEFAULT_PORT);
        // If the port text does not parse, port stays 0.
        std::from_chars(port.data(), port.data() + port.size(), p.server.port);
        p.username = urlPart(handle, CURLUPART_USER, CURLU_URLDECODE);
        p.password = urlPart(handle, CURLUPART_PASSWORD, CURLU_URLDECODE);
        // User and password are cleared before the URL is rebuilt, so withoutCredentials never
        // carries them. The fragment is dropped as well, because it is never sent.
        curl_url_set(handle, CURLUPART_USER, nullptr, 0);
        curl_url_set(handle, CURLUPART_PASSWORD, nullptr, 0);
        curl_url_set(handle, CURLUPART_FRAGMENT, nullptr, 0);
        p.withoutCredentials = urlPart(handle, CURLUPART_URL);
        p.target = urlPart(handle, CURLUPART_PATH);
        if (p.target.empty()) p.target = "/";
        const std::string query = urlPart(handle, CURLUPART_QUERY);
        if (!query.empty()) p.target += "?" + query;
        if ((p.server.scheme == "http" || p.server.scheme == "https") && !p.server.host.empty()) out = std::move(p);
    }
    curl_url_cleanup(handle);
    return out;
}

std::optional<std::string> resolveURL(const std::string& base, const std::string& location) {
    CURLU* handle = curl_url();
    std::optional<std::string> out;
    if (curl_url_set(handle, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_set(handle, CURLUPART_URL, location.c_str(), CURLU_URLENCODE) == CURLUE_OK) {
        out = urlPart(handle, CURLUPART_URL);
    }
    curl_url_cleanup(handle);
    return out;
}

// windowBits 15+32 lets zlib detect a gzip or a zlib header by itself. Output grows in 64 KiB
// steps and stops with tooLargeError as soon as it passes a non-zero limit, and as a failure above
// kMaxResponseDataSize whatever the limit. body is replaced only when the stream ends properly,
// and is otherwise left compressed.
std::optional<HVError> inflateMemory(std::string& body, std::uint64_t limit) {
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 32) != Z_OK) return inflateError(Z_MEM_ERROR);
    std::string out;
    std::array<char, 65536> buffer{};
    stream.next_in = reinterpret_cast<Bytef*>(body.data());
    stream.avail_in = static_cast<uInt>(body.size());
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
        stream.avail_out = static_cast<uInt>(buffer.size());
        status = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer.data(), buffer.size() - stream.avail_out);
        if (limit > 0 && out.size() > limit) {
            inflateEnd(&stream);
            return tooLargeError(limit);
        }
        if (out.size() > HTTPRequest::kMaxResponseDataSize) status = Z_MEM_ERROR;
        // inflate returned Z_OK with all input consumed and room left in the buffer, which means
        // the compressed data ended before its stream did. Z_BUF_ERROR stops the loop as a failure
        // instead of letting it spin.
        if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) status = Z_BUF_ERROR;
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END) return inflateError(status);
    body = std::move(out);
    return std::nullopt;
}

// These codes lead handleTransferDone to retry the request once on a new connection.
bool isLostConnection(CURLcode code) {
    return code == CURLE_GOT_NOTHING || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR ||
           code == CURLE_PARTIAL_FILE;
}

// These TLS codes get the failure message that names certificate and clock problems; every other
// curl error gets the plain one.
bool isSecureTransportError(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
            return true;
        default:
            return false;
    }
}

}  // namespace

// ---- creation and properties ----

HTTPRequest::HTTPRequest(std::string url) : url_(std::move(url)) {}

// Creates the request owned by a shared pointer, which the shared_from_this() calls in later
// methods rely on.
HTTPRequestPtr HTTPRequest::requestWithURL(const std::string& url) { return HTTPRequestPtr(new HTTPRequest(url)); }

HTTPRequest::~HTTPRequest() {
    // A request dropped while never started may still hold a file: body_ lets it go.
    if (headerList_) curl_slist_free_all(headerList_);
}

// The size request is a HEAD request that copies the main request's credentials, persistence
// settings, time-outs, speed limits, agent and certificate setting. scoped_lock takes both mutexes
// together in a deadlock-free way. mainRequest_ is only locked when needed, so the size request
// does not keep the main one alive.
HTTPRequestPtr HTTPRequest::sizeRequestFor(const HTTPRequestPtr& main) {
    auto size = requestWithURL(main->url());
    std::scoped_lock lock(main->mutex_, size->mutex_);
    size->requestMethod_ = "HEAD";
    size->isSizeRequest_ = true;
    size->mainRequest_ = main;
    size->username_ = main->username_;
    size->password_ = main->password_;
    size->useKeychainPersistence_ = main->useKeychainPersistence_;
    size->useSessionPersistence_ = main->useSessionPersistence_;
    size->timeOutSeconds_ = main->timeOutSeconds_;
    size->numberOfTimesToRetryOnTimeout_ = main->numberOfTimesToRetryOnTimeout_;
    size->headersTimeOutSeconds_ = main->headersTimeOutSeconds_;
    size->lowSpeedLimit_ = main->lowSpeedLimit_;
    size->lowSpeedTimeSeconds_ = main->lowSpeedTimeSeconds_;
    size->userAgent_ = main->userAgent_;
    size->validatesSecureCertificate_ = main->validatesSecureCertificate_;
    size->showAccurateProgress_ = true;
    return size;
}

HTTPProgressDelegate* HTTPRequest::downloadProgressDelegate() const {
    std::lock_guard lock(mutex_);
    return downloadProgressDelegate_;
}

// The maximum is set on the main thread. When this runs elsewhere, the work is posted, and the
// posted work first checks that the same delegate is still set, so one replaced in the meantime is
// left alone. Without an installed main queue, it is set at once on the caller's thread.
void HTTPRequest::setDownloadProgressDelegate(HTTPProgressDelegate* display) {
    {
        std::lock_guard lock(mutex_);
        downloadProgressDelegate_ = display;
    }
    if (!display) return;
    if (MainQueue::isMainThread() || !MainQueue::isInstalled()) {
        display->setMaxValue(1.0);
    } else {
        MainQueue::async([display, self = shared_from_this()] {
            if (self->downloadProgressDelegate() == display) display->setMaxValue(1.0);
        });
    }
}

std::shared_ptr<HTTPRequestQueue> HTTPRequest::queue() const {
    std::lock_guard lock(mutex_);
    return queue_;
}

void HTTPRequest::setQueue(std::shared_ptr<HTTPRequestQueue> queue) {
    std::lock_guard lock(mutex_);
    queue_ = std::move(queue);
}

int HTTPRequest::responseStatusCode() const {
    std::lock_guard lock(mutex_);
    return responseStatusCode_;
}
std::optional<std::string> HTTPRequest::responseStatusMessage() const {
    std::lock_guard lock(mutex_);
    return responseStatusMessage_;
}
std::optional<std::string> HTTPRequest::responseHeader(const std::string& lowerName) const {
    std::lock_guard lock(mutex_);
    const auto it = responseHeaders_.find(lowerName);
    if (it == responseHeaders_.end()) return std::nullopt;
    return it->second;
}
std::optional<HVError> HTTPRequest::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}
// The shared_future is copied under the lock and waited on outside it, so the network thread can
// still lock the request while the digest finishes.
std::optional<std::string> HTTPRequest::receivedSHA256() const {
    std::optional<std::shared_future<std::string>> digest;
    {
        std::lock_guard lock(mutex_);
        digest = receivedSHA256_;
    }
    // The last pieces of the body may still be in the digest: waited for here, by the
    // one who asks, not by the network thread before the next request.
    if (!digest) return std::nullopt;
    return digest->get();
}
// A relaxed atomic read without the lock, usable from any thread while the body arrives. It
// includes the bytes of a resumed partial file.
std::uint64_t HTTPRequest::bytesReadSoFar() const { return bytesReadSoFar_.load(std::memory_order_relaxed); }
std::string HTTPRequest::responseData() const {
    std::lock_guard lock(mutex_);
    return responseData_;
}
long long HTTPRequest::contentLength() const {
    std::lock_guard lock(mutex_);
    return contentLength_;
}
bool HTTPRequest::isComplete() const {
    std::lock_guard lock(mutex_);
    return complete_;
}
bool HTTPRequest::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}
bool HTTPRequest::isExecuting() const {
    std::lock_guard lock(mutex_);
    return inProgress_;
}
bool HTTPRequest::isFinished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}
int HTTPRequest::retryCount() const {
    std::lock_guard lock(mutex_);
    return retryCount_;
}
int HTTPRequest::redirectCount() const {
    std::lock_guard lock(mutex_);
    return redirectCount_;
}
int HTTPRequest::authenticationRetryCount() const {
    std::lock_guard lock(mutex_);
    return credentialFlow_.retryCount();
}
std::string HTTPRequest::description() const {
    std::lock_guard lock(mutex_);
    return fmt::format("<HTTPRequest: {}>", url_);
}

std::uint64_t HTTPRequest::averageBandwidthUsedPerSecond() {
    return HTTPBandwidthMeter::shared().averageBandwidthUsedPerSecond();
}
void HTTPRequest::setMaxBandwidthPerSecond(std::uint64_t bytes) {
    HTTPBandwidthMeter::shared().setMaxBandwidthPerSecond(bytes);
}
std::uint64_t HTTPRequest::maxBandwidthPerSecond() { return HTTPBandwidthMeter::shared().maxBandwidthPerSecond(); }

void HTTPRequest::clearSession() { HTTPCredentialStore::shared().clear(); }

// Built once per process. The locale is the first non-empty of LC_ALL, LC_MESSAGES and LANG, cut
// at the first '.' or '@', so "de_DE.UTF-8" becomes "de_DE", and nothing at all becomes "C". If
// uname fails the string is empty, and startRequest then sends no User-Agent.
std::string HTTPRequest::defaultUserAgentString() {
    static const std::string agent = [] {
        utsname system{};
        if (::uname(&system) != 0) return std::string();
        std::string locale;
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* value = std::getenv(name);
            if (value && *value) {
                locale = value;
                break;
            }
        }
        locale = locale.substr(0, locale.find_first_of(".@"));
        if (locale.empty()) locale = "C";
        return fmt::format("Halvena {} (X11; Linux {}; {})", HALVENA_VERSION, system.release, locale);
    }();
    return agent;
}

// ---- starting, cancelling, retrying ----

void HTTPRequest::startAsynchronous() { HTTPRequestQueue::sharedQueue().addOperation(shared_from_this()); }

// A cancelled request ends as a failure with the cancelled error type. A request that is already
// complete or cancelled is left as it is.
void HTTPRequest::cancel() {
    HTTPNetworkThread::shared().run([self = shared_from_this()] {
        std::lock_guard lock(self->mutex_);
        if (self->cancelled_ || self->complete_) return;
        HVLog("[STATUS] Request cancelled: {}", self->description());
        self->failOnNetworkThread(requestError(kRequestCancelledErrorType, "The request was cancelled"));
        self->cancelled_ = true;
    });
}

// nullopt does nothing, and failOnNetworkThread itself ignores a request that has already
// completed.
void HTTPRequest::failWithError(const std::optional<HVError>& error) {
    if (!error) return;
    HTTPNetworkThread::shared().run([self = shared_from_this(), error] {
        std::lock_guard lock(self->mutex_);
        self->failOnNetworkThread(*error);
    });
}

// Acts only while the flow waits for credentials and the request is still open. The username_ and
// password_ the caller set are handed to the flow, the request leaves the line and starts a new
// attempt, and the next waiting request gets its turn.
void HTTPRequest::retryUsingSuppliedCredentials() {
    HTTPNetworkThread::shared().run([self = shared_from_this()] {
        std::lock_guard lock(self->mutex_);
        if (!self->credentialFlow_.isWaiting() || self->complete_) return;
        self->credentialFlow_.supplied(self->username_, self->password_);
        HTTPCredentialFlow::leaveLine(self);
        self->startRequest();
        self->handCredentialTurnOn();
    });
}

// A request completed before it ever started, for example one cancelled while queued, only ends
// its operation so the queue can move on.
void HTTPRequest::startOnNetworkThread() {
    std::lock_guard lock(mutex_);
    if (complete_) {
        endOperation();
        return;
    }
    inProgress_ = true;
    HVLog("[STATUS] Starting asynchronous request {}", description());
    startRequest();
}

// Opens the connection; also each time the request starts again (time-out,
// lost connection, redirect, credentials).
void HTTPRequest::startRequest() {
    // The previous attempt's easy handle, connection and header list are released before anything
    // new is built.
    tearDownTransfer();
    discardTemporaryFiles();
    headBytes_.clear();
    headLineCount_ = 0;
    headersComplete_ = false;
    needsAuthentication_ = false;
    needsProxyAuthentication_ = false;
    redirectURL_.reset();
    gzipEncoded_ = false;
    transferError_.reset();
    transferPaused_ = false;
    totalBytesRead_ = 0;
    bytesReadSoFar_ = 0;
    bytesReceived_ = 0;
    contentLength_ = -1;
    receivedSHA256_.reset();
    // Only GET file downloads with both paths set can resume, and never the size request. A POST
    // to a file, for example, always starts over.
    const bool resumable = allowResumeForFileDownloads_ && !temporaryFileDownloadPath_.empty() &&
                           !downloadDestinationPath_.empty() && !isSizeRequest_ && requestMethod_ == "GET";
    // The size request passes no destination, so its empty HEAD body is written nowhere.
    body_.begin(isSizeRequest_ ? std::string() : downloadDestinationPath_,
                resumable ? temporaryFileDownloadPath_ : std::string(), computesSHA256_);
    responseData_.clear();
    responseHeaders_.clear();
    // The flow must not take the previous attempt's Authorization as sent on this one.
    credentialFlow_.forgetSent();
    if (bytesReportedToQueue_ > 0) {
        // The bytes of the abandoned attempt come off the queue's count again.
        const auto taken = -static_cast<std::int64_t>(bytesReportedToQueue_);
        bytesReportedToQueue_ = 0;
        if (queue_)
            HTTPNetworkThread::shared().toMain(
                [q = queue_, self = shared_from_this(), taken] { q->requestDidReceiveBytes(self, taken); });
    }

    // Parsed again on each attempt because url_ changes when a redirect is followed.
    const auto parsed = parseURL(url_);
    if (!parsed) {
        failOnNetworkThread(requestError(kUnableToCreateRequestErrorType, "Unable to create request (bad url?)"));
        return;
    }
    easy_ = curl_easy_init();
    if (!easy_) {
        failOnNetworkThread(requestError(kInternalErrorWhileBuildingRequestType, "Unable to create read stream"));
        return;
    }
    const std::string agent = userAgent_.empty() ? defaultUserAgentString() : userAgent_;
    // An empty agent, which happens only when uname failed, sends no User-Agent header at all.
    if (!agent.empty()) headerList_ = curl_slist_append(headerList_, ("User-Agent: " + agent).c_str());
    // A range is of the file's own bytes: a resumable body comes as it is.
    if (allowCompressedResponse_ && !body_.resumable())
        headerList_ = curl_slist_append(headerList_, "Accept-Encoding: gzip");
    // rangeFrom() is above 0 only when body_ kept a partial file. For example, 1048576 bytes on
    // disk give "Range: bytes=1048576-".
    if (const std::uint64_t from = body_.rangeFrom(); from > 0) {
        headerList_ = curl_slist_append(headerList_, fmt::format("Range: bytes={}-", from).c_str());
        // Without the validator the file was fetched under, the rest of another version
        // would be appended; the digest at the end still catches that.
        if (const std::string& etag = body_.validator(); !etag.empty())
            headerList_ = curl_slist_append(headerList_, ("If-Range: " + etag).c_str());
    }
    // The flow decides whether credentials go out before any challenge, and in which scheme; an
    // empty string means no header is sent.
    const std::string authorization = credentialFlow_.authorization(
        credentialContext(parsed->server, parsed->username, parsed->password), requestMethod_, parsed->target);
    if (!authorization.empty())
        headerList_ = curl_slist_append(headerList_, ("Authorization: " + authorization).c_str());

    curl_easy_setopt(easy_, CURLOPT_URL, parsed->withoutCredentials.c_str());
    // finishTransfers reads this pointer back to find the request whose transfer ended.
    curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // curl must not use signals for its time-outs in this process, where many threads run.
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // HEAD goes through CURLOPT_NOBODY so that curl does not wait for a body; other verbs besides
    // GET are sent as a custom method.
    if (requestMethod_ == "HEAD") {
        curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    } else if (requestMethod_ != "GET") {
        curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, requestMethod_.c_str());
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &HTTPRequest::writeCallback);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &HTTPRequest::headerCallback);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    // A false setting turns off both the peer check and the host-name check.
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, validatesSecureCertificate_ ? 1L : 0L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, validatesSecureCertificate_ ? 2L : 0L);
    curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, shouldAttemptPersistentConnection_ ? 0L : 1L);
    // How long an idle connection may be reused is the pool's to say, by our clock
    // and the server's "Keep-Alive"; curl's own limit only stays as a backstop.
    HTTPConnectionPool::shared().attach(easy_);
    curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, 86400L);
    curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &HTTPRequest::prerequestCallback);
    curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
    // Clamped to between 0 and 86400 seconds, so 2.5 gives 2500 ms. A "Keep-Alive: timeout=" in
    // the response may replace it.
    reuseConnectionFor_ = std::chrono::duration_cast<Clock::Duration>(
        std::chrono::duration<double>(std::clamp(persistentConnectionTimeoutSeconds_, 0.0, 86400.0)));
    // Set only for the attempt after a lost connection, and cleared at once so later attempts may
    // reuse connections again.
    if (freshConnection_) curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
    freshConnection_ = false;
    // Reads are as large as the biggest chunk; under a bandwidth limit they shrink
    // to a quarter of a second's allowance, so pauses stay short and even.
    const std::uint64_t limit = HTTPBandwidthMeter::shared().maxBandwidthPerSecond();
    // A limit of 40000 B/s gives 10000-byte reads, 2000 B/s is raised to 1024, and 1 MB/s is
    // capped at 16384. With no limit, reads are 262144 bytes.
    const long bufferSize = limit > 0 ? static_cast<long>(std::clamp<std::uint64_t>(limit / 4, 1024, 16384)) : 262144L;
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, bufferSize);

    // Connections the pool holds as expired are closed before curl picks one, so none of them is
    // reused.
    HTTPConnectionPool::shared().closeExpired(Clock::shared().now());
    if (curl_multi_add_handle(HTTPNetworkThread::shared().multi(), easy_) != CURLM_OK) {
        failOnNetworkThread(requestError(kInternalErrorWhileBuildingRequestType, "Unable to start HTTP connection"));
        return;
    }
    // lastActivity_ drives the idle time-out, and attemptStarted_ drives the deadline for the
    // headers.
    lastActivity_ = Clock::shared().now();
    attemptStarted_ = lastActivity_;
    // Registering keeps the request alive, lets the status tick examine it and lets
    // finishTransfers find it.
    HTTPNetworkThread::shared().addRunning(shared_from_this());
    reportStarted();
}

// Gathers what the credential flow needs. Credentials taken from the URL are kept apart from the
// ones set on the request.
HTTPCredentialFlow::Context HTTPRequest::credentialContext(const HTTPServerKey& server, std::string urlUsername,
                                                           std::string urlPassword) const {
    HTTPCredentialFlow::Context context;
    context.url = url_;
    context.server = server;
    context.urlUsername = std::move(urlUsername);
    context.urlPassword = std::move(urlPassword);
    context.username = username_;
    context.password = password_;
    context.useSessionPersistence = useSessionPersistence_;
    context.useKeychainPersistence = useKeychainPersistence_;
    context.presentBeforeChallenge = shouldPresentCredentialsBeforeChallenge_;
    context.description = description();
    return context;
}

// The handle leaves the multi before it is cleaned up. The connection goes back to the pool as
// idle, reusable for reuseConnectionFor_ from now.
void HTTPRequest::tearDownTransfer() {
    if (easy_) {
        curl_multi_remove_handle(HTTPNetworkThread::shared().multi(), easy_);
        curl_easy_cleanup(easy_);
        easy_ = nullptr;
    }
    if (connection_) {
        // Back in curl's pool (unless curl closed it, which the pool noticed).
        HTTPConnectionPool::shared().idle(*connection_, Clock::shared().now(), reuseConnectionFor_);
        connection_.reset();
    }
    if (headerList_) {
        curl_slist_free_all(headerList_);
        headerList_ = nullptr;
    }
    transferPaused_ = false;
}

void HTTPRequest::discardTemporaryFiles() { body_.abandon(); }

// ---- the response ----

std::size_t HTTPRequest::headerCallback(char* data, std::size_t size, std::size_t count, void* self) {
    // Runs on the network thread inside curl_multi_perform. Returning the full size tells curl
    // every byte was taken.
    auto* request = static_cast<HTTPRequest*>(self);
    std::lock_guard lock(request->mutex_);
    request->handleHeaderLine(std::string_view(data, size * count));
    return size * count;
}

void HTTPRequest::handleHeaderLine(std::string_view raw) {
    lastActivity_ = Clock::shared().now();
    // A status line starts the head afresh, so a "100 Continue" followed by "200 OK" keeps only
    // the second head.
    if (raw.rfind("HTTP/", 0) == 0) {
        // A new response begins (after an interim 1xx one, the real one).
        headBytes_.assign(raw);
        headLineCount_ = 1;
        responseHeaders_.clear();
        return;
    }
    // Nothing before a status line counts, nor trailers after the body.
    if (headBytes_.empty() || headersComplete_) return;
    // The blank line ends a head. An interim 1xx head is dropped while the next status line is
    // awaited. An unreadable head sets transferError_, which makes handleBody refuse the body so
    // that curl stops the transfer.
    if (trimmed(raw).empty()) {
        std::string why;
        const auto head = HTTPResponseHead::parse(headBytes_, &why);
        if (head && head->isInterim()) return;
        if (!head) {
            headersComplete_ = true;
            transferError_ = requestError(kConnectionFailureErrorType, "A connection failure occurred",
                                          "the server sent an unreadable response: " + why);
            return;
        }
        handleResponseHead(*head);
        return;
    }
    // headLineCount_ starts at 1 for the status line, so at most kMaxHeaderLines field lines are
    // kept. Any lines beyond that are dropped without error.
    if (headLineCount_ > HTTPResponseHead::kMaxHeaderLines) return;
    ++headLineCount_;
    headBytes_.append(raw);
    // Each field shows as it arrives (a slow head can be watched); the whole head, once
    // read, replaces them with the folded lines joined.
    if (auto field = HTTPResponseHead::parseField(trimmedLineEnd(raw))) responseHeaders_.emplace(std::move(*field));
}

// Receives only final heads, because handleHeaderLine returns before this for interim ones.
void HTTPRequest::handleResponseHead(const HTTPResponseHead& head) {
    const std::string& statusLine = head.statusLine;
    const int code = head.statusCode;
    responseStatusCode_ = code;
    responseStatusMessage_ = statusLine;
    responseHeaders_ = head.headers;
    headersComplete_ = true;
    speedCheckpoint_ = Clock::shared().now();
    speedCheckpointBytes_ = bytesReceived_;
    needsAuthentication_ = code == 401;
    needsProxyAuthentication_ = code == 407;
    const auto header = [&](const char* name) { return head.field(name); };

    // Only 301, 302, 303 and 307 with a Location are followed. Other 3xx codes, 308 among them,
    // are taken as the final response.
    if (shouldRedirect_ && (code == 301 || code == 302 || code == 303 || code == 307) && !head.location.empty()) {
        redirectURL_ = resolveURL(url_, head.location);
        // 307 keeps the method, while the other codes switch to GET when the redirect is followed.
        redirectToGet_ = code != 307;
        if (!redirectURL_) redirectURL_ = "";  // unusable: the next start fails with code 5
    }
    contentLength_ = head.contentLength;
    // Chunk sizes by the announced length: small bodies in small writes.
    const long long size = std::max(contentLength_, 0LL);
    // An unknown length (-1) counts as 0 and gives 16384. For example, 100000 bytes give 65536,
    // and 1 MB gives 262144.
    chunkSize_ = size <= 65536 ? 16384 : size > 262144 ? 262144 : 65536;

    if (shouldAttemptPersistentConnection_) {
        // curl ends reuse itself for "Connection: close" and plain HTTP/1.0; a
        // "Keep-Alive" allowing fewer than 6 more requests ends it here, and its
        // "timeout=" is how long the server keeps the connection once idle.
        if (head.keepAliveMax && *head.keepAliveMax < 6) curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
        if (head.keepAliveTimeout)
            reuseConnectionFor_ = std::chrono::seconds(std::min<long long>(*head.keepAliveTimeout, 86400));
    }
    gzipEncoded_ = head.gzipEncoded;
    // Credentials that were sent and drew neither a 401 nor a 407 are reported as passed, so the
    // flow may keep them.
    if (code != 401 && code != 407 && credentialFlow_.hasSent()) {
        if (const auto parsed = parseURL(url_)) credentialFlow_.passed(credentialContext(parsed->server, {}, {}));
    }
    // Redirect and challenge responses are left out, because their bodies are thrown away.
    if (body_.resumable() && !redirectURL_ && code != 401 && code != 407) {
        // A 206 from the byte asked for continues the partial file; anything else replaces it.
        transferError_ = body_.acceptResponse(code, statusLine, header("content-range"), header("etag"));
        // Logged only when a range was asked for and the status is below 500.
        if (body_.rangeFrom() > 0 && code < 500) {
            HVLog("[STATUS] Request {} {} (status {}, partial file of {} bytes)", description(),
                  body_.bodyOffset() > 0 ? "resumes" : "starts over", code, body_.rangeFrom());
        }
    }
}

// curl is about to send the request: note which connection it chose, so the
// pool counts it busy and knows what to mark idle afterwards.
int HTTPRequest::prerequestCallback(void* self, char*, char* localIP, int, int localPort) {
    auto* request = static_cast<HTTPRequest*>(self);
    std::lock_guard lock(request->mutex_);
    // curl reports the local address and port of the connection it chose, and the pool maps them
    // to its own record, which tearDownTransfer later returns as idle.
    request->connection_ = HTTPConnectionPool::shared().inUse(localIP, localPort);
    return CURL_PREREQFUNC_OK;
}

std::size_t HTTPRequest::writeCallback(char* data, std::size_t size, std::size_t count, void* self) {
    auto* request = static_cast<HTTPRequest*>(self);
    std::lock_guard lock(request->mutex_);
    return request->handleBody(data, size * count);
}

std::size_t HTTPRequest::handleBody(const char* data, std::size_t size) {
    const auto now = Clock::shared().now();
    auto& meter = HTTPBandwidthMeter::shared();
    // CURL_WRITEFUNC_PAUSE leaves this data with curl, which delivers it again after
    // curl_easy_pause(CURLPAUSE_CONT). Listing the request as paused lets resumePaused continue it
    // when the meter allows, and nothing is counted until then.
    if (meter.isThrottled(now)) {
        transferPaused_ = true;
        HTTPNetworkThread::shared().addPaused(shared_from_this());
        return CURL_WRITEFUNC_PAUSE;
    }
    lastActivity_ = now;
    // bytesReceived_ counts every byte, the discarded bodies of redirects and challenges among
    // them, for the idle, speed and bandwidth checks.
    bytesReceived_ += size;
    meter.addBytes(size, now);
    // The body of a redirect or a challenge is not the body we want.
    if (redirectURL_ || needsAuthentication_ || needsProxyAuthentication_) return size;
    // Returning less than was given makes curl fail the transfer, and handleTransferDone then
    // reports transferError_ instead of curl's code.
    if (transferError_) return 0;  // the headers already said this body is unusable
    // The limit includes the bytes of a resumed partial file. With a 10 MB limit and 8 MB already
    // on disk, the transfer stops after 2 MB more.
    if (maxResponseSize_ > 0 && body_.bodyOffset() + totalBytesRead_ + size > maxResponseSize_) {
        transferError_ = tooLargeError(maxResponseSize_);
        return 0;
    }
    totalBytesRead_ += size;
    bytesReadSoFar_.store(body_.bodyOffset() + totalBytesRead_, std::memory_order_relaxed);
    if (downloadDestinationPath_.empty()) {
        if (responseData_.size() + size > kMaxResponseDataSize) {
            transferError_ = requestError(kConnectionFailureErrorType, "A connection failure occurred",
                                          "the response is too large to keep in memory");
            return 0;
        }
        responseData_.append(data, size);
        return size;
    }
    // The file is opened at the first body byte, once the head has given the encoding and the
    // chunk size.
    if (!body_.isOpen()) transferError_ = body_.open(gzipEncoded_, chunkSize_);
    if (!transferError_) transferError_ = body_.write(data, size);
    return transferError_ ? 0 : size;
}

std::string HTTPRequest::resumeStatePath(const std::string& partialPath) {
    return HTTPBodyFile::statePath(partialPath);
}

void HTTPRequest::removePartialDownload(const std::string& partialPath) { HTTPBodyFile::removePartial(partialPath); }

std::uint64_t HTTPRequest::partialDownloadSize() const {
    std::lock_guard lock(mutex_);
    return body_.bodyOffset();
}

void HTTPRequest::resumeTransfer() {
    std::lock_guard lock(mutex_);
    // A resume that arrives after the request restarted, finished or stopped pausing does nothing.
    if (!easy_ || complete_ || !transferPaused_) return;
    transferPaused_ = false;
    lastActivity_ = Clock::shared().now();
    curl_easy_pause(easy_, CURLPAUSE_CONT);
}

// An error the request recorded itself comes first. When the request refused a write, curl only
// reports that the write failed, which says less than transferError_.
void HTTPRequest::handleTransferDone(int curlCode) {
    std::lock_guard lock(mutex_);
    if (complete_ || !easy_) return;
    const auto result = static_cast<CURLcode>(curlCode);
    if (transferError_) {
        failOnNetworkThread(*transferError_);
        return;
    }
    if (result != CURLE_OK) {
        // retriedAfterLostConnection_ is not reset by startRequest, so across all attempts,
        // redirects included, only one such retry happens.
        if (isLostConnection(result) && !retriedAfterLostConnection_) {
            retriedAfterLostConnection_ = true;
            freshConnection_ = true;
            HVLog("[CONNECTION] Request {} lost its connection ({}), starting again", description(),
                  curl_easy_strerror(result));
            startRequest();
            return;
        }
        if (isSecureTransportError(result)) {
            failOnNetworkThread(requestError(
                kConnectionFailureErrorType,
                "A connection failure occurred: SSL problem (Possible causes may include a bad/expired/self-signed "
                "certificate, clock set to wrong date)",
                curl_easy_strerror(result)));
            return;
        }
        failOnNetworkThread(
            requestError(kConnectionFailureErrorType, "A connection failure occurred", curl_easy_strerror(result)));
        return;
    }
    if (redirectURL_) {
        ++redirectCount_;
        // redirectCount_ counts over the whole request, so five redirects are followed and the
        // sixth fails.
        if (redirectCount_ >= 6) {
            failOnNetworkThread(
                requestError(kTooMuchRedirectionErrorType, "The request failed because it redirected too many times"));
            return;
        }
        HVLog("[REDIRECT] Request {} will redirect to {}", description(), *redirectURL_);
        url_ = *redirectURL_;
        if (redirectToGet_) requestMethod_ = "GET";
        credentialFlow_.redirected();
        startRequest();
        return;
    }
    if (needsAuthentication_) {
        // The transfer is torn down before the challenge is handled, so its connection is back in
        // the pool even if the request then waits for the user.
        tearDownTransfer();
        handleAuthenticationChallenge();
        return;
    }
    // A proxy challenge is not answered: the request fails.
    if (needsProxyAuthentication_) {
        failOnNetworkThread(requestError(kAuthenticationErrorType, "Authentication needed"));
        return;
    }
    completeBody();
}

// The body is complete: put it in place and report the request finished.
void HTTPRequest::completeBody() {
    tearDownTransfer();
    // The body file is opened here if no byte ever arrived, so an empty body still ends as an
    // empty file.
    if (!downloadDestinationPath_.empty() && !isSizeRequest_) {
        if (!body_.isOpen()) transferError_ = body_.open(gzipEncoded_, chunkSize_);
        if (!transferError_) transferError_ = body_.finish(maxResponseSize_);
        if (transferError_) {
            failOnNetworkThread(*transferError_);
            return;
        }
        // The digest may still be running. receivedSHA256() waits for it on the asking thread.
        receivedSHA256_ = body_.sha256Later();
    } else if (gzipEncoded_ && !responseData_.empty()) {
        if (const auto failure = inflateMemory(responseData_, maxResponseSize_)) {
            failOnNetworkThread(*failure);
            return;
        }
    }
    reportFinished();
}

// ---- authentication ----

void HTTPRequest::handleAuthenticationChallenge() {
    // Every WWW-Authenticate value is gathered, in the order the multimap holds them.
    std::vector<std::string> values;
    const auto range = responseHeaders_.equal_range("www-authenticate");
    for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
    const auto parsed = parseURL(url_);
    if (!parsed) {
        failOnNetworkThread(requestError(kUnableToCreateRequestErrorType, "Unable to create request (bad url?)"));
        return;
    }
    auto context = credentialContext(parsed->server, parsed->username, parsed->password);
    // A size request also passes its main request's credentials, for the flow to consider.
    if (isSizeRequest_) {
        if (const auto main = mainRequest_.lock()) {
            context.mainUsername = main->username();
            context.mainPassword = main->password();
        }
    }
    const auto step = credentialFlow_.challenged(values, context);
    if (step.tookChallenge) responseHeaders_.clear();
    switch (step.kind) {
        case HTTPCredentialFlow::Step::Kind::Retry:
            startRequest();
            return;
        case HTTPCredentialFlow::Step::Kind::Ask:
            // Waiting: no connection and no time-out running.
            HTTPNetworkThread::shared().removeRunning(this);
            // When nobody can be asked, the request fails instead of waiting.
            if (!credentialFlow_.ask(shared_from_this())) {
                failOnNetworkThread(requestError(kAuthenticationErrorType, "Authentication needed"));
            }
            return;
        case HTTPCredentialFlow::Step::Kind::Fail:
            failOnNetworkThread(*step.error);
            return;
    }
}

// The request stops asking or waiting: the next one in line takes its turn.
void HTTPRequest::handCredentialTurnOn() {
    // The next request in line is locked on its own. It is skipped if it has completed or has
    // stopped waiting; otherwise it handles its challenge again, and may then retry, ask or fail.
    HTTPCredentialFlow::handTurnOn(shared_from_this(), [](const HTTPRequestPtr& next) {
        std::lock_guard nextLock(next->mutex_);
        if (next->complete_ || !next->credentialFlow_.isWaiting()) return;
        next->credentialFlow_.stopWaiting();
        next->handleAuthenticationChallenge();
    });
}

// ---- status tick, progress ----

void HTTPRequest::checkRequestStatus() {
    // Called from the network thread's status tick, every kStatusInterval.
    std::lock_guard lock(mutex_);
    if (complete_ || !easy_) return;
    const auto now = Clock::shared().now();
    if (transferPaused_) {
        // Paused by our own bandwidth limit: neither idle nor slow.
        lastActivity_ = now;
        speedCheckpoint_ = now;
        speedCheckpointBytes_ = bytesReceived_;
    }
    const auto seconds = [](Clock::Duration d) { return std::chrono::duration<double>(d).count(); };
    // No header line or body byte for timeOutSeconds_ restarts the attempt, up to
    // numberOfTimesToRetryOnTimeout_ times. With 2 retries, for example, three attempts time out
    // before the request fails.
    if (timeOutSeconds_ > 0 && seconds(now - lastActivity_) > timeOutSeconds_) {
        if (retryCount_ >= numberOfTimesToRetryOnTimeout_) {
            failOnNetworkThread(requestError(kRequestTimedOutErrorType, "The request timed out"));
            return;
        }
        ++retryCount_;
        HVLog("[STATUS] Request {} timed out, starting again (retry {})", description(), retryCount_);
        startRequest();
        return;
    }
    // Activity alone proves little: a server may send a header line or a byte now and
    // then for ever. The headers have a deadline, the body a least rate.
    if (!headersComplete_) {
        if (headersTimeOutSeconds_ > 0 && seconds(now - attemptStarted_) > headersTimeOutSeconds_) {
            failOnNetworkThread(
                requestError(kRequestTimedOutErrorType, "The request timed out",
                             fmt::format("no response headers within {} seconds", headersTimeOutSeconds_)));
            return;
        }
    } else if (lowSpeedLimit_ > 0 && lowSpeedTimeSeconds_ > 0) {
        const double since = seconds(now - speedCheckpoint_);
        const auto moved = static_cast<double>(bytesReceived_ - speedCheckpointBytes_);
        // With a limit of 1000 B/s and 3 seconds since the checkpoint, 3000 bytes move the
        // checkpoint forward. Fewer bytes fail the request once the seconds since the checkpoint
        // reach lowSpeedTimeSeconds_.
        if (moved >= static_cast<double>(lowSpeedLimit_) * since) {
            speedCheckpoint_ = now;
            speedCheckpointBytes_ = bytesReceived_;
        } else if (since >= lowSpeedTimeSeconds_) {
            failOnNetworkThread(requestError(
                kRequestTimedOutErrorType, "The server is sending too slowly",
                fmt::format("less than {} bytes a second for {} seconds", lowSpeedLimit_, lowSpeedTimeSeconds_)));
            return;
        }
    }
    updateProgress();
}

void HTTPRequest::updateProgress() {
    // Redirects, challenges, size requests and heads not yet read report nothing. An unknown
    // length reports only once the request is complete.
    if (!headersComplete_ || redirectURL_ || needsAuthentication_ || needsProxyAuthentication_ || isSizeRequest_)
        return;
    if (contentLength_ < 0 && !complete_) return;
    auto self = shared_from_this();
    if (showAccurateProgress_) {
        // delta is what the queue has not been told yet. For example, 5000 bytes read after 3000
        // reported give 2000.
        const auto delta = static_cast<std::int64_t>(totalBytesRead_ - bytesReportedToQueue_);
        // For example, 500 of 2000 bytes gives 0.25. The display is clamped to 1, because a
        // resumed body's bytes can exceed what this attempt announced.
        const double fraction = contentLength_ > 0
                                    ? static_cast<double>(totalBytesRead_) / static_cast<double>(contentLength_)
                                    : (complete_ ? 1.0 : 0.0);
        if (delta == 0 && !complete_) return;
        bytesReportedToQueue_ = totalBytesRead_;
        HTTPNetworkThread::shared().toMain([self, q = queue_, delta, fraction] {
            if (q && delta != 0) q->requestDidReceiveBytes(self, delta);
            if (auto* bar = self->downloadProgressDelegate()) bar->setDoubleValue(std::min(fraction, 1.0));
        });
    } else if (complete_ && !reportedCompletion_) {
        reportedCompletion_ = true;
        HTTPNetworkThread::shared().toMain([self, q = queue_] {
            if (q) q->requestDidReceiveBytes(self, 1);
            if (auto* bar = self->downloadProgressDelegate()) bar->setDoubleValue(1.0);
        });
    }
}

// ---- ending ----

void HTTPRequest::reportStarted() {
    // Size requests report neither their start nor their end to the delegate or the queue.
    if (isSizeRequest_) return;
    HTTPNetworkThread::shared().toMain([self = shared_from_this(), q = queue_] {
        HTTPRequestDelegate* delegate = self->delegate();
        const HTTPRequestSelector selector = self->didStartSelector();
        if (delegate && selector) (delegate->*selector)(self);
        if (q) q->requestStarted(self);
    });
}

void HTTPRequest::reportFinished() {
    // The flags are set before updateProgress so that the final progress goes out with complete_
    // true.
    complete_ = true;
    inProgress_ = false;
    finished_ = true;
    updateProgress();
    HVLog("[STATUS] Request finished: {}", description());
    endOperation();
    if (isSizeRequest_) return;
    HTTPNetworkThread::shared().toMain([self = shared_from_this(), q = queue_] {
        HTTPRequestDelegate* delegate = self->delegate();
        const HTTPRequestSelector selector = self->didFinishSelector();
        if (delegate && selector) (delegate->*selector)(self);
        if (q) q->requestFinished(self);
        // Dropping the queue after the notices releases the request's hold on it.
        self->setQueue(nullptr);
    });
}

void HTTPRequest::failOnNetworkThread(const HVError& error) {
    if (complete_) return;  // a request fails once
    error_ = error;
    complete_ = true;
    inProgress_ = false;
    finished_ = true;
    // A request that fails while waiting for credentials, or in line for them, leaves that line,
    // and the last step passes the turn on, so no other request stays blocked behind it.
    credentialFlow_.stopWaiting();
    tearDownTransfer();
    discardTemporaryFiles();
    auto self = shared_from_this();
    HTTPCredentialFlow::leaveLine(self);
    HVLog("[STATUS] Request failed: {} {}{}", description(), error.description,
          error.underlyingError.empty() ? "" : " (" + error.underlyingError + ")");
    endOperation();
    if (!isSizeRequest_) {
        HTTPNetworkThread::shared().toMain([self, queue = queue_] {
            HTTPRequestDelegate* delegate = self->delegate();
            const HTTPRequestSelector selector = self->didFailSelector();
            if (delegate && selector) (delegate->*selector)(self);
            if (queue) queue->requestFailed(self);
            self->setQueue(nullptr);
        });
    }
    handCredentialTurnOn();
}

void HTTPRequest::endOperation() {
    // Runs once, whether the request finished, failed, or completed before it started.
    if (operationEnded_) return;
    operationEnded_ = true;
    auto self = shared_from_this();
    HTTPNetworkThread::shared().removeRunning(this);
    // A failed size request fails its main request too, and an unknown length turns off the main
    // request's accurate progress.
    if (isSizeRequest_) {
        // Settled before the queue may start the main request.
        if (auto main = mainRequest_.lock()) {
            std::lock_guard mainLock(main->mutex_);
            if (error_) {
                main->failOnNetworkThread(*error_);
            } else if (contentLength_ < 0) {
                main->showAccurateProgress_ = false;
            }
            if (queue_)
                HTTPNetworkThread::shared().toMain([q = queue_, self, main] { q->sizeRequestEnded(self, main); });
        }
    }
    // The request reports to its own queue, or to the shared one when it has none.
    if (queue_) {
        queue_->operationEnded(this);
    } else {
        HTTPRequestQueue::sharedQueue().operationEnded(this);
    }
}

}  // namespace hv

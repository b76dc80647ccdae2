#include "net/client/HTTPRequest.h"

#include "core/HVLog.h"
#include "core/MainQueue.h"
#include "net/client/HTTPBandwidthMeter.h"
#include "net/client/HTTPKeychain.h"
#include "net/client/HTTPNetworkThread.h"
#include "net/client/HTTPRequestQueue.h"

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
#include <deque>

namespace hv {
namespace {

HVError requestError(int code, std::string description, std::string underlying = {}) {
    return HVError{kHTTPRequestErrorDomain, code, std::move(description), std::move(underlying)};
}

std::string lowerCase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// The parts of a URL the client needs, read with curl's own parser so that what
// we sign (the request target) is what curl sends.
struct ParsedURL {
    std::string withoutCredentials;
    std::string target;  // path and query
    HTTPServerKey server;
    std::string username;
    std::string password;
};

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
        p.server.scheme = lowerCase(urlPart(handle, CURLUPART_SCHEME));
        p.server.host = lowerCase(urlPart(handle, CURLUPART_HOST));
        const std::string port = urlPart(handle, CURLUPART_PORT, CURLU_DEFAULT_PORT);
        std::from_chars(port.data(), port.data() + port.size(), p.server.port);
        p.username = urlPart(handle, CURLUPART_USER, CURLU_URLDECODE);
        p.password = urlPart(handle, CURLUPART_PASSWORD, CURLU_URLDECODE);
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

HVError inflateError(int code) {
    return requestError(kCompressionError, fmt::format("Decompression of data failed with code {}", code));
}

HVError tooLargeError(std::uint64_t limit) {
    return requestError(kConnectionFailureErrorType, "A connection failure occurred",
                        fmt::format("the response is larger than the {} bytes expected", limit));
}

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
        if (status == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) status = Z_BUF_ERROR;
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END) return inflateError(status);
    body = std::move(out);
    return std::nullopt;
}

bool isLostConnection(CURLcode code) {
    return code == CURLE_GOT_NOTHING || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR ||
           code == CURLE_PARTIAL_FILE;
}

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

// Only one request at a time asks for credentials; the others wait their turn
// and look in the credential store again first (the answer may suit them too).
// Network thread only.
struct CredentialQuestions {
    std::weak_ptr<HTTPRequest> asking;
    std::deque<std::weak_ptr<HTTPRequest>> waiting;
};
CredentialQuestions& questions() {
    // Never destroyed, like the network thread that uses it.
    static auto* q = new CredentialQuestions();
    return *q;
}

}  // namespace

// ---- creation and properties ----

HTTPRequest::HTTPRequest(std::string url) : url_(std::move(url)) {}

HTTPRequestPtr HTTPRequest::requestWithURL(const std::string& url) { return HTTPRequestPtr(new HTTPRequest(url)); }

HTTPRequest::~HTTPRequest() {
    // A request dropped while never started may still hold a file: body_ lets it go.
    if (headerList_) curl_slist_free_all(headerList_);
}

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
std::optional<std::string> HTTPRequest::receivedSHA256() const {
    std::lock_guard lock(mutex_);
    return receivedSHA256_;
}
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
    return authenticationRetryCount_;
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

void HTTPRequest::cancel() {
    HTTPNetworkThread::shared().run([self = shared_from_this()] {
        std::lock_guard lock(self->mutex_);
        if (self->cancelled_ || self->complete_) return;
        HVLog("[STATUS] Request cancelled: {}", self->description());
        self->failOnNetworkThread(requestError(kRequestCancelledErrorType, "The request was cancelled"));
        self->cancelled_ = true;
    });
}

void HTTPRequest::failWithError(const std::optional<HVError>& error) {
    if (!error) return;
    HTTPNetworkThread::shared().run([self = shared_from_this(), error] {
        std::lock_guard lock(self->mutex_);
        self->failOnNetworkThread(*error);
    });
}

void HTTPRequest::retryUsingSuppliedCredentials() {
    HTTPNetworkThread::shared().run([self = shared_from_this()] {
        std::lock_guard lock(self->mutex_);
        if (!self->waitingForCredentials_ || self->complete_) return;
        self->waitingForCredentials_ = false;
        self->nextCredentials_ = SentCredentials{self->username_, self->password_, true, true};
        auto& q = questions();
        if (q.asking.lock() == self) q.asking.reset();
        self->startRequest();
        // The next request waiting to ask may find these credentials in the store.
        while (!q.waiting.empty() && !q.asking.lock()) {
            auto next = q.waiting.front().lock();
            q.waiting.pop_front();
            if (!next) continue;
            std::lock_guard nextLock(next->mutex_);
            if (next->complete_ || !next->waitingForCredentials_) continue;
            next->waitingForCredentials_ = false;
            next->handleAuthenticationChallenge();
        }
    });
}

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
    tearDownTransfer();
    discardTemporaryFiles();
    headerLines_.clear();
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
    const bool resumable = allowResumeForFileDownloads_ && !temporaryFileDownloadPath_.empty() &&
                           !downloadDestinationPath_.empty() && !isSizeRequest_ && requestMethod_ == "GET";
    body_.begin(isSizeRequest_ ? std::string() : downloadDestinationPath_,
                resumable ? temporaryFileDownloadPath_ : std::string(), computesSHA256_);
    responseData_.clear();
    responseHeaders_.clear();
    sentCredentials_.reset();
    if (bytesReportedToQueue_ > 0) {
        // The bytes of the abandoned attempt come off the queue's count again.
        const auto taken = -static_cast<std::int64_t>(bytesReportedToQueue_);
        bytesReportedToQueue_ = 0;
        if (queue_)
            MainQueue::async(
                [q = queue_, self = shared_from_this(), taken] { q->requestDidReceiveBytes(self, taken); });
    }

    const auto parsed = parseURL(url_);
    if (!parsed) {
        failOnNetworkThread(requestError(kUnableToCreateRequestErrorType, "Unable to create request (bad url?)"));
        return;
    }
    if (!origin_) origin_ = parsed->server;
    easy_ = curl_easy_init();
    if (!easy_) {
        failOnNetworkThread(requestError(kInternalErrorWhileBuildingRequestType, "Unable to create read stream"));
        return;
    }
    const std::string agent = userAgent_.empty() ? defaultUserAgentString() : userAgent_;
    if (!agent.empty()) headerList_ = curl_slist_append(headerList_, ("User-Agent: " + agent).c_str());
    // A range is of the file's own bytes: a resumable body comes as it is.
    if (allowCompressedResponse_ && !body_.resumable())
        headerList_ = curl_slist_append(headerList_, "Accept-Encoding: gzip");
    if (const std::uint64_t from = body_.rangeFrom(); from > 0) {
        headerList_ = curl_slist_append(headerList_, fmt::format("Range: bytes={}-", from).c_str());
        // Without the validator the file was fetched under, the rest of another version
        // would be appended; the digest at the end still catches that.
        if (const std::string& etag = body_.validator(); !etag.empty())
            headerList_ = curl_slist_append(headerList_, ("If-Range: " + etag).c_str());
    }
    if (!prepareAuthorization(requestMethod_, parsed->target, parsed->server)) return;

    curl_easy_setopt(easy_, CURLOPT_URL, parsed->withoutCredentials.c_str());
    curl_easy_setopt(easy_, CURLOPT_PRIVATE, this);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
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
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, validatesSecureCertificate_ ? 1L : 0L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, validatesSecureCertificate_ ? 2L : 0L);
    curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, shouldAttemptPersistentConnection_ ? 0L : 1L);
    // How long an idle connection may be reused is the pool's to say, by our clock
    // and the server's "Keep-Alive"; curl's own limit only stays as a backstop.
    HTTPConnectionPool::shared().attach(easy_);
    curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, 86400L);
    curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, &HTTPRequest::prerequestCallback);
    curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
    reuseConnectionFor_ = std::chrono::duration_cast<Clock::Duration>(
        std::chrono::duration<double>(std::clamp(persistentConnectionTimeoutSeconds_, 0.0, 86400.0)));
    if (freshConnection_) curl_easy_setopt(easy_, CURLOPT_FRESH_CONNECT, 1L);
    freshConnection_ = false;
    // Reads are as large as the biggest chunk; under a bandwidth limit they shrink
    // to a quarter of a second's allowance, so pauses stay short and even.
    const std::uint64_t limit = HTTPBandwidthMeter::shared().maxBandwidthPerSecond();
    const long bufferSize = limit > 0 ? static_cast<long>(std::clamp<std::uint64_t>(limit / 4, 1024, 16384)) : 262144L;
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, bufferSize);

    HTTPConnectionPool::shared().closeExpired(Clock::shared().now());
    if (curl_multi_add_handle(HTTPNetworkThread::shared().multi(), easy_) != CURLM_OK) {
        failOnNetworkThread(requestError(kInternalErrorWhileBuildingRequestType, "Unable to start HTTP connection"));
        return;
    }
    lastActivity_ = Clock::shared().now();
    attemptStarted_ = lastActivity_;
    HTTPNetworkThread::shared().addRunning(shared_from_this());
    reportStarted();
}

// Adds the "Authorization" header: the credentials chosen after a challenge, or
// those known for the server, sent before it asks.
bool HTTPRequest::prepareAuthorization(const std::string& method, const std::string& target,
                                       const HTTPServerKey& server) {
    // A redirect to another server: what was typed for the first one is not sent there.
    if (origin_ && server != *origin_) return true;
    std::string header;
    if (nextCredentials_ && challenge_) {
        sentCredentials_ = std::exchange(nextCredentials_, std::nullopt);
        sentCredentials_->sentFor = challenge_;
        header = HTTPAuthenticator::authorization(*challenge_, sentCredentials_->username, sentCredentials_->password,
                                                  method, target);
        ++authenticationRetryCount_;
        if (useSessionPersistence_) {
            HTTPCredentialStore::shared().store(HTTPCredential{sentCredentials_->username, sentCredentials_->password,
                                                               url_, server, challenge_->realm, *challenge_});
        }
    } else if (shouldPresentCredentialsBeforeChallenge_ && useSessionPersistence_) {
        std::optional<std::pair<std::string, std::string>> own;
        if (!username_.empty() && !password_.empty()) own.emplace(username_, password_);
        const std::optional<std::string> realm =
            challenge_ ? std::optional<std::string>(challenge_->realm) : std::nullopt;
        if (const auto entry = HTTPCredentialStore::shared().find(url_, server, realm, own)) {
            // In the scheme the server asked for when they were given: Basic only for Basic.
            header =
                HTTPAuthenticator::authorization(entry->challenge, entry->username, entry->password, method, target);
            sentCredentials_ = SentCredentials{entry->username, entry->password, false, false, false, entry->challenge};
        }
    }
    if (!header.empty()) headerList_ = curl_slist_append(headerList_, ("Authorization: " + header).c_str());
    return true;
}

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
    auto* request = static_cast<HTTPRequest*>(self);
    std::lock_guard lock(request->mutex_);
    request->handleHeaderLine(std::string_view(data, size * count));
    return size * count;
}

void HTTPRequest::handleHeaderLine(std::string_view raw) {
    lastActivity_ = Clock::shared().now();
    const std::string line = trimmed(raw);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response begins (after an interim 1xx one, the real one).
        headerLines_.clear();
        headerLines_.push_back(line);
        responseHeaders_.clear();
        return;
    }
    if (line.empty()) {
        if (headerLines_.empty()) return;
        const std::string& status = headerLines_.front();
        const auto space = status.find(' ');
        int code = 0;
        if (space != std::string::npos) std::from_chars(status.data() + space + 1, status.data() + status.size(), code);
        if (code >= 100 && code < 200) return;
        handleResponseHeaders();
        return;
    }
    if (headerLines_.empty() || headerLines_.size() > 1000) return;
    headerLines_.push_back(line);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        responseHeaders_.emplace(lowerCase(line.substr(0, colon)), trimmed(std::string_view(line).substr(colon + 1)));
    }
}

void HTTPRequest::handleResponseHeaders() {
    const std::string& statusLine = headerLines_.front();
    int code = 0;
    const auto space = statusLine.find(' ');
    if (space != std::string::npos)
        std::from_chars(statusLine.data() + space + 1, statusLine.data() + statusLine.size(), code);
    responseStatusCode_ = code;
    responseStatusMessage_ = statusLine;
    headersComplete_ = true;
    speedCheckpoint_ = Clock::shared().now();
    speedCheckpointBytes_ = bytesReceived_;
    needsAuthentication_ = code == 401;
    needsProxyAuthentication_ = code == 407;
    const auto header = [&](const char* name) -> std::string {
        const auto it = responseHeaders_.find(name);
        return it == responseHeaders_.end() ? std::string() : it->second;
    };

    const std::string location = header("location");
    if (shouldRedirect_ && (code == 301 || code == 302 || code == 303 || code == 307) && !location.empty()) {
        redirectURL_ = resolveURL(url_, location);
        redirectToGet_ = code != 307;
        if (!redirectURL_) redirectURL_ = "";  // unusable: the next start fails with code 5
    }
    const std::string length = header("content-length");
    long long value = -1;
    if (!length.empty() && std::from_chars(length.data(), length.data() + length.size(), value).ec == std::errc() &&
        value >= 0) {
        contentLength_ = value;
    }
    // Chunk sizes by the announced length: small bodies in small writes.
    const long long size = std::max(contentLength_, 0LL);
    chunkSize_ = size <= 65536 ? 16384 : size > 262144 ? 262144 : 65536;

    if (shouldAttemptPersistentConnection_) {
        // curl ends reuse itself for "Connection: close" and plain HTTP/1.0; a
        // "Keep-Alive" allowing fewer than 6 more requests ends it here, and its
        // "timeout=" is how long the server keeps the connection once idle.
        const std::string keepAlive = lowerCase(header("keep-alive"));
        const auto number = [&](std::string_view name) -> std::optional<long long> {
            const auto at = keepAlive.find(name);
            if (at == std::string::npos) return std::nullopt;
            long long value = 0;
            const char* first = keepAlive.data() + at + name.size();
            if (std::from_chars(first, keepAlive.data() + keepAlive.size(), value).ec != std::errc() || value < 0)
                return std::nullopt;
            return value;
        };
        const auto max = number("max=");
        if (max && *max < 6) curl_easy_setopt(easy_, CURLOPT_FORBID_REUSE, 1L);
        if (const auto timeout = number("timeout="))
            reuseConnectionFor_ = std::chrono::seconds(std::min<long long>(*timeout, 86400));
    }
    gzipEncoded_ = lowerCase(header("content-encoding")).find("gzip") != std::string::npos;
    if (code != 401 && code != 407 && sentCredentials_) credentialsPassed();
    if (body_.resumable() && !redirectURL_ && code != 401 && code != 407) {
        // A 206 from the byte asked for continues the partial file; anything else replaces it.
        transferError_ = body_.acceptResponse(code, statusLine, header("content-range"), header("etag"));
        if (body_.rangeFrom() > 0 && code < 500) {
            HVLog("[STATUS] Request {} {} (status {}, partial file of {} bytes)", description(),
                  body_.bodyOffset() > 0 ? "resumes" : "starts over", code, body_.rangeFrom());
        }
    }
}

// The server took the credentials: keep them where the request asks for it.
void HTTPRequest::credentialsPassed() {
    const auto parsed = parseURL(url_);
    if (!parsed) return;
    // Sent unasked and taken: kept for this URL too, in the scheme they went out in
    // (filed as Basic, a Digest password would next cross the LAN as reversible text).
    const auto& sentFor = sentCredentials_->sentFor;
    if (!sentCredentials_->answeredChallenge && !challenge_ && useSessionPersistence_ && sentFor) {
        HTTPCredentialStore::shared().store(HTTPCredential{sentCredentials_->username, sentCredentials_->password, url_,
                                                           parsed->server, sentFor->realm, *sentFor});
    }
    if (useKeychainPersistence_ && sentCredentials_->fromUser && challenge_) {
        HTTPKeychain::store(parsed->server, challenge_->realm, sentCredentials_->username, sentCredentials_->password);
    }
    sentCredentials_->fromUser = false;
}

// curl is about to send the request: note which connection it chose, so the
// pool counts it busy and knows what to mark idle afterwards.
int HTTPRequest::prerequestCallback(void* self, char*, char* localIP, int, int localPort) {
    auto* request = static_cast<HTTPRequest*>(self);
    std::lock_guard lock(request->mutex_);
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
    if (meter.isThrottled(now)) {
        transferPaused_ = true;
        HTTPNetworkThread::shared().addPaused(shared_from_this());
        return CURL_WRITEFUNC_PAUSE;
    }
    lastActivity_ = now;
    bytesReceived_ += size;
    meter.addBytes(size, now);
    // The body of a redirect or a challenge is not the body we want.
    if (redirectURL_ || needsAuthentication_ || needsProxyAuthentication_) return size;
    if (transferError_) return 0;  // the headers already said this body is unusable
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
    if (!easy_ || complete_ || !transferPaused_) return;
    transferPaused_ = false;
    lastActivity_ = Clock::shared().now();
    curl_easy_pause(easy_, CURLPAUSE_CONT);
}

void HTTPRequest::handleTransferDone(int curlCode) {
    std::lock_guard lock(mutex_);
    if (complete_ || !easy_) return;
    const auto result = static_cast<CURLcode>(curlCode);
    if (transferError_) {
        failOnNetworkThread(*transferError_);
        return;
    }
    if (result != CURLE_OK) {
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
        if (redirectCount_ >= 6) {
            failOnNetworkThread(
                requestError(kTooMuchRedirectionErrorType, "The request failed because it redirected too many times"));
            return;
        }
        HVLog("[REDIRECT] Request {} will redirect to {}", description(), *redirectURL_);
        url_ = *redirectURL_;
        if (redirectToGet_) requestMethod_ = "GET";
        challenge_.reset();
        startRequest();
        return;
    }
    if (needsAuthentication_) {
        tearDownTransfer();
        handleAuthenticationChallenge();
        return;
    }
    if (needsProxyAuthentication_) {
        failOnNetworkThread(requestError(kAuthenticationErrorType, "Authentication needed"));
        return;
    }
    completeBody();
}

// The body is complete: put it in place and report the request finished.
void HTTPRequest::completeBody() {
    tearDownTransfer();
    if (!downloadDestinationPath_.empty() && !isSizeRequest_) {
        if (!body_.isOpen()) transferError_ = body_.open(gzipEncoded_, chunkSize_);
        if (!transferError_) transferError_ = body_.finish(maxResponseSize_);
        if (transferError_) {
            failOnNetworkThread(*transferError_);
            return;
        }
        receivedSHA256_ = body_.sha256();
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
    std::vector<std::string> values;
    const auto range = responseHeaders_.equal_range("www-authenticate");
    for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
    auto challenge = HTTPAuthenticator::parseChallenge(values);
    if (!challenge && challenge_ && values.empty()) challenge = challenge_;  // waited to ask: the old one stands
    if (!challenge) {
        failOnNetworkThread(requestError(kInternalErrorWhileApplyingCredentialsType,
                                         "Failed to get authentication object from response headers"));
        return;
    }
    responseHeaders_.clear();
    challenge_ = challenge;
    const auto parsed = parseURL(url_);
    if (!parsed) {
        failOnNetworkThread(requestError(kUnableToCreateRequestErrorType, "Unable to create request (bad url?)"));
        return;
    }
    if (origin_ && parsed->server != *origin_) {
        // Redirected to another server: no credentials of ours are sent, kept or looked up for it.
        HVLog("[AUTH] Request {} was redirected to another server; it gets no credentials", description());
        failOnNetworkThread(requestError(kAuthenticationErrorType, "Authentication needed"));
        return;
    }
    auto& store = HTTPCredentialStore::shared();
    std::optional<SentCredentials> sent = std::exchange(sentCredentials_, std::nullopt);
    if (sent && sent->sentFor && sent->sentFor->isDigest() && !challenge->isDigest()) {
        // Sent as Digest, now asked for Basic: that password is not answered in
        // reversible text; look for credentials as if none had been sent.
        HVLog("[AUTH] Request {} is asked for Basic after Digest; the Digest credentials are not used", description());
        sent.reset();
    }
    if (sent) {
        // Sent unasked with an older nonce, or the nonce expired: the password itself
        // was not refused yet, so answer this challenge with it. A nonce expires once
        // per answer; a server that calls every answer stale is refusing them.
        if (!sent->answeredChallenge || (challenge->stale && !sent->staleRetried)) {
            HVLog("[AUTH] Request {} answers a fresh challenge with the same credentials", description());
            nextCredentials_ = SentCredentials{sent->username, sent->password, true, sent->fromUser,
                                               sent->staleRetried || sent->answeredChallenge};
            startRequest();
            return;
        }
        HVLog("[AUTH] Request {} has bad credentials; they are removed from the session", description());
        store.remove(parsed->server, sent->username, sent->password);
        if (useSessionPersistence_) {
            if (const auto entry = store.find(url_, parsed->server, challenge->realm, std::nullopt, &*challenge)) {
                nextCredentials_ = SentCredentials{entry->username, entry->password, true, false};
                startRequest();
                return;
            }
        }
        askDelegateForCredentials();
        return;
    }
    // Nothing sent yet: the first credentials found answer the challenge.
    std::optional<SentCredentials> found;
    if (useSessionPersistence_) {
        std::optional<std::pair<std::string, std::string>> own;
        if (!username_.empty() && !password_.empty()) own.emplace(username_, password_);
        if (const auto entry = store.find(url_, parsed->server, challenge->realm, own, &*challenge)) {
            found = SentCredentials{entry->username, entry->password, true, false};
        }
    }
    if (!found && !parsed->username.empty()) found = SentCredentials{parsed->username, parsed->password, true, true};
    if (!found && isSizeRequest_) {
        if (const auto main = mainRequest_.lock()) {
            const std::string user = main->username(), pass = main->password();
            if (!user.empty()) found = SentCredentials{user, pass, true, true};
        }
    }
    if (!found && !username_.empty()) found = SentCredentials{username_, password_, true, true};
    if (!found && useKeychainPersistence_) {
        if (const auto kept = HTTPKeychain::find(parsed->server, challenge->realm)) {
            found = SentCredentials{kept->first, kept->second, true, false};
        }
    }
    if (found) {
        nextCredentials_ = found;
        startRequest();
        return;
    }
    askDelegateForCredentials();
}

void HTTPRequest::askDelegateForCredentials() {
    auto self = shared_from_this();
    auto& q = questions();
    // Waiting: no connection and no time-out running.
    HTTPNetworkThread::shared().removeRunning(this);
    const auto asking = q.asking.lock();
    if (asking && asking != self) {
        waitingForCredentials_ = true;
        q.waiting.push_back(self);
        HVLog("[AUTH] Request {} waits while another request asks for credentials", description());
        return;
    }
    auto* asked = dynamic_cast<HTTPAuthenticationDelegate*>(delegate_);
    const bool viaQueue = !asked && !isSizeRequest_ && queue_ && queue_->answersCredentialQuestions();
    HTTPRequestPtr main;
    if (isSizeRequest_) main = mainRequest_.lock();
    if (!asked && !viaQueue) {
        // A size request asks through its main request's delegate or queue.
        if (main) {
            asked = dynamic_cast<HTTPAuthenticationDelegate*>(main->delegate());
        }
        const auto mainQueue = main ? main->queue() : nullptr;
        if (!asked && !(mainQueue && mainQueue->answersCredentialQuestions())) {
            failOnNetworkThread(requestError(kAuthenticationErrorType, "Authentication needed"));
            return;
        }
    }
    q.asking = self;
    waitingForCredentials_ = true;
    HVLog("[AUTH] Request {} will ask its delegate for credentials to use", description());
    MainQueue::async([self, main] {
        auto* delegate = dynamic_cast<HTTPAuthenticationDelegate*>(self->delegate());
        if (delegate) return delegate->authenticationNeededForRequest(self);
        if (const auto queue = self->queue()) return queue->askForCredentials(self);
        if (main) {
            if (auto* mainDelegate = dynamic_cast<HTTPAuthenticationDelegate*>(main->delegate())) {
                return mainDelegate->authenticationNeededForRequest(self);
            }
            if (const auto queue = main->queue()) return queue->askForCredentials(self);
        }
    });
}

// ---- status tick, progress ----

void HTTPRequest::checkRequestStatus() {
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
    if (!headersComplete_ || redirectURL_ || needsAuthentication_ || needsProxyAuthentication_ || isSizeRequest_)
        return;
    if (contentLength_ < 0 && !complete_) return;
    auto self = shared_from_this();
    if (showAccurateProgress_) {
        const auto delta = static_cast<std::int64_t>(totalBytesRead_ - bytesReportedToQueue_);
        const double fraction = contentLength_ > 0
                                    ? static_cast<double>(totalBytesRead_) / static_cast<double>(contentLength_)
                                    : (complete_ ? 1.0 : 0.0);
        if (delta == 0 && !complete_) return;
        bytesReportedToQueue_ = totalBytesRead_;
        MainQueue::async([self, q = queue_, delta, fraction] {
            if (q && delta != 0) q->requestDidReceiveBytes(self, delta);
            if (auto* bar = self->downloadProgressDelegate()) bar->setDoubleValue(std::min(fraction, 1.0));
        });
    } else if (complete_ && !reportedCompletion_) {
        reportedCompletion_ = true;
        MainQueue::async([self, q = queue_] {
            if (q) q->requestDidReceiveBytes(self, 1);
            if (auto* bar = self->downloadProgressDelegate()) bar->setDoubleValue(1.0);
        });
    }
}

// ---- ending ----

void HTTPRequest::reportStarted() {
    if (isSizeRequest_) return;
    MainQueue::async([self = shared_from_this(), q = queue_] {
        HTTPRequestDelegate* delegate = self->delegate();
        const HTTPRequestSelector selector = self->didStartSelector();
        if (delegate && selector) (delegate->*selector)(self);
        if (q) q->requestStarted(self);
    });
}

void HTTPRequest::reportFinished() {
    complete_ = true;
    inProgress_ = false;
    finished_ = true;
    updateProgress();
    HVLog("[STATUS] Request finished: {}", description());
    endOperation();
    if (isSizeRequest_) return;
    MainQueue::async([self = shared_from_this(), q = queue_] {
        HTTPRequestDelegate* delegate = self->delegate();
        const HTTPRequestSelector selector = self->didFinishSelector();
        if (delegate && selector) (delegate->*selector)(self);
        if (q) q->requestFinished(self);
        self->setQueue(nullptr);
    });
}

void HTTPRequest::failOnNetworkThread(const HVError& error) {
    if (complete_) return;  // a request fails once
    error_ = error;
    complete_ = true;
    inProgress_ = false;
    finished_ = true;
    waitingForCredentials_ = false;
    tearDownTransfer();
    discardTemporaryFiles();
    auto& q = questions();
    auto self = shared_from_this();
    if (q.asking.lock() == self) q.asking.reset();
    HVLog("[STATUS] Request failed: {} {}{}", description(), error.description,
          error.underlyingError.empty() ? "" : " (" + error.underlyingError + ")");
    endOperation();
    if (!isSizeRequest_) {
        MainQueue::async([self, queue = queue_] {
            HTTPRequestDelegate* delegate = self->delegate();
            const HTTPRequestSelector selector = self->didFailSelector();
            if (delegate && selector) (delegate->*selector)(self);
            if (queue) queue->requestFailed(self);
            self->setQueue(nullptr);
        });
    }
    // The next request waiting to ask for credentials takes its turn.
    while (!q.waiting.empty() && !q.asking.lock()) {
        auto next = q.waiting.front().lock();
        q.waiting.pop_front();
        if (!next || next == self) continue;
        std::lock_guard nextLock(next->mutex_);
        if (next->complete_ || !next->waitingForCredentials_) continue;
        next->waitingForCredentials_ = false;
        next->handleAuthenticationChallenge();
    }
}

void HTTPRequest::endOperation() {
    if (operationEnded_) return;
    operationEnded_ = true;
    auto self = shared_from_this();
    HTTPNetworkThread::shared().removeRunning(this);
    if (isSizeRequest_) {
        // Settled before the queue may start the main request.
        if (auto main = mainRequest_.lock()) {
            std::lock_guard mainLock(main->mutex_);
            if (error_) {
                main->failOnNetworkThread(*error_);
            } else if (contentLength_ < 0) {
                main->showAccurateProgress_ = false;
            }
            if (queue_) MainQueue::async([q = queue_, self, main] { q->sizeRequestEnded(self, main); });
        }
    }
    if (queue_) {
        queue_->operationEnded(this);
    } else {
        HTTPRequestQueue::sharedQueue().operationEnded(this);
    }
}

}  // namespace hv

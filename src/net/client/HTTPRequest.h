#pragma once
// One HTTP GET (or HEAD) whose body is streamed into a file, run on the client's
// network thread; its events arrive on the main queue. Requests are shared: the
// queue that runs them and the network thread hold them too.
#include "core/Clock.h"
#include "core/HVError.h"
#include "net/client/HTTPAuthenticator.h"
#include "net/client/HTTPBodyFile.h"
#include "net/client/HTTPConnectionPool.h"
#include "net/client/HTTPCredentialFlow.h"
#include "net/client/HTTPCredentialStore.h"
#include "net/client/HTTPRequestDelegate.h"

#include <any>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef void CURL;
struct curl_slist;

namespace hv {

inline constexpr const char* kHTTPRequestErrorDomain = "HTTPRequestErrorDomain";
/// The wide-area throttle offered to callers, in bytes per second.
inline constexpr std::uint64_t kWWANBandwidthThrottleAmount = 14800;

enum HTTPRequestErrorType {
    kConnectionFailureErrorType = 1,
    kRequestTimedOutErrorType = 2,
    kAuthenticationErrorType = 3,
    kRequestCancelledErrorType = 4,
    kUnableToCreateRequestErrorType = 5,
    kInternalErrorWhileBuildingRequestType = 6,
    kInternalErrorWhileApplyingCredentialsType = 7,
    kFileManagementError = 8,
    kTooMuchRedirectionErrorType = 9,
    kUnhandledExceptionError = 10,
    kCompressionError = 11,
};

using HTTPUserInfo = std::map<std::string, std::any>;

class HTTPRequestQueue;
struct HTTPResponseHead;

class HTTPRequest : public std::enable_shared_from_this<HTTPRequest> {
public:
    static HTTPRequestPtr requestWithURL(const std::string& url);
    ~HTTPRequest();
    HTTPRequest(const HTTPRequest&) = delete;
    HTTPRequest& operator=(const HTTPRequest&) = delete;

    /// Adds the request to the process's shared queue (at most 4 at once) and returns.
    void startAsynchronous();
    /// Fails the request with code 4 unless it already ended.
    void cancel();
    /// Ends the request with this error (a request that already ended stays as it was).
    void failWithError(const std::optional<HVError>& error);
    /// Starts again with the username and password set on it (after a credentials question).
    void retryUsingSuppliedCredentials();

#define HV_REQUEST_PROPERTY(Type, getter, setter) \
    Type getter() const {                         \
        std::lock_guard lock(mutex_);             \
        return getter##_;                         \
    }                                             \
    void setter(Type value) {                     \
        std::lock_guard lock(mutex_);             \
        getter##_ = std::move(value);             \
    }
    HV_REQUEST_PROPERTY(std::string, url, setURL)
    HV_REQUEST_PROPERTY(std::string, requestMethod, setRequestMethod)
    HV_REQUEST_PROPERTY(HTTPRequestDelegate*, delegate, setDelegate)
    HV_REQUEST_PROPERTY(HTTPRequestSelector, didStartSelector, setDidStartSelector)
    HV_REQUEST_PROPERTY(HTTPRequestSelector, didFinishSelector, setDidFinishSelector)
    HV_REQUEST_PROPERTY(HTTPRequestSelector, didFailSelector, setDidFailSelector)
    HV_REQUEST_PROPERTY(std::string, downloadDestinationPath, setDownloadDestinationPath)
    HV_REQUEST_PROPERTY(HTTPUserInfo, userInfo, setUserInfo)
    HV_REQUEST_PROPERTY(std::string, username, setUsername)
    HV_REQUEST_PROPERTY(std::string, password, setPassword)
    HV_REQUEST_PROPERTY(bool, useKeychainPersistence, setUseKeychainPersistence)
    HV_REQUEST_PROPERTY(bool, useSessionPersistence, setUseSessionPersistence)
    HV_REQUEST_PROPERTY(int, numberOfTimesToRetryOnTimeout, setNumberOfTimesToRetryOnTimeout)
    HV_REQUEST_PROPERTY(double, timeOutSeconds, setTimeOutSeconds)
    HV_REQUEST_PROPERTY(bool, shouldRedirect, setShouldRedirect)
    HV_REQUEST_PROPERTY(bool, allowCompressedResponse, setAllowCompressedResponse)
    HV_REQUEST_PROPERTY(bool, shouldAttemptPersistentConnection, setShouldAttemptPersistentConnection)
    HV_REQUEST_PROPERTY(double, persistentConnectionTimeoutSeconds, setPersistentConnectionTimeoutSeconds)
    HV_REQUEST_PROPERTY(bool, shouldPresentCredentialsBeforeChallenge, setShouldPresentCredentialsBeforeChallenge)
    HV_REQUEST_PROPERTY(bool, validatesSecureCertificate, setValidatesSecureCertificate)
    HV_REQUEST_PROPERTY(bool, allowResumeForFileDownloads, setAllowResumeForFileDownloads)
    HV_REQUEST_PROPERTY(bool, showAccurateProgress, setShowAccurateProgress)
    HV_REQUEST_PROPERTY(std::string, userAgent, setUserAgent)
    /// The most body bytes (received, and again once inflated) the request takes before it
    /// fails; 0 for no limit. A server that sends without end must not fill the disk.
    HV_REQUEST_PROPERTY(std::uint64_t, maxResponseSize, setMaxResponseSize)
    /// How long the response's headers may take from the opening of the connection,
    /// however busy the server keeps it; 0 for no limit.
    HV_REQUEST_PROPERTY(double, headersTimeOutSeconds, setHeadersTimeOutSeconds)
    /// The body fails with "The server is sending too slowly" when it moves fewer than
    /// lowSpeedLimit bytes a second, on average, for lowSpeedTimeSeconds; 0 for no limit.
    /// A server dripping a byte now and then keeps the idle time-out away for ever.
    HV_REQUEST_PROPERTY(std::uint64_t, lowSpeedLimit, setLowSpeedLimit)
    HV_REQUEST_PROPERTY(double, lowSpeedTimeSeconds, setLowSpeedTimeSeconds)
    /// Digest a body written to a file as it arrives (inflated, when it came
    /// compressed), so that whoever checks it need not read the file back.
    HV_REQUEST_PROPERTY(bool, computesSHA256, setComputesSHA256)
    /// With allowResumeForFileDownloads on, the body is written straight into this
    /// file, which outlives a failed, cancelled or killed request; the next request
    /// for it asks only for the bytes it lacks ("Range", with "If-Range" when the
    /// server gave a strong ETag), appends a 206 that starts there and starts over on
    /// anything else. Complete, it is renamed to the destination (nothing to do when
    /// both are one path). It keeps the ETag and the digest of what it holds on itself
    /// (HTTPBodyFile), so that a resumed file is never read twice.
    HV_REQUEST_PROPERTY(std::string, temporaryFileDownloadPath, setTemporaryFileDownloadPath)
#undef HV_REQUEST_PROPERTY

    /// The SHA-256 of the body written to the destination (lower-case hex), once
    /// the request finished with computesSHA256 on; none otherwise.
    std::optional<std::string> receivedSHA256() const;
    /// Body bytes received so far in this attempt (for progress of a large file).
    std::uint64_t bytesReadSoFar() const;
    /// The bytes of the partial file this attempt kept and appended to (a 206 that
    /// answered its "Range"); 0 when the body started from the beginning.
    std::uint64_t partialDownloadSize() const;
    /// Where the validator and the running digest of a resumable partial file are kept
    /// when its file system takes no extended attributes (HTTPBodyFile).
    static std::string resumeStatePath(const std::string& partialPath);
    /// Removes a resumable partial file and what is kept beside it.
    static void removePartialDownload(const std::string& partialPath);

    HTTPProgressDelegate* downloadProgressDelegate() const;
    /// Also sets the display's maximum to 1.0.
    void setDownloadProgressDelegate(HTTPProgressDelegate* display);
    std::shared_ptr<HTTPRequestQueue> queue() const;

    // Results.
    int responseStatusCode() const;
    /// The whole status line of the response; none when no response arrived.
    std::optional<std::string> responseStatusMessage() const;
    /// Response header values by lower-case name.
    std::optional<std::string> responseHeader(const std::string& lowerName) const;
    std::optional<HVError> error() const;
    /// The body, when no destination path was set.
    std::string responseData() const;
    /// The size the response announced; -1 when it did not.
    long long contentLength() const;
    bool isComplete() const;
    bool isCancelled() const;
    bool isExecuting() const;
    bool isFinished() const;
    int retryCount() const;
    int redirectCount() const;
    int authenticationRetryCount() const;
    std::string description() const;

    static std::uint64_t averageBandwidthUsedPerSecond();
    static void setMaxBandwidthPerSecond(std::uint64_t bytes);
    static std::uint64_t maxBandwidthPerSecond();
    /// "Halvena <version> (X11; Linux <kernel release>; <locale>)", built once.
    static std::string defaultUserAgentString();
    /// Forgets the credentials of this run.
    static void clearSession();
    static constexpr double kDefaultTimeOutSeconds = 10.0;
    static constexpr double kDefaultHeadersTimeOutSeconds = 30.0;
    static constexpr std::uint64_t kDefaultLowSpeedLimit = 1024;
    static constexpr double kDefaultLowSpeedTimeSeconds = 30.0;
    /// A body kept in memory (no destination path) may not grow beyond this.
    static constexpr std::size_t kMaxResponseDataSize = 64u << 20;

    // For the queue and the network thread.
    void setQueue(std::shared_ptr<HTTPRequestQueue> queue);
    /// A size request: HEAD for the main request's URL, quiet, feeding the queue's totals.
    static HTTPRequestPtr sizeRequestFor(const HTTPRequestPtr& main);
    bool isSizeRequest() const { return isSizeRequest_; }
    HTTPRequestPtr mainRequest() const { return mainRequest_.lock(); }
    /// Called by the queue on the network thread when the request may run.
    void startOnNetworkThread();
    void handleTransferDone(int curlCode);
    void checkRequestStatus();
    void resumeTransfer();

private:
    explicit HTTPRequest(std::string url);

    void startRequest();
    void handleHeaderLine(std::string_view line);
    void handleResponseHead(const HTTPResponseHead& head);
    std::size_t handleBody(const char* data, std::size_t size);
    HTTPCredentialFlow::Context credentialContext(const HTTPServerKey& server, std::string urlUsername,
                                                  std::string urlPassword) const;
    void handleAuthenticationChallenge();
    void handCredentialTurnOn();
    void completeBody();
    void reportStarted();
    void reportFinished();
    void failOnNetworkThread(const HVError& error);
    void tearDownTransfer();
    void discardTemporaryFiles();
    void updateProgress();
    void endOperation();

    static std::size_t writeCallback(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t headerCallback(char* data, std::size_t size, std::size_t count, void* self);
    static int prerequestCallback(void* self, char* remoteIP, char* localIP, int remotePort, int localPort);

    mutable std::recursive_mutex mutex_;
    // Properties.
    std::string url_;
    std::string requestMethod_ = "GET";
    HTTPRequestDelegate* delegate_ = nullptr;
    HTTPRequestSelector didStartSelector_ = &HTTPRequestDelegate::requestStarted;
    HTTPRequestSelector didFinishSelector_ = &HTTPRequestDelegate::requestFinished;
    HTTPRequestSelector didFailSelector_ = &HTTPRequestDelegate::requestFailed;
    std::string downloadDestinationPath_;
    HTTPProgressDelegate* downloadProgressDelegate_ = nullptr;
    HTTPUserInfo userInfo_;
    std::string username_;
    std::string password_;
    bool useKeychainPersistence_ = false;
    bool useSessionPersistence_ = true;
    int numberOfTimesToRetryOnTimeout_ = 0;
    double timeOutSeconds_ = kDefaultTimeOutSeconds;
    bool shouldRedirect_ = true;
    bool allowCompressedResponse_ = true;
    bool shouldAttemptPersistentConnection_ = true;
    double persistentConnectionTimeoutSeconds_ = 60.0;
    bool shouldPresentCredentialsBeforeChallenge_ = true;
    bool validatesSecureCertificate_ = true;
    bool allowResumeForFileDownloads_ = false;
    bool showAccurateProgress_ = true;
    std::string userAgent_;
    std::uint64_t maxResponseSize_ = 0;
    double headersTimeOutSeconds_ = kDefaultHeadersTimeOutSeconds;
    std::uint64_t lowSpeedLimit_ = kDefaultLowSpeedLimit;
    double lowSpeedTimeSeconds_ = kDefaultLowSpeedTimeSeconds;
    bool computesSHA256_ = false;
    std::string temporaryFileDownloadPath_;
    std::shared_ptr<HTTPRequestQueue> queue_;

    // State.
    bool isSizeRequest_ = false;
    std::weak_ptr<HTTPRequest> mainRequest_;
    bool complete_ = false;
    bool cancelled_ = false;
    bool inProgress_ = false;
    bool finished_ = false;  // the operation ended (finished or failed)
    bool operationEnded_ = false;
    int retryCount_ = 0;
    int redirectCount_ = 0;
    bool retriedAfterLostConnection_ = false;
    std::optional<HVError> error_;
    int responseStatusCode_ = 0;
    std::optional<std::string> responseStatusMessage_;
    std::multimap<std::string, std::string> responseHeaders_;
    long long contentLength_ = -1;
    std::string responseData_;

    // Network-thread state of the current attempt.
    CURL* easy_ = nullptr;
    ::curl_slist* headerList_ = nullptr;
    std::string headBytes_;  // the response head so far, as curl hands it over
    std::size_t headLineCount_ = 0;
    bool headersComplete_ = false;
    bool needsAuthentication_ = false;
    bool needsProxyAuthentication_ = false;
    std::optional<std::string> redirectURL_;
    bool redirectToGet_ = false;
    bool gzipEncoded_ = false;
    std::optional<HVError> transferError_;
    Clock::TimePoint lastActivity_{};
    Clock::TimePoint attemptStarted_{};
    std::uint64_t bytesReceived_ = 0;  // every body byte of this attempt
    // The last moment the body's average rate was at the low-speed limit, and its byte count then.
    Clock::TimePoint speedCheckpoint_{};
    std::uint64_t speedCheckpointBytes_ = 0;
    bool transferPaused_ = false;
    bool freshConnection_ = false;
    std::optional<HTTPConnectionPool::Connection> connection_;  // the one this attempt sends on
    Clock::Duration reuseConnectionFor_{};                      // after this response
    std::uint64_t totalBytesRead_ = 0;
    std::uint64_t bytesReportedToQueue_ = 0;
    bool reportedCompletion_ = false;
    // The file the body goes to (staging or resumable partial file, digest, inflation).
    HTTPBodyFile body_;
    std::optional<std::shared_future<std::string>> receivedSHA256_;  // may still be in the making
    std::atomic<std::uint64_t> bytesReadSoFar_{0};
    std::size_t chunkSize_ = 16384;

    HTTPCredentialFlow credentialFlow_;
};

}  // namespace hv

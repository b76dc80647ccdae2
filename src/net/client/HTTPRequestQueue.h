#pragma once
// Runs requests with a concurrency limit, adds up their progress and forwards
// their events to one delegate. A queue is suspended until go.
#include "net/client/HTTPRequestDelegate.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace hv {

class HTTPRequestQueue : public std::enable_shared_from_this<HTTPRequestQueue> {
public:
    static std::shared_ptr<HTTPRequestQueue> queue();
    /// The queue behind startAsynchronous: running, at most 4 at once, no delegate.
    static HTTPRequestQueue& sharedQueue();

    /// Adds a request (a null one is refused with a log line). With accurate
    /// progress on and the queue still suspended, a GET gets a size request that
    /// runs before it.
    void addOperation(const HTTPRequestPtr& request);
    /// Lets the queue run.
    void go();
    /// Zeroes the byte counters and cancels every request; each reports its failure.
    void cancelAllOperations();
    int requestsCount() const;
    /// Requests held, size requests included.
    std::size_t operationCount() const;
    bool isSuspended() const;
    void setSuspended(bool suspended);

    HTTPRequestQueueDelegate* delegate() const;
    void setDelegate(HTTPRequestQueueDelegate* delegate);
    void setRequestDidStartSelector(HTTPRequestQueueRequestSelector selector);
    void setRequestDidFinishSelector(HTTPRequestQueueRequestSelector selector);
    void setRequestDidFailSelector(HTTPRequestQueueRequestSelector selector);
    void setQueueDidFinishSelector(HTTPRequestQueueSelector selector);
    HTTPProgressDelegate* downloadProgressDelegate() const;
    /// Also sets the display's maximum to 1.0 and its value to 0.
    void setDownloadProgressDelegate(HTTPProgressDelegate* display);
    int maxConcurrentOperationCount() const;
    void setMaxConcurrentOperationCount(int count);
    bool shouldCancelAllRequestsOnFailure() const;
    void setShouldCancelAllRequestsOnFailure(bool cancel);
    bool showAccurateProgress() const;
    void setShowAccurateProgress(bool accurate);
    std::uint64_t bytesDownloadedSoFar() const;
    void setBytesDownloadedSoFar(std::uint64_t bytes);
    std::uint64_t totalBytesToDownload() const;
    void setTotalBytesToDownload(std::uint64_t bytes);

    // For requests. On the network thread: the request ended, its slot is free.
    void operationEnded(const HTTPRequest* request);
    // On the main queue: events passed on to the delegate.
    void requestStarted(const HTTPRequestPtr& request);
    void requestFinished(const HTTPRequestPtr& request);
    void requestFailed(const HTTPRequestPtr& request);
    void requestDidReceiveBytes(const HTTPRequestPtr& request, std::int64_t bytes);
    /// A size request ended: its size joins the totals, or its failure fails the main request.
    void sizeRequestEnded(const HTTPRequestPtr& sizeRequest, const HTTPRequestPtr& mainRequest);
    /// The delegate asked for credentials when the request has none of its own.
    void askForCredentials(const HTTPRequestPtr& request);
    bool answersCredentialQuestions() const;

    HTTPRequestQueue();

private:
    void enqueue(const HTTPRequestPtr& request, bool front);
    void startMore();
    void requestEnded(const HTTPRequestPtr& request, HTTPRequestQueueRequestSelector selector);
    void showProgress();

    bool isShared_ = false;
    mutable std::mutex mutex_;
    std::deque<HTTPRequestPtr> pending_;
    std::vector<HTTPRequestPtr> running_;
    std::vector<std::pair<const HTTPRequest*, const HTTPRequest*>> dependencies_;  // (waiting, on)
    HTTPRequestQueueDelegate* delegate_ = nullptr;
    HTTPRequestQueueRequestSelector requestDidStartSelector_ = nullptr;
    HTTPRequestQueueRequestSelector requestDidFinishSelector_ = nullptr;
    HTTPRequestQueueRequestSelector requestDidFailSelector_ = nullptr;
    HTTPRequestQueueSelector queueDidFinishSelector_ = nullptr;
    HTTPProgressDelegate* downloadProgressDelegate_ = nullptr;
    int maxConcurrentOperationCount_ = 4;
    bool shouldCancelAllRequestsOnFailure_ = true;
    bool showAccurateProgress_ = false;
    bool suspended_ = true;
    int requestsCount_ = 0;
    std::uint64_t bytesDownloadedSoFar_ = 0;
    std::uint64_t totalBytesToDownload_ = 0;
};

}  // namespace hv

/*
 * Schedules HTTP requests and merges their events and progress. addOperation puts requests into
 * pending_, startMore moves those not waiting on a dependency into running_ up to the concurrency
 * limit and posts each to the network thread, and operationEnded frees the slot and starts more.
 * Events arrive on the main queue and are forwarded through member-function selectors on the
 * delegate, while requestsCount_ counts down to the queue-finished event. Byte counters from
 * requests and size requests combine into one fraction for the progress display. All state is
 * guarded by mutex_, and delegates and selectors are read under the lock but called after
 * releasing it.
 */
#include "net/client/HTTPRequestQueue.h"

#include "core/HVLog.h"
#include "core/MainQueue.h"
#include "net/client/HTTPNetworkThread.h"
#include "net/client/HTTPRequest.h"

#include <algorithm>

namespace hv {
namespace {
// Calls on the main thread at once, from elsewhere later.
void onMain(std::function<void()> fn) {
    // Runs inline when already on the main thread or when no main queue is installed; otherwise
    // posts fn to run later.
    if (MainQueue::isMainThread() || !MainQueue::isInstalled()) {
        fn();
    } else {
        MainQueue::async(std::move(fn));
    }
}
}  // namespace

HTTPRequestQueue::HTTPRequestQueue() = default;

// Built with make_shared, which the shared_from_this calls in addOperation need.
std::shared_ptr<HTTPRequestQueue> HTTPRequestQueue::queue() { return std::make_shared<HTTPRequestQueue>(); }

HTTPRequestQueue& HTTPRequestQueue::sharedQueue() {
    // Never destroyed: requests may still end while static objects go away.
    static HTTPRequestQueue* shared = [] {
        // Unlike a queue from queue(), this one starts running and does not cancel the other
        // requests when one fails.
        auto* q = new HTTPRequestQueue();
        q->isShared_ = true;
        q->suspended_ = false;
        q->shouldCancelAllRequestsOnFailure_ = false;
        return q;
    }();
    return *shared;
}

void HTTPRequestQueue::addOperation(const HTTPRequestPtr& request) {
    if (!request) {
        HVLog(
            "AttemptToAddInvalidRequest: Attempted to add an object that was not an HTTPRequest to an "
            "HTTPRequestQueue");
        return;
    }
    // The shared queue is created with new, not owned by a shared_ptr, so shared_from_this would
    // throw std::bad_weak_ptr; its requests skip counting, progress setup and setQueue.
    if (isShared_) {
        enqueue(request, false);
        return;
    }
    bool accurate, suspended;
    {
        std::lock_guard lock(mutex_);
        accurate = showAccurateProgress_;
        suspended = suspended_;
        ++requestsCount_;
        // Without accurate progress, each request adds one unit to the total instead of a byte
        // size, so four requests give a total of 4.
        if (!accurate) ++totalBytesToDownload_;
    }
    request->setShowAccurateProgress(accurate);
    request->setQueue(shared_from_this());
    // Size requests are made only while the queue is suspended, that is, before go or after
    // setSuspended(true).
    if (accurate && suspended && request->requestMethod() == "GET") {
        // Its size is asked first, so the bar can move by bytes over the whole queue.
        auto size = HTTPRequest::sizeRequestFor(request);
        size->setQueue(shared_from_this());
        {
            std::lock_guard lock(mutex_);
            // The pair (request, size) keeps startMore from starting the request until
            // operationEnded for the size request removes the pair.
            dependencies_.emplace_back(request.get(), size.get());
        }
        enqueue(size, true);
    }
    enqueue(request, false);
}

void HTTPRequestQueue::enqueue(const HTTPRequestPtr& request, bool front) {
    {
        std::lock_guard lock(mutex_);
        // Example: with pending [S1, S2, A, B], a new size request S3 is inserted as [S1, S2, S3,
        // A, B].
        if (front) {
            // After the size requests already waiting, before everything else.
            const auto at = std::find_if(pending_.begin(), pending_.end(),
                                         [](const HTTPRequestPtr& r) { return !r->isSizeRequest(); });
            pending_.insert(at, request);
        } else {
            pending_.push_back(request);
        }
    }
    startMore();
}

void HTTPRequestQueue::startMore() {
    std::vector<HTTPRequestPtr> starting;
    {
        std::lock_guard lock(mutex_);
        // While suspended, nothing starts, and requests stay in pending_.
        if (suspended_) return;
        const auto waits = [&](const HTTPRequest* r) {
            return std::any_of(dependencies_.begin(), dependencies_.end(), [&](const auto& d) { return d.first == r; });
        };
        for (auto it = pending_.begin();
             it != pending_.end() && static_cast<int>(running_.size()) < std::max(maxConcurrentOperationCount_, 1);) {
            // A waiting request keeps its place, and later requests may start ahead of it.
            if (waits(it->get())) {
                ++it;
                continue;
            }
            // Moved to running_ under the lock, so operationCount and the limit see it before it
            // is posted.
            running_.push_back(*it);
            starting.push_back(*it);
            it = pending_.erase(it);
        }
    }
    for (const auto& request : starting) {
        // Posted after unlocking, and each task holds its own shared_ptr to the request.
        HTTPNetworkThread::shared().post([request] { request->startOnNetworkThread(); });
    }
}

void HTTPRequestQueue::operationEnded(const HTTPRequest* request) {
    {
        std::lock_guard lock(mutex_);
        const auto same = [&](const HTTPRequestPtr& r) { return r.get() == request; };
        // A request ends running, almost always: the long list of waiting ones is
        // searched only for one cancelled before it started.
        if (const auto at = std::find_if(running_.begin(), running_.end(), same); at != running_.end()) {
            running_.erase(at);
        } else {
            std::erase_if(pending_, same);
        }
        // Pairs are dropped whichever side ended, so a request waiting on a finished or cancelled
        // size request becomes startable.
        std::erase_if(dependencies_, [&](const auto& d) { return d.first == request || d.second == request; });
    }
    // Fills the freed slot, or starts requests whose dependency just ended.
    startMore();
}

void HTTPRequestQueue::go() { setSuspended(false); }

void HTTPRequestQueue::setSuspended(bool suspended) {
    {
        std::lock_guard lock(mutex_);
        suspended_ = suspended;
    }
    // Suspending does not stop requests already running. Resuming starts waiting ones at once.
    if (!suspended) startMore();
}

bool HTTPRequestQueue::isSuspended() const {
    std::lock_guard lock(mutex_);
    return suspended_;
}

void HTTPRequestQueue::cancelAllOperations() {
    std::vector<HTTPRequestPtr> all;
    {
        std::lock_guard lock(mutex_);
        bytesDownloadedSoFar_ = 0;
        totalBytesToDownload_ = 0;
        // Snapshot of running then pending requests. It is cancelled after unlocking, so requests
        // leaving the lists while they end do not disturb the loop.
        all.assign(running_.begin(), running_.end());
        all.insert(all.end(), pending_.begin(), pending_.end());
    }
    for (const auto& request : all) request->cancel();
}

int HTTPRequestQueue::requestsCount() const {
    std::lock_guard lock(mutex_);
    return requestsCount_;
}

std::size_t HTTPRequestQueue::operationCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size() + running_.size();
}

// ---- events, on the main queue ----

void HTTPRequestQueue::requestStarted(const HTTPRequestPtr& request) {
    HTTPRequestQueueDelegate* d;
    HTTPRequestQueueRequestSelector s;
    {
        std::lock_guard lock(mutex_);
        d = delegate_;
        s = requestDidStartSelector_;
    }
    // Called without the lock, so the delegate may call back into the queue.
    if (d && s) (d->*s)(request);
}

void HTTPRequestQueue::requestFinished(const HTTPRequestPtr& request) {
    requestEnded(request, requestDidFinishSelector_);
}

void HTTPRequestQueue::requestFailed(const HTTPRequestPtr& request) { requestEnded(request, requestDidFailSelector_); }

void HTTPRequestQueue::requestEnded(const HTTPRequestPtr& request, HTTPRequestQueueRequestSelector selector) {
    HTTPRequestQueueDelegate* d;
    HTTPRequestQueueSelector finished;
    int left;
    bool cancelRest;
    const bool failed = request->error().has_value();
    {
        std::lock_guard lock(mutex_);
        // Clamped at zero, so extra end events cannot make the count negative.
        requestsCount_ = std::max(requestsCount_ - 1, 0);
        left = requestsCount_;
        d = delegate_;
        finished = queueDidFinishSelector_;
        cancelRest = failed && shouldCancelAllRequestsOnFailure_;
    }
    if (d && selector) (d->*selector)(request);
    // The count is read again after the delegate ran, so the queue-finished event is not sent
    // while a request added from the callback is still counted.
    if (left == 0) {
        // The delegate may have given the queue another request for this one.
        std::lock_guard lock(mutex_);
        left = requestsCount_;
    }
    if (left == 0 && d && finished) (d->*finished)(*this);
    // Example: three requests, one fails with shouldCancelAllRequestsOnFailure set, and left is 2,
    // so the other two are cancelled.
    if (cancelRest && left > 0) cancelAllOperations();
}

void HTTPRequestQueue::requestDidReceiveBytes(const HTTPRequestPtr&, std::int64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        // A negative amount subtracts and clamps at zero instead of wrapping the unsigned counter:
        // with 100 counted, -150 gives 0.
        if (bytes < 0 && static_cast<std::uint64_t>(-bytes) > bytesDownloadedSoFar_) {
            bytesDownloadedSoFar_ = 0;
        } else {
            bytesDownloadedSoFar_ += static_cast<std::uint64_t>(bytes);
        }
    }
    showProgress();
}

void HTTPRequestQueue::sizeRequestEnded(const HTTPRequestPtr& sizeRequest, const HTTPRequestPtr&) {
    // A failed size request adds nothing to the total.
    if (sizeRequest->error()) return;
    const long long length = sizeRequest->contentLength();
    {
        std::lock_guard lock(mutex_);
        // An unknown (negative) length counts as 1 byte, so the total still grows and the fraction
        // stays defined.
        totalBytesToDownload_ += length >= 0 ? static_cast<std::uint64_t>(length) : 1;
    }
    showProgress();
}

void HTTPRequestQueue::showProgress() {
    HTTPProgressDelegate* bar;
    double fraction = 0;
    {
        std::lock_guard lock(mutex_);
        bar = downloadProgressDelegate_;
        // A zero total shows 0. Otherwise the fraction is capped at 1.0, so 300 of 200 bytes shows
        // 1.0.
        if (totalBytesToDownload_ > 0) {
            fraction =
                std::min(1.0, static_cast<double>(bytesDownloadedSoFar_) / static_cast<double>(totalBytesToDownload_));
        }
    }
    if (bar) bar->setDoubleValue(fraction);
}

void HTTPRequestQueue::askForCredentials(const HTTPRequestPtr& request) {
    // Asks only when the delegate also derives from HTTPAuthenticationDelegate.
    if (auto* d = dynamic_cast<HTTPAuthenticationDelegate*>(delegate())) d->authenticationNeededForRequest(request);
}

bool HTTPRequestQueue::answersCredentialQuestions() const {
    return dynamic_cast<HTTPAuthenticationDelegate*>(delegate()) != nullptr;
}

// ---- properties ----

HTTPRequestQueueDelegate* HTTPRequestQueue::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
}
void HTTPRequestQueue::setDelegate(HTTPRequestQueueDelegate* delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
}
void HTTPRequestQueue::setRequestDidStartSelector(HTTPRequestQueueRequestSelector selector) {
    std::lock_guard lock(mutex_);
    requestDidStartSelector_ = selector;
}
void HTTPRequestQueue::setRequestDidFinishSelector(HTTPRequestQueueRequestSelector selector) {
    std::lock_guard lock(mutex_);
    requestDidFinishSelector_ = selector;
}
void HTTPRequestQueue::setRequestDidFailSelector(HTTPRequestQueueRequestSelector selector) {
    std::lock_guard lock(mutex_);
    requestDidFailSelector_ = selector;
}
void HTTPRequestQueue::setQueueDidFinishSelector(HTTPRequestQueueSelector selector) {
    std::lock_guard lock(mutex_);
    queueDidFinishSelector_ = selector;
}
HTTPProgressDelegate* HTTPRequestQueue::downloadProgressDelegate() const {
    std::lock_guard lock(mutex_);
    return downloadProgressDelegate_;
}
void HTTPRequestQueue::setDownloadProgressDelegate(HTTPProgressDelegate* display) {
    {
        std::lock_guard lock(mutex_);
        downloadProgressDelegate_ = display;
    }
    if (!display) return;
    // The display is reset on the main thread, matching where its other calls arrive.
    onMain([display] {
        display->setMaxValue(1.0);
        display->setDoubleValue(0.0);
    });
}
int HTTPRequestQueue::maxConcurrentOperationCount() const {
    std::lock_guard lock(mutex_);
    return maxConcurrentOperationCount_;
}
void HTTPRequestQueue::setMaxConcurrentOperationCount(int count) {
    {
        std::lock_guard lock(mutex_);
        maxConcurrentOperationCount_ = count;
    }
    // Raising the limit starts waiting requests immediately.
    startMore();
}
bool HTTPRequestQueue::shouldCancelAllRequestsOnFailure() const {
    std::lock_guard lock(mutex_);
    return shouldCancelAllRequestsOnFailure_;
}
void HTTPRequestQueue::setShouldCancelAllRequestsOnFailure(bool cancel) {
    std::lock_guard lock(mutex_);
    shouldCancelAllRequestsOnFailure_ = cancel;
}
bool HTTPRequestQueue::showAccurateProgress() const {
    std::lock_guard lock(mutex_);
    return showAccurateProgress_;
}
void HTTPRequestQueue::setShowAccurateProgress(bool accurate) {
    std::lock_guard lock(mutex_);
    // Only requests added afterwards use it, because addOperation reads it when each request is
    // added.
    showAccurateProgress_ = accurate;
}
std::uint64_t HTTPRequestQueue::bytesDownloadedSoFar() const {
    std::lock_guard lock(mutex_);
    return bytesDownloadedSoFar_;
}
void HTTPRequestQueue::setBytesDownloadedSoFar(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    // Sets the counter without redrawing the display; the next byte or size event shows it.
    bytesDownloadedSoFar_ = bytes;
}
std::uint64_t HTTPRequestQueue::totalBytesToDownload() const {
    std::lock_guard lock(mutex_);
    return totalBytesToDownload_;
}
void HTTPRequestQueue::setTotalBytesToDownload(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    totalBytesToDownload_ = bytes;
}

}  // namespace hv

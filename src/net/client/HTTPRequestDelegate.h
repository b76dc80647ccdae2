#pragma once
// What the users of the download client implement: delegates of a request or a
// queue, and a progress display. Every call arrives on the main queue.
#include <memory>

namespace hv {

class HTTPRequest;
class HTTPRequestQueue;
using HTTPRequestPtr = std::shared_ptr<HTTPRequest>;

/// Receives a request's events. The request calls the operations named by its
/// selectors (by default these three); a null selector sends nothing.
class HTTPRequestDelegate {
public:
    virtual ~HTTPRequestDelegate() = default;
    virtual void requestStarted(const HTTPRequestPtr&) {}
    virtual void requestFinished(const HTTPRequestPtr&) {}
    virtual void requestFailed(const HTTPRequestPtr&) {}
};
using HTTPRequestSelector = void (HTTPRequestDelegate::*)(const HTTPRequestPtr&);

/// Receives a queue's events through the selectors set on the queue (none by default).
class HTTPRequestQueueDelegate {
public:
    virtual ~HTTPRequestQueueDelegate() = default;
    virtual void requestDidStart(const HTTPRequestPtr&) {}
    virtual void requestFinished(const HTTPRequestPtr&) {}
    virtual void requestFailed(const HTTPRequestPtr&) {}
    virtual void queueFinished(HTTPRequestQueue&) {}
};
using HTTPRequestQueueRequestSelector = void (HTTPRequestQueueDelegate::*)(const HTTPRequestPtr&);
using HTTPRequestQueueSelector = void (HTTPRequestQueueDelegate::*)(HTTPRequestQueue&);

/// A delegate that also implements this is asked for credentials when a server
/// wants some the client cannot find. It answers later by setting username and
/// password on the request and calling retryUsingSuppliedCredentials, or by
/// cancelling the request.
class HTTPAuthenticationDelegate {
public:
    virtual ~HTTPAuthenticationDelegate() = default;
    virtual void authenticationNeededForRequest(const HTTPRequestPtr& request) = 0;
};

/// A progress bar: the client sets the maximum to 1.0 and shows the fraction done.
class HTTPProgressDelegate {
public:
    virtual ~HTTPProgressDelegate() = default;
    virtual void setMaxValue(double value) = 0;
    virtual void setDoubleValue(double value) = 0;
};

}  // namespace hv

#pragma once
// The download client's one network thread: it runs libcurl's multi interface
// (which keeps the pool of idle connections, so requests to the same scheme, host
// and port reuse them), the work posted to it, and the status tick of every
// running request every 0.25 seconds on the shared Clock.
#include "core/Clock.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

typedef void CURLM;

namespace hv {

class HTTPRequest;

class HTTPNetworkThread {
public:
    /// The process's network thread, started on first use; it runs for the life of the process.
    static HTTPNetworkThread& shared();

    /// Runs work on the network thread, in posting order.
    void post(std::function<void()> work);
    /// Runs work now when called on the network thread, else posts it.
    void run(std::function<void()> work);
    bool isCurrent() const;
    /// Runs fn on the main thread, in posting order. From the network thread the main
    /// thread is woken when this thread is about to wait, and while transfers run at most
    /// every kMainWakeInterval: a run of short transfers wakes it once for several, not
    /// several times for each.
    void toMain(std::function<void()> fn);

    // The rest is for requests, on the network thread only.
    CURLM* multi() const { return multi_; }
    /// Keeps the request alive and examines it at every status tick until removed.
    void addRunning(const std::shared_ptr<HTTPRequest>& request);
    void removeRunning(const HTTPRequest* request);
    /// The request's transfer paused for the bandwidth limit; it is resumed when the pause ends.
    void addPaused(const std::shared_ptr<HTTPRequest>& request);

    static constexpr Clock::Duration kStatusInterval = std::chrono::milliseconds(250);

private:
    HTTPNetworkThread();
    /// At process exit: stops the loop between two steps, so no request is running while
    /// static objects and the TLS library are torn down (waits a short while at most).
    void parkForExit();
    void loop();
    void runPosted();
    void finishTransfers();
    void resumePaused(Clock::TimePoint now);
    void tick();
    /// Before this thread waits waitMs: wakes the main thread for the work this thread
    /// gave it, when idle or when it was last woken kMainWakeInterval ago; the wait to use.
    int wakeMainBeforeWaiting(int waitMs, bool idle);

    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::thread::id id_;
    std::mutex mutex_;
    std::vector<std::function<void()>> posted_;
    bool postedHere_ = false;  // work was posted from this thread since the loop last ran it
    bool mainOwed_ = false;    // the main thread has work from this thread and was not woken
    std::chrono::steady_clock::time_point mainWoken_{};
    static constexpr auto kMainWakeInterval = std::chrono::milliseconds(2);
    std::map<const HTTPRequest*, std::shared_ptr<HTTPRequest>> running_;
    std::vector<std::shared_ptr<HTTPRequest>> paused_;
    Clock::TimePoint nextTick_{};
    std::atomic<bool> exiting_{false};
    bool parked_ = false;  // under mutex_
    std::condition_variable parkedChanged_;
};

}  // namespace hv

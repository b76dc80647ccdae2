#pragma once
// The main thread's queue of work. The GUI backs it with the Qt event loop;
// tests and command-line tools back it with a RunLoop.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace hv {

using TimerId = std::uint64_t;

/// What a main-thread event loop must offer to carry the main queue.
class MainQueueBackend {
public:
    virtual ~MainQueueBackend() = default;
    /// Runs fn on the main thread later, in posting order.
    virtual void post(std::function<void()> fn) = 0;
    /// Queues fn like post, but may leave the loop asleep until wake() or its next
    /// post; a loop that cannot tell the two apart just posts.
    virtual void postWithoutWaking(std::function<void()> fn) { post(std::move(fn)); }
    /// Wakes the loop for work queued by postWithoutWaking.
    virtual void wake() {}
    /// Calls fn on the main thread after interval (and again every interval when repeats).
    virtual TimerId addTimer(std::chrono::nanoseconds interval, bool repeats, std::function<void()> fn) = 0;
    virtual void cancelTimer(TimerId id) = 0;
};

class MainQueue {
public:
    /// Installs the backend and marks the calling thread as the main thread.
    static void install(std::shared_ptr<MainQueueBackend> backend);
    /// Removes the backend (work posted later is dropped with a log line).
    static void uninstall();
    static bool isInstalled();

    static bool isMainThread();
    static void async(std::function<void()> fn);
    /// Like async, but the main thread may not look before wake(): for a thread that
    /// posts in bursts and wakes the main thread once when it is about to wait.
    static void asyncWithoutWaking(std::function<void()> fn);
    static void wake();
    /// Runs fn on the main thread and waits; runs inline when already there.
    static void sync(const std::function<void()>& fn);

    static TimerId addTimer(std::chrono::nanoseconds interval, bool repeats, std::function<void()> fn);
    static void cancelTimer(TimerId id);
};

}  // namespace hv

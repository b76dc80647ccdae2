/*
 * Routes work to the main thread through whichever backend is installed, held in one process-wide
 * state guarded by a mutex. Each call copies the backend pointer under the lock and then uses it
 * without the lock, so an uninstall on another thread cannot destroy a backend in the middle of a
 * post. install must run on the thread that is to count as main. Before install and after
 * uninstall, async work and timers are dropped with a log line and sync runs inline.
 */
#include "core/MainQueue.h"

#include "core/HVLog.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace hv {
namespace {
struct State {
    std::mutex mutex;
    std::shared_ptr<MainQueueBackend> backend;
    // Set by install and only meaningful while a backend is installed.
    std::thread::id mainThread;
};

// Never destroyed: the download client's thread may still post while the process
// exits, after static destructors have begun.
State& state() {
    static State* const s = new State;
    return *s;
}

// Returns a copy, which keeps the backend alive for the caller after the lock is released.
std::shared_ptr<MainQueueBackend> backend() {
    std::lock_guard lock(state().mutex);
    return state().backend;
}
}  // namespace

void MainQueue::install(std::shared_ptr<MainQueueBackend> newBackend) {
    std::lock_guard lock(state().mutex);
    state().backend = std::move(newBackend);
    state().mainThread = std::this_thread::get_id();
}

void MainQueue::uninstall() {
    std::lock_guard lock(state().mutex);
    state().backend.reset();
}

bool MainQueue::isInstalled() { return backend() != nullptr; }

bool MainQueue::isMainThread() {
    std::lock_guard lock(state().mutex);
    // After uninstall no thread counts as the main thread, so sync then runs inline on any thread.
    return state().backend && std::this_thread::get_id() == state().mainThread;
}

void MainQueue::async(std::function<void()> fn) {
    if (auto b = backend()) {
        b->post(std::move(fn));
    } else {
        HVLog("MainQueue: async: no main queue installed; dropping work");
    }
}

void MainQueue::asyncWithoutWaking(std::function<void()> fn) {
    if (auto b = backend()) {
        b->postWithoutWaking(std::move(fn));
    } else {
        HVLog("MainQueue: async: no main queue installed; dropping work");
    }
}

void MainQueue::wake() {
    if (auto b = backend()) b->wake();
}

void MainQueue::sync(const std::function<void()>& fn) {
    auto b = backend();
    // On the main thread fn runs inline, because posting it to this thread and then waiting for it
    // would wait forever.
    if (!b || isMainThread()) {
        // Without a main loop (a plain tool) the caller is the only thread that matters.
        fn();
        return;
    }
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    b->post([&] {
        fn();
        // Setting finished and notifying while holding the lock keeps the waiting caller from
        // returning and destroying these stack locals before notify_all has finished.
        std::lock_guard lock(mutex);
        finished = true;
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished; });
}

TimerId MainQueue::addTimer(std::chrono::nanoseconds interval, bool repeats, std::function<void()> fn) {
    if (auto b = backend()) return b->addTimer(interval, repeats, std::move(fn));
    HVLog("MainQueue: addTimer: no main queue installed");
    // 0 stands for no timer, and cancelTimer ignores it.
    return 0;
}

void MainQueue::cancelTimer(TimerId id) {
    if (id == 0) return;
    if (auto b = backend()) b->cancelTimer(id);
}

}  // namespace hv

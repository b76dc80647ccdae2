#include "core/MainThreadGate.h"

#include "core/HVLog.h"
#include "core/MainQueue.h"

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <mutex>

namespace hv {

struct MainThreadGate::State {
    std::atomic<bool> open{true};
    std::atomic<bool> coalescedWaiting{false};
    std::mutex mutex;
    std::condition_variable closed;
};

MainThreadGate::MainThreadGate() : state_(std::make_shared<State>()) {}

void MainThreadGate::post(std::function<void()> fn) const {
    MainQueue::async([state = state_, fn = std::move(fn)] {
        if (state->open.load()) fn();
    });
}

void MainThreadGate::call(std::function<void()> fn) const {
    if (!MainQueue::isInstalled() || MainQueue::isMainThread()) {
        if (state_->open.load()) fn();
        return;
    }
    post(std::move(fn));
}

void MainThreadGate::callCoalesced(std::function<void()> fn) const {
    if (!MainQueue::isInstalled() || MainQueue::isMainThread()) {
        if (state_->open.load()) fn();
        return;
    }
    if (state_->coalescedWaiting.exchange(true)) return;
    MainQueue::async([state = state_, fn = std::move(fn)] {
        state->coalescedWaiting.store(false);
        if (state->open.load()) fn();
    });
}

bool MainThreadGate::sync(const std::function<void()>& fn) const {
    if (!MainQueue::isInstalled() || MainQueue::isMainThread()) {
        if (!state_->open.load()) return false;
        fn();
        return true;
    }
    auto done = std::make_shared<bool>(false);
    // A copy of fn, and no lock held while it runs: fn may turn a nested event loop (a
    // question to the user) in which the engine goes and closes the gate, releasing the
    // caller while fn still runs. close() is called on the main thread, as this is.
    MainQueue::async([state = state_, done, fn] {
        if (!state->open.load()) return;
        fn();
        std::lock_guard lock(state->mutex);
        *done = true;
        state->closed.notify_all();
    });
    std::unique_lock lock(state_->mutex);
    state_->closed.wait(lock, [&] { return *done || !state_->open.load(); });
    return *done;
}

void MainThreadGate::close() const {
    {
        std::lock_guard lock(state_->mutex);
        state_->open.store(false);
    }
    state_->closed.notify_all();
}

bool MainThreadGate::isOpen() const { return state_->open.load(); }

void checkMainThread(const char* where) {
    if (!MainQueue::isInstalled() || MainQueue::isMainThread()) return;
    HVLog("{}: called off the main thread", where);
    assert(!"a main-thread-only call on another thread");
}

}  // namespace hv

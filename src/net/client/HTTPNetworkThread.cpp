#include "net/client/HTTPNetworkThread.h"

#include "core/HVLog.h"
#include "core/MainQueue.h"
#include "net/client/HTTPBandwidthMeter.h"
#include "net/client/HTTPConnectionPool.h"
#include "net/client/HTTPRequest.h"

#include <curl/curl.h>

#include <pthread.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <future>

namespace hv {

HTTPNetworkThread& HTTPNetworkThread::shared() {
    // Never destroyed: requests may still be running when static objects go away.
    static HTTPNetworkThread* thread = new HTTPNetworkThread();
    return *thread;
}

HTTPNetworkThread::HTTPNetworkThread() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    std::promise<void> started;
    auto ready = started.get_future();
    thread_ = std::thread([this, &started] {
        // A peer that went away shows up as a write error, never as a signal.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        id_ = std::this_thread::get_id();
        started.set_value();
        loop();
    });
    // Wait until the thread knows its id, so isCurrent() is right from the start.
    ready.wait();
    thread_.detach();
    // Registered after curl (and the TLS library under it) set up their own exit work,
    // so this runs first.
    std::atexit([] { HTTPNetworkThread::shared().parkForExit(); });
}

void HTTPNetworkThread::parkForExit() {
    exiting_ = true;
    if (isCurrent()) return;
    curl_multi_wakeup(multi_);
    std::unique_lock lock(mutex_);
    parkedChanged_.wait_for(lock, std::chrono::seconds(2), [this] { return parked_; });
}

void HTTPNetworkThread::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(work));
    }
    // From the loop's own thread (a transfer that ended starts the next) the loop sees
    // the work before it waits again: a wake-up would cost it a round of system calls.
    if (isCurrent()) {
        postedHere_ = true;
        return;
    }
    curl_multi_wakeup(multi_);
}

void HTTPNetworkThread::run(std::function<void()> work) {
    if (isCurrent()) {
        work();
    } else {
        post(std::move(work));
    }
}

void HTTPNetworkThread::toMain(std::function<void()> fn) {
    if (!isCurrent()) {
        MainQueue::async(std::move(fn));
        return;
    }
    MainQueue::asyncWithoutWaking(std::move(fn));
    mainOwed_ = true;
}

int HTTPNetworkThread::wakeMainBeforeWaiting(int waitMs, bool idle) {
    if (!mainOwed_ || waitMs == 0) return waitMs;
    const auto now = std::chrono::steady_clock::now();
    const auto since = now - mainWoken_;
    if (idle || since >= kMainWakeInterval) {
        mainOwed_ = false;
        mainWoken_ = now;
        MainQueue::wake();
        return waitMs;
    }
    // Woken a moment ago: it is woken again when the interval ends, not later.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(kMainWakeInterval - since).count();
    return std::min(waitMs, static_cast<int>(std::max<long long>(left, 1)));
}

bool HTTPNetworkThread::isCurrent() const { return std::this_thread::get_id() == id_; }

void HTTPNetworkThread::addRunning(const std::shared_ptr<HTTPRequest>& request) { running_[request.get()] = request; }

void HTTPNetworkThread::removeRunning(const HTTPRequest* request) { running_.erase(request); }

void HTTPNetworkThread::addPaused(const std::shared_ptr<HTTPRequest>& request) { paused_.push_back(request); }

void HTTPNetworkThread::runPosted() {
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(mutex_);
        work.swap(posted_);
    }
    for (auto& fn : work) fn();
}

void HTTPNetworkThread::finishTransfers() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        HTTPRequest* raw = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
        const CURLcode result = message->data.result;
        const auto it = running_.find(raw);
        if (it == running_.end()) continue;
        const auto request = it->second;  // keeps it alive while it ends
        request->handleTransferDone(result);
    }
}

void HTTPNetworkThread::resumePaused(Clock::TimePoint now) {
    if (paused_.empty() || HTTPBandwidthMeter::shared().isThrottled(now)) return;
    // Resuming may deliver data at once, and that data may pause the transfer again.
    auto paused = std::move(paused_);
    paused_.clear();
    for (const auto& request : paused) request->resumeTransfer();
}

void HTTPNetworkThread::tick() {
    HTTPConnectionPool::shared().closeExpired(Clock::shared().now());
    std::vector<std::shared_ptr<HTTPRequest>> running;
    running.reserve(running_.size());
    for (const auto& entry : running_) running.push_back(entry.second);
    for (const auto& request : running) request->checkRequestStatus();
}

void HTTPNetworkThread::loop() {
    for (;;) {
        if (exiting_) {
            {
                std::lock_guard lock(mutex_);
                parked_ = true;
                parkedChanged_.notify_all();
            }
            // Parked for good: ending the thread would run the TLS library's per-thread
            // clean-up while the exiting process tears that library down.
            for (;;) ::pause();
        }
        postedHere_ = false;
        runPosted();
        int active = 0;
        curl_multi_perform(multi_, &active);
        finishTransfers();
        if (running_.empty() && paused_.empty()) {
            // Idle: nothing to time, so the clock is not read (tests swap clocks).
            if (!postedHere_) {
                curl_multi_poll(multi_, nullptr, 0, wakeMainBeforeWaiting(1000, true), nullptr);
            }
            continue;
        }
        const Clock& clock = Clock::shared();
        const auto now = clock.now();
        HTTPBandwidthMeter::shared().advance(now);
        resumePaused(now);
        // A clock swapped for another (tests) may be far behind the old one.
        if (nextTick_ - now > kStatusInterval) nextTick_ = now;
        if (now >= nextTick_) {
            nextTick_ = now + kStatusInterval;
            tick();
        }
        // A manual clock moves without telling us: look at it often. The real
        // clock lets us sleep until the next tick (curl shortens the wait for its own needs).
        int waitMs = 5;
        if (clock.isReal()) {
            const auto untilTick = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick_ - clock.now());
            waitMs = static_cast<int>(std::clamp<long long>(untilTick.count(), 0, 250));
            if (!paused_.empty()) waitMs = std::min(waitMs, 10);
        }
        curl_multi_poll(multi_, nullptr, 0, postedHere_ ? 0 : wakeMainBeforeWaiting(waitMs, false), nullptr);
    }
}

}  // namespace hv

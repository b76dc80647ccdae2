/*
 * Runs posted closures and timers on whichever thread calls drain, run or runUntil. Other threads
 * add work under the single mutex and wake the waiting loop through the condition variable. Each
 * runOnce pass takes one task, or else one due timer, and runs it with the mutex released, so the
 * work itself may post, add or cancel. Timer due times come from the shared Clock, while waiting
 * uses the steady clock. stop sets a flag that the next pass of the loop consumes.
 */
#include "core/RunLoop.h"

namespace hv {

std::shared_ptr<RunLoop> RunLoop::installOnThisThread() {
    auto loop = std::make_shared<RunLoop>();
    MainQueue::install(loop);
    return loop;
}

void RunLoop::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(fn));
    }
    // The notify comes after the lock is released, so a woken loop does not block at once on the
    // mutex.
    cv_.notify_all();
}

// A loop that is already asleep sees this task only at its next wake. A loop about to sleep finds
// it through the tasks_.empty() check before waiting.
void RunLoop::postWithoutWaking(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(fn));
}

TimerId RunLoop::addTimer(std::chrono::nanoseconds interval, bool repeats, std::function<void()> fn) {
    TimerId id;
    {
        std::lock_guard lock(mutex_);
        id = nextTimer_++;
        // Ids start at 1 and only grow. The first due time is the shared Clock's now plus the
        // interval.
        timers_[id] = Timer{Clock::shared().now() + interval, interval, repeats, std::move(fn)};
    }
    cv_.notify_all();
    return id;
}

void RunLoop::cancelTimer(TimerId id) {
    std::lock_guard lock(mutex_);
    // An unknown or already-fired id erases nothing.
    timers_.erase(id);
}

void RunLoop::wake() { cv_.notify_all(); }

// Runs one posted task or one due timer; false when nothing was ready.
bool RunLoop::runOnce() {
    std::function<void()> work;
    {
        std::lock_guard lock(mutex_);
        if (!tasks_.empty()) {
            work = std::move(tasks_.front());
            tasks_.pop_front();
        } else {
            const auto now = Clock::shared().now();
            // Timers are scanned in id order, so the due timer with the lowest id runs, not the
            // one due earliest.
            for (auto it = timers_.begin(); it != timers_.end(); ++it) {
                if (it->second.due <= now) {
                    work = it->second.fn;
                    if (it->second.repeats) {
                        // A repeating timer is rescheduled from now, not from its old due time, so
                        // missed periods never run back to back.
                        it->second.due = now + it->second.interval;
                    } else {
                        timers_.erase(it);
                    }
                    break;
                }
            }
        }
    }
    // The lock is released before `work()` runs, so work that posts or adds timers does not
    // deadlock.
    if (!work) return false;
    work();
    return true;
}

void RunLoop::drain() {
    while (runOnce()) {
    }
}

bool RunLoop::runUntil(const std::function<bool()>& pred, std::chrono::milliseconds realTimeout) {
    return loopUntil(&pred, std::chrono::steady_clock::now() + realTimeout);
}

bool RunLoop::loopUntil(const std::function<bool()>* predicate, std::chrono::steady_clock::time_point deadline) {
    // A predicate may turn true on another thread without posting anything: it is
    // looked at again every few milliseconds, not only when work or a timer wakes us.
    constexpr auto kPredicatePoll = std::chrono::milliseconds(5);
    // A null predicate never counts as true, so only stop() or the deadline ends the loop.
    const auto pred = [predicate] { return predicate && (*predicate)(); };
    while (true) {
        while (runOnce()) {
            if (pred()) return true;
        }
        if (pred()) return true;
        std::unique_lock lock(mutex_);
        // The flag is cleared here, so one stop() ends only one loop call.
        if (stopped_) {
            stopped_ = false;
            return pred();
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        auto wakeAt = deadline;
        if (!timers_.empty()) {
            // Real clock: sleep until the earliest timer; a manual clock wakes us on advance.
            auto earliest = timers_.begin()->second.due;
            for (auto& [id, timer] : timers_) earliest = std::min(earliest, timer.due);
            const auto delta = earliest - Clock::shared().now();
            // A real clock lets the loop sleep until the earliest timer, clamped at zero when one
            // is overdue. A manual clock is polled every 5 ms instead. For example, a timer due in
            // 2 s against a 10 s deadline gives a 2 s wait.
            const auto cap = Clock::shared().isReal() ? delta : std::chrono::nanoseconds(std::chrono::milliseconds(5));
            wakeAt = std::min(deadline, std::chrono::steady_clock::now() +
                                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                std::max(cap, std::chrono::nanoseconds(0))));
        }
        if (predicate) wakeAt = std::min(wakeAt, std::chrono::steady_clock::now() + kPredicatePoll);
        if (tasks_.empty()) cv_.wait_until(lock, wakeAt);
    }
}

void RunLoop::run() { loopUntil(nullptr, std::chrono::steady_clock::now() + std::chrono::hours(24 * 365)); }

void RunLoop::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    cv_.notify_all();
}

}  // namespace hv

#pragma once
// A main loop for tests and command-line tools: posted work and timers, with
// timers measured on the shared Clock (so a ManualClock drives them).
#include "core/Clock.h"
#include "core/MainQueue.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace hv {

class RunLoop final : public MainQueueBackend, public std::enable_shared_from_this<RunLoop> {
public:
    /// Creates a loop and installs it as the main queue on the calling thread.
    static std::shared_ptr<RunLoop> installOnThisThread();

    void post(std::function<void()> fn) override;
    void postWithoutWaking(std::function<void()> fn) override;
    TimerId addTimer(std::chrono::nanoseconds interval, bool repeats, std::function<void()> fn) override;
    void cancelTimer(TimerId id) override;

    /// Runs until pred is true or realTimeout (wall time) passes; returns pred().
    /// pred may be turned true by another thread.
    bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds realTimeout = std::chrono::seconds(10));
    /// Runs everything that is due now, without waiting.
    void drain();
    /// Runs until stop() is called.
    void run();
    void stop();
    /// Wakes the loop so it looks at its work and the clock again (a ManualClock moved).
    void wake() override;

private:
    struct Timer {
        Clock::TimePoint due;
        std::chrono::nanoseconds interval;
        bool repeats;
        std::function<void()> fn;
    };
    bool runOnce();
    // Without a predicate, runs until stop() (or the deadline).
    bool loopUntil(const std::function<bool()>* predicate, std::chrono::steady_clock::time_point deadline);

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    std::map<TimerId, Timer> timers_;
    TimerId nextTimer_ = 1;
    bool stopped_ = false;
};

}  // namespace hv

#pragma once
// Time is read through a Clock so that tests can drive time-outs, timers and
// "days ago" computations without waiting.
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

namespace hv {

class Clock {
public:
    using Duration = std::chrono::nanoseconds;
    using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;
    using WallTime = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;
    /// Monotonic time for time-outs and timers.
    virtual TimePoint now() const = 0;
    /// Calendar time for dates.
    virtual WallTime wallNow() const = 0;
    /// True for the real clock: waiting for a deadline may then sleep.
    virtual bool isReal() const { return false; }

    /// The process-wide clock (the real one unless a test replaced it).
    static Clock& shared();
    /// Replaces the process-wide clock; pass nullptr to restore the real one.
    static void setShared(Clock* clock);
};

class SystemClock final : public Clock {
public:
    TimePoint now() const override;
    WallTime wallNow() const override;
    bool isReal() const override { return true; }
};

/// A clock that only moves when told to. Listeners hear every advance.
class ManualClock final : public Clock {
public:
    ManualClock();
    TimePoint now() const override;
    WallTime wallNow() const override;
    void advance(Duration by);
    void setWallTime(WallTime wall);
    void addAdvanceListener(std::function<void()> listener);

private:
    mutable std::mutex mutex_;
    TimePoint now_;
    WallTime wall_;
    std::vector<std::function<void()>> listeners_;
};

}  // namespace hv

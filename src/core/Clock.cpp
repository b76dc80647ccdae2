/*
 * Clock::shared returns whatever clock setShared last stored, or a process-wide SystemClock while
 * none is stored. setShared keeps only the pointer, so the caller must keep that clock alive until
 * it is reset.
 */
#include "core/Clock.h"

#include <atomic>

namespace hv {
namespace {
SystemClock gSystemClock;
std::atomic<Clock*> gShared{nullptr};
}  // namespace

Clock& Clock::shared() {
    Clock* clock = gShared.load();
    return clock ? *clock : gSystemClock;
}

void Clock::setShared(Clock* clock) { gShared = clock; }

Clock::TimePoint SystemClock::now() const {
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

Clock::WallTime SystemClock::wallNow() const { return std::chrono::system_clock::now(); }

// Starting an hour past the zero time point leaves room for times computed up to an hour before
// now.
ManualClock::ManualClock() : now_(TimePoint{} + std::chrono::hours(1)), wall_(std::chrono::system_clock::now()) {}

Clock::TimePoint ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

Clock::WallTime ManualClock::wallNow() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

void ManualClock::advance(Duration by) {
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard lock(mutex_);
        now_ += by;
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
        // Listeners run on a copy, outside the lock, so a listener may call now() or add a
        // listener without deadlocking on the mutex.
        listeners = listeners_;
    }
    for (auto& listener : listeners) listener();
}

void ManualClock::setWallTime(WallTime wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
}

void ManualClock::addAdvanceListener(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
}

}  // namespace hv

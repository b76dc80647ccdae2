#pragma once
// A one-shot deadline measured on the shared Clock, firing on a serial queue.
// With the real clock it waits on the I/O context; with a ManualClock every
// advance of the clock re-checks the armed timers, so tests drive time-outs
// without waiting.
#include "core/Clock.h"
#include "net/server/SerialQueue.h"

#include <functional>
#include <memory>

namespace hv {

class ClockTimer : public std::enable_shared_from_this<ClockTimer> {
public:
    struct Impl;

    /// The timer's callbacks run on queue; start and cancel must be called there too.
    static std::shared_ptr<ClockTimer> create(const SerialQueue& queue);
    ~ClockTimer();

    /// Arms the timer: fire runs once, timeout after now, unless cancelled or restarted first.
    void start(Clock::Duration timeout, std::function<void()> fire);
    /// The same with the handler set once beforehand, for a timer armed over and over.
    void setHandler(std::function<void()> handler);
    void start(Clock::Duration timeout);
    void cancel();
    /// Cancels and also ends any wait on the context (the owner is closing).
    void shutdown();
    bool isArmed() const;
    /// Looks at the clock again soon (the clock moved).
    void recheckLater();

private:
    ClockTimer() = default;
    void arm(Clock::Duration timeout, bool fireHandler);
    void check();
    void armWait();
    std::unique_ptr<Impl> impl_;
};

}  // namespace hv

#pragma once
// Process-wide bandwidth meter and limit of the download client: bytes counted in
// one-second periods, the average over the last five, and the pause all transfers
// take when a period went over the limit.
#include "core/Clock.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace hv {

class HTTPBandwidthMeter {
public:
    static HTTPBandwidthMeter& shared();

    /// Counts bytes read; going over the limit starts a pause.
    void addBytes(std::uint64_t bytes, Clock::TimePoint now);
    /// Ends the current period when its second is over (called at every status tick).
    void advance(Clock::TimePoint now);
    /// True while transfers must stay paused.
    bool isThrottled(Clock::TimePoint now) const;
    /// The size of one read under the limit: a quarter of what the period still allows, at least 1.
    std::size_t readSizeUnderLimit(std::size_t wanted, Clock::TimePoint now) const;

    std::uint64_t averageBandwidthUsedPerSecond() const;
    void setMaxBandwidthPerSecond(std::uint64_t bytes);
    std::uint64_t maxBandwidthPerSecond() const;
    /// Forgets all measurements (tests).
    void reset();

private:
    void advanceLocked(Clock::TimePoint now);

    mutable std::mutex mutex_;
    std::uint64_t limit_ = 0;
    std::uint64_t bytesThisPeriod_ = 0;
    // Of those, the bytes that came before the limit in force was set: not paid for.
    std::uint64_t bytesBeforeLimit_ = 0;
    struct Period {
        std::uint64_t bytes;
        Clock::Duration duration;
    };
    std::deque<Period> periods_;
    Clock::TimePoint periodStart_{};
    std::uint64_t average_ = 0;
    std::optional<Clock::TimePoint> periodEnd_;
    std::optional<Clock::TimePoint> pausedUntil_;
};

}  // namespace hv

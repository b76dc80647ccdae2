#include "net/client/HTTPBandwidthMeter.h"

#include "core/HVLog.h"

#include <algorithm>

namespace hv {
namespace {
constexpr Clock::Duration kPeriod = std::chrono::seconds(1);
constexpr std::size_t kPeriodsKept = 5;
}  // namespace

HTTPBandwidthMeter& HTTPBandwidthMeter::shared() {
    // Never destroyed: the network thread may still count bytes while static objects go away.
    static auto* meter = new HTTPBandwidthMeter();
    return *meter;
}

void HTTPBandwidthMeter::addBytes(std::uint64_t bytes, Clock::TimePoint now) {
    std::lock_guard lock(mutex_);
    // Bytes belong to the period they arrive in, and an ended pause must not
    // keep the next one from starting.
    advanceLocked(now);
    bytesThisPeriod_ += bytes;
    const std::uint64_t limited = bytesThisPeriod_ - bytesBeforeLimit_;
    if (limit_ > 0 && limited > limit_ && !pausedUntil_) {
        // Pause long enough that the bytes over the limit are paid for.
        const double excess = static_cast<double>(limited - limit_) / static_cast<double>(limit_);
        pausedUntil_ = *periodEnd_ + std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(excess));
        HVLog("[THROTTLING] Sleeping request for {:.3f} seconds",
              std::chrono::duration<double>(*pausedUntil_ - now).count());
    }
}

void HTTPBandwidthMeter::advance(Clock::TimePoint now) {
    std::lock_guard lock(mutex_);
    advanceLocked(now);
}

void HTTPBandwidthMeter::advanceLocked(Clock::TimePoint now) {
    if (pausedUntil_ && now >= *pausedUntil_) pausedUntil_.reset();
    if (!periodEnd_) {
        periodStart_ = now;
        periodEnd_ = now + kPeriod;
        return;
    }
    if (now < *periodEnd_) return;
    const bool skipped = now - *periodEnd_ >= kPeriod;
    if (bytesThisPeriod_ == 0) periods_.clear();
    periods_.push_back({bytesThisPeriod_, now - periodStart_});
    while (periods_.size() > kPeriodsKept || (skipped && periods_.size() > 1)) periods_.pop_front();
    std::uint64_t bytes = 0;
    Clock::Duration spent{};
    for (const auto& period : periods_) {
        bytes += period.bytes;
        spent += period.duration;
    }
    const double seconds = std::chrono::duration<double>(spent).count();
    average_ = seconds > 0 ? static_cast<std::uint64_t>(static_cast<double>(bytes) / seconds) : 0;
    bytesThisPeriod_ = 0;
    bytesBeforeLimit_ = 0;
    // A period that begins during a pause begins when the pause ends: its
    // allowance is for the time transfers may actually run.
    periodStart_ = pausedUntil_ ? std::max(now, *pausedUntil_) : now;
    periodEnd_ = periodStart_ + kPeriod;
}

bool HTTPBandwidthMeter::isThrottled(Clock::TimePoint now) const {
    std::lock_guard lock(mutex_);
    return pausedUntil_ && now < *pausedUntil_;
}

std::size_t HTTPBandwidthMeter::readSizeUnderLimit(std::size_t wanted, Clock::TimePoint now) const {
    std::lock_guard lock(mutex_);
    if (limit_ == 0) return wanted;
    const std::uint64_t limited = bytesThisPeriod_ - bytesBeforeLimit_;
    if ((pausedUntil_ && now < *pausedUntil_) || limited >= limit_) return 1;
    const std::uint64_t quarter = (limit_ - limited) / 4;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(quarter, 1, wanted));
}

std::uint64_t HTTPBandwidthMeter::averageBandwidthUsedPerSecond() const {
    std::lock_guard lock(mutex_);
    return average_;
}

void HTTPBandwidthMeter::setMaxBandwidthPerSecond(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    // A limit counts from when it is set: what came before, unlimited or under another
    // limit, is not paid for afterwards (switched on after a fast transfer, it would
    // stall the next one for as many seconds as that transfer was over it).
    if (bytes != limit_) {
        bytesBeforeLimit_ = bytesThisPeriod_;
        pausedUntil_.reset();
    }
    limit_ = bytes;
}

std::uint64_t HTTPBandwidthMeter::maxBandwidthPerSecond() const {
    std::lock_guard lock(mutex_);
    return limit_;
}

void HTTPBandwidthMeter::reset() {
    std::lock_guard lock(mutex_);
    bytesThisPeriod_ = 0;
    bytesBeforeLimit_ = 0;
    periods_.clear();
    average_ = 0;
    periodEnd_.reset();
    pausedUntil_.reset();
}

}  // namespace hv

#include "net/server/ClockTimer.h"

#include "net/server/AsioSupport.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <mutex>
#include <vector>

namespace hv {

struct ClockTimer::Impl {
    explicit Impl(const SerialQueue& q) : queue(q), timer(q.impl()->strand) {}
    SerialQueue queue;
    asio::steady_timer timer;
    Clock::TimePoint deadline{};
    std::function<void()> fire;
    std::function<void()> handler;  // what start(timeout) fires
    bool fireHandler = false;
    std::uint64_t generation = 0;
    bool armed = false;
    bool registered = false;
    // The real-clock wait on the context. It is left running when the timer is
    // cancelled or moved later (it then just looks again), so busy connections do
    // not reprogram the kernel timer for every read.
    bool waitPending = false;
    Clock::TimePoint waitUntil{};
    std::uint64_t waitGeneration = 0;
};

namespace {

// Timers waiting on a manual clock, re-checked on every advance.
struct ManualRegistry {
    std::mutex mutex;
    std::vector<std::weak_ptr<ClockTimer>> timers;
    // Which clocks already have our advance listener. The listener owns the token,
    // so an expired token means that clock is gone (and its address may be reused).
    std::map<const Clock*, std::weak_ptr<int>> listening;
};

ManualRegistry& registry() {
    static auto* r = new ManualRegistry();
    return *r;
}

void notifyAdvance();

// Adds the timer to the re-check list (once) and makes sure this clock tells us of its advances.
void registerManual(const std::shared_ptr<ClockTimer>& timer, bool addTimer, Clock& clock) {
    auto* manual = dynamic_cast<ManualClock*>(&clock);
    if (!manual) return;
    auto& r = registry();
    std::shared_ptr<int> token;
    {
        std::lock_guard lock(r.mutex);
        if (addTimer) {
            std::erase_if(r.timers, [](const auto& w) { return w.expired(); });
            r.timers.push_back(timer);
        }
        auto& known = r.listening[&clock];
        if (known.expired()) {
            token = std::make_shared<int>(0);
            known = token;
        }
    }
    if (token) manual->addAdvanceListener([token] { notifyAdvance(); });
}

}  // namespace

std::shared_ptr<ClockTimer> ClockTimer::create(const SerialQueue& queue) {
    std::shared_ptr<ClockTimer> timer(new ClockTimer());
    timer->impl_ = std::make_unique<Impl>(queue);
    return timer;
}

ClockTimer::~ClockTimer() = default;

void ClockTimer::setHandler(std::function<void()> handler) { impl_->handler = std::move(handler); }

void ClockTimer::start(Clock::Duration timeout, std::function<void()> fire) {
    impl_->fire = std::move(fire);
    arm(timeout, false);
}

void ClockTimer::start(Clock::Duration timeout) {
    impl_->fire = nullptr;
    arm(timeout, true);
}

void ClockTimer::arm(Clock::Duration timeout, bool fireHandler) {
    auto& clock = Clock::shared();
    impl_->deadline = clock.now() + timeout;
    impl_->fireHandler = fireHandler;
    impl_->armed = true;
    ++impl_->generation;
    if (clock.isReal()) {
        if (!impl_->waitPending || impl_->waitUntil > impl_->deadline) armWait();
    } else {
        if (impl_->waitPending) {
            ++impl_->waitGeneration;
            impl_->waitPending = false;
            impl_->timer.cancel();
        }
        registerManual(shared_from_this(), !impl_->registered, clock);
        impl_->registered = true;
        // The clock may already be past the deadline (a zero time-out).
        recheckLater();
    }
}

void ClockTimer::armWait() {
    const auto remaining = impl_->deadline - Clock::shared().now();
    impl_->waitPending = true;
    impl_->waitUntil = impl_->deadline;
    const auto g = ++impl_->waitGeneration;
    impl_->timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(remaining));
    impl_->timer.async_wait([self = shared_from_this(), g](const boost::system::error_code& ec) {
        if (self->impl_->waitGeneration != g) return;  // replaced by a later wait
        self->impl_->waitPending = false;
        if (!ec) self->check();
    });
}

void ClockTimer::check() {
    if (!impl_->armed) return;
    auto& clock = Clock::shared();
    if (clock.now() < impl_->deadline) {
        if (clock.isReal()) armWait();
        return;
    }
    impl_->armed = false;
    ++impl_->generation;
    if (impl_->fireHandler) {
        impl_->fireHandler = false;
        if (impl_->handler) impl_->handler();
        return;
    }
    auto fire = std::move(impl_->fire);
    impl_->fire = nullptr;
    if (fire) fire();
}

void ClockTimer::cancel() {
    if (!impl_->armed) return;
    impl_->armed = false;
    ++impl_->generation;
    impl_->fireHandler = false;
    impl_->fire = nullptr;
}

void ClockTimer::shutdown() {
    cancel();
    if (impl_->waitPending) {
        ++impl_->waitGeneration;
        impl_->waitPending = false;
        impl_->timer.cancel();
    }
}

bool ClockTimer::isArmed() const { return impl_->armed; }

void ClockTimer::recheckLater() {
    asio::post(impl_->queue.impl()->strand, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->check();
    });
}

namespace {
void notifyAdvance() {
    std::vector<std::shared_ptr<ClockTimer>> live;
    {
        auto& r = registry();
        std::lock_guard lock(r.mutex);
        std::erase_if(r.timers, [&live](const auto& w) {
            auto timer = w.lock();
            if (!timer) return true;
            live.push_back(std::move(timer));
            return false;
        });
    }
    for (auto& timer : live) timer->recheckLater();
}
}  // namespace

}  // namespace hv

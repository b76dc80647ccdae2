#pragma once
// How an engine whose work runs on other threads gets back to itself on the main
// thread. Work posted through the gate runs there in posting order, and only while
// the gate is open: the engine closes it first thing in its destructor, so nothing
// queued earlier runs on a destroyed engine. Copies share one gate, so a worker
// thread or a queued call can hold it longer than the engine lives.
#include <functional>
#include <memory>

namespace hv {

class MainThreadGate {
public:
    MainThreadGate();

    /// Runs fn on the main thread later (also when called there), unless closed by then.
    void post(std::function<void()> fn) const;
    /// Runs fn now when on the main thread or when there is no main loop (a tool
    /// without one), else as post does.
    void call(std::function<void()> fn) const;
    /// As call, but while a posted call is waiting further ones are dropped: a burst
    /// of changes is one refresh. fn must not depend on which call of the burst won.
    void callCoalesced(std::function<void()> fn) const;
    /// Runs fn on the main thread and waits for it. False (and fn not run) when the
    /// gate is closed first; a worker waiting here is released by close().
    bool sync(const std::function<void()>& fn) const;

    /// Nothing posted runs after this; waiting sync calls return false. On the main
    /// thread (an engine's destructor).
    void close() const;
    bool isOpen() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

/// For calls that only the main thread may make: logs and, in a debug build,
/// stops the program when it is another thread (a missed hop to the main queue).
void checkMainThread(const char* where);

}  // namespace hv

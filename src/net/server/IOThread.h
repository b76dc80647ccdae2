#pragma once
// One thread running an I/O context for the HTTP server: sockets, timers and the
// serial queues built on it all run here.
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace hv {

class IOThread {
public:
    struct Impl;

    /// Starts the thread. SIGPIPE is blocked on it: a peer that went away shows
    /// up as a write error, never as a signal.
    static std::shared_ptr<IOThread> create(const std::string& name);
    /// Lets the pending work finish (a few seconds at most), then stops and joins.
    ~IOThread();
    IOThread(const IOThread&) = delete;
    IOThread& operator=(const IOThread&) = delete;

    /// True when called from this thread.
    bool isCurrent() const;
    const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
    IOThread() = default;
    // The context lives in Impl, shared with every socket made on it, so a socket
    // that outlives this object still closes against a valid (idle) context.
    std::shared_ptr<Impl> impl_;
    std::thread thread_;
    std::future<void> finished_;
};

}  // namespace hv

#pragma once
// A serial queue of work on an IOThread: tasks run one at a time, in order.
// The server's state and all of its connections live on such queues.
#include <functional>
#include <memory>
#include <string>

namespace hv {

class IOThread;

class SerialQueue {
public:
    struct Impl;

    SerialQueue() = default;
    /// A new queue on the given thread's context.
    SerialQueue(const std::shared_ptr<IOThread>& thread, std::string label);

    /// Runs fn later on the queue.
    void async(std::function<void()> fn) const;
    /// Runs fn on the queue and waits; runs inline when already on it.
    void sync(const std::function<void()>& fn) const;
    /// True when the calling thread is running this queue's work.
    bool isCurrent() const;
    const std::string& label() const;
    bool isValid() const { return impl_ != nullptr; }
    bool operator==(const SerialQueue& other) const { return impl_ == other.impl_; }

    const std::shared_ptr<Impl>& impl() const { return impl_; }
    static SerialQueue fromImpl(std::shared_ptr<Impl> impl) {
        SerialQueue queue;
        queue.impl_ = std::move(impl);
        return queue;
    }

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace hv

#include "net/server/SerialQueue.h"

#include "net/server/AsioSupport.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <future>

namespace hv {

SerialQueue::SerialQueue(const std::shared_ptr<IOThread>& thread, std::string label)
    : impl_(std::make_shared<Impl>(thread->impl(), std::move(label))) {}

void SerialQueue::async(std::function<void()> fn) const { asio::post(impl_->strand, std::move(fn)); }

void SerialQueue::sync(const std::function<void()>& fn) const {
    // On the context's only thread nothing else can run meanwhile, so running
    // inline keeps the queue serial and cannot deadlock.
    if (impl_->owner->threadId.load() == std::this_thread::get_id()) {
        fn();
        return;
    }
    std::promise<void> done;
    auto future = done.get_future();
    asio::post(impl_->strand, [&fn, &done] {
        fn();
        done.set_value();
    });
    future.wait();
}

bool SerialQueue::isCurrent() const { return impl_->strand.running_in_this_thread(); }

const std::string& SerialQueue::label() const { return impl_->label; }

}  // namespace hv

#include "net/server/IOThread.h"

#include "core/HVLog.h"
#include "core/LogBuffer.h"
#include "net/server/AsioSupport.h"

#include <boost/asio/post.hpp>

#include <pthread.h>
#include <chrono>
#include <csignal>

namespace hv {

std::shared_ptr<IOThread> IOThread::create(const std::string& name) {
    std::shared_ptr<IOThread> thread(new IOThread());
    thread->impl_ = std::make_shared<Impl>();
    auto impl = thread->impl_;
    impl->work.emplace(impl->io.get_executor());
    std::promise<void> done;
    thread->finished_ = done.get_future();
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    thread->thread_ = std::thread([impl, name, done = std::move(done)]() mutable {
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        impl->threadId = std::this_thread::get_id();
        // Request lines go out together once the ready work is done.
        bufferThreadLog([io = &impl->io] { asio::post(*io, [] { flushThreadLog(); }); });
        for (;;) {
            try {
                impl->io.run();
                break;
            } catch (const std::exception& e) {
                // A throwing handler must not take the whole server down.
                HVLog("IOThread: run: exception: {}", e.what());
            }
        }
        flushThreadLog();
        done.set_value();
    });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

IOThread::~IOThread() {
    impl_->work.reset();
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        return;
    }
    // Closed sockets finish their aborted operations quickly; give them a moment,
    // then stop whatever is left.
    if (finished_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        HVLog("IOThread: stopping with work still pending");
        impl_->io.stop();
    }
    thread_.join();
}

bool IOThread::isCurrent() const { return impl_->threadId.load() == std::this_thread::get_id(); }

}  // namespace hv

#pragma once
// Private to the server's sources: the Boost.Asio objects behind IOThread and
// SerialQueue. Sockets keep the context alive through IOThread::Impl.
#include "net/server/IOThread.h"
#include "net/server/SerialQueue.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <optional>
#include <thread>

namespace hv {

namespace asio = boost::asio;

struct IOThread::Impl {
    asio::io_context io{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::atomic<std::thread::id> threadId{};
};

struct SerialQueue::Impl {
    Impl(std::shared_ptr<IOThread::Impl> owner, std::string label)
        : owner(std::move(owner)), strand(asio::make_strand(this->owner->io)), label(std::move(label)) {}
    std::shared_ptr<IOThread::Impl> owner;
    asio::strand<asio::io_context::executor_type> strand;
    std::string label;
};

}  // namespace hv

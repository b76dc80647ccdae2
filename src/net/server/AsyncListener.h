#pragma once
// The listening half of AsyncSocket, private to the server's sources: the sockets
// bound to one port on IPv4 and IPv6, and the loop that accepts connections on them,
// on the listening socket's queue.
#include "core/HVError.h"
#include "net/server/AsioSupport.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace hv {

class AsyncListener {
public:
    using Accepted = std::function<void(boost::asio::ip::tcp::socket)>;

    AsyncListener(std::shared_ptr<IOThread::Impl> owner, std::shared_ptr<SerialQueue::Impl> queue)
        : owner_(std::move(owner)), queue_(std::move(queue)) {}
    ~AsyncListener() {
        // A timer's cancel may report failure by throwing; a destructor has no one to tell.
        try {
            close();
        } catch (...) {
        }
    }
    AsyncListener(const AsyncListener&) = delete;
    AsyncListener& operator=(const AsyncListener&) = delete;

    /// Binds and listens on interface (as AsyncSocket::acceptOnInterface takes it) and
    /// port, with the families enabled. False, with the reason in *error, when it cannot.
    bool open(const std::string& interface, std::uint16_t port, bool ipv4, bool ipv6, HVError* error);
    /// Accepts connections until closed, handing each to onAccept on the queue. Each
    /// accept under way holds keep: whoever owns the listener stays while it may complete.
    void start(std::shared_ptr<void> keep, Accepted onAccept);
    void close();
    /// The bound port, the same on both families.
    std::uint16_t port() const { return port_; }

private:
    void acceptNext(boost::asio::ip::tcp::acceptor& acceptor, const std::shared_ptr<void>& keep);

    std::shared_ptr<IOThread::Impl> owner_;
    std::shared_ptr<SerialQueue::Impl> queue_;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor4_, acceptor6_;
    std::optional<asio::steady_timer> acceptRetry_;
    Accepted onAccept_;
    bool listening_ = false;
    std::uint16_t port_ = 0;
};

}  // namespace hv

/*
 * Opens listening TCP sockets on one port, one socket per address family, and accepts connections
 * on them. open() turns the interface text into addresses and binds IPv4 first, then reuses its
 * port for IPv6. It wraps each raw descriptor in a Boost.Asio acceptor on the owner's io_context.
 * start() keeps an accept pending on each acceptor; each completion runs on the queue's strand,
 * rearms, and hands the peer to onAccept_. close() ends the loop and frees the port.
 */
#include "net/server/AsyncListener.h"

#include "core/HVLog.h"
#include "net/server/AsyncSocket.h"

#include <boost/asio/bind_executor.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace hv {

using tcp = asio::ip::tcp;

namespace {

// Queue length passed to listen(); the kernel may cap it lower.
constexpr int kListenBacklog = 1024;

HVError systemError(int errnum, const std::string& text) { return HVError{"NSPOSIXErrorDomain", errnum, text}; }

HVError badInterface() {
    return asyncSocketError(AsyncSocketError::BadParamError,
                            "Unknown interface. Specify valid interface by name (e.g. \"eth0\") or IP address.");
}

struct ListenAddresses {
    std::optional<sockaddr_in> v4;
    std::optional<sockaddr_in6> v6;
    bool any = false;
};

std::optional<ListenAddresses> resolveInterface(const std::string& interface, std::uint16_t port) {
    ListenAddresses result;
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    if (interface.empty()) {
        a4.sin_addr.s_addr = htonl(INADDR_ANY);
        a6.sin6_addr = in6addr_any;
        result.v4 = a4;
        result.v6 = a6;
        result.any = true;
        return result;
    }
    if (interface == "localhost" || interface == "loopback") {
        a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a6.sin6_addr = in6addr_loopback;
        result.v4 = a4;
        result.v6 = a6;
        return result;
    }
    if (::inet_pton(AF_INET, interface.c_str(), &a4.sin_addr) == 1) {
        result.v4 = a4;
        return result;
    }
    if (::inet_pton(AF_INET6, interface.c_str(), &a6.sin6_addr) == 1) {
        result.v6 = a6;
        return result;
    }
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr || interface != it->ifa_name) continue;
        if (it->ifa_addr->sa_family == AF_INET && !result.v4) {
            a4.sin_addr = reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr;
            result.v4 = a4;
        } else if (it->ifa_addr->sa_family == AF_INET6 && !result.v6) {
            const auto* in6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
            a6.sin6_addr = in6->sin6_addr;
            // Keeps the interface's scope, which a link-local IPv6 address needs in order to bind.
            a6.sin6_scope_id = in6->sin6_scope_id;
            result.v6 = a6;
        }
    }
    ::freeifaddrs(list);
    if (!result.v4 && !result.v6) return std::nullopt;
    return result;
}

// Creates, configures, binds and listens one socket; -1 with error set on failure.
int openListener(int family, const sockaddr* address, socklen_t length, HVError* error, bool* unavailable) {
    // errno is saved before close(), which may overwrite it, so the error names the call that
    // failed.
    const auto fail = [&](int fd, const char* what) {
        const int saved = errno;
        if (fd >= 0) ::close(fd);
        if (error) *error = systemError(saved, what);
        return -1;
    };
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // *unavailable marks a missing address family (here) or a missing address (at bind), which
        // open() may tolerate; other failures leave it false.
        if (unavailable) *unavailable = (errno == EAFNOSUPPORT);
        return fail(fd, "Error in socket() function");
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return fail(fd, "Error enabling non-blocking IO on socket (fcntl)");
    }
    int on = 1;
    // SO_REUSEADDR lets the port be bound again while old connections on it still linger in
    // TIME_WAIT.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        return fail(fd, "Error enabling address reuse (setsockopt)");
    }
    // IPv4 has its own socket on the same port.
    if (family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0) {
        return fail(fd, "Error enabling IPv6-only listening (setsockopt)");
    }
    if (::bind(fd, address, length) < 0) {
        if (unavailable) *unavailable = (errno == EADDRNOTAVAIL);
        return fail(fd, "Error in bind() function");
    }
    if (::listen(fd, kListenBacklog) < 0) return fail(fd, "Error in listen() function");
    return fd;
}

// Asks the kernel which port the socket got, so a request for port 0 learns the chosen port;
// returns 0 when getsockname fails.
std::uint16_t boundPort(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
    if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

}  // namespace

bool AsyncListener::open(const std::string& interface, std::uint16_t requestedPort, bool ipv4, bool ipv6,
                         HVError* error) {
    auto addresses = resolveInterface(interface, requestedPort);
    if (addresses) {
        if (!ipv4) addresses->v4.reset();
        if (!ipv6) addresses->v6.reset();
    }
    if (!addresses || (!addresses->v4 && !addresses->v6)) {
        if (error) *error = badInterface();
        return false;
    }
    int fd4 = -1, fd6 = -1;
    std::uint16_t bound = requestedPort;
    if (addresses->v4) {
        fd4 = openListener(AF_INET, reinterpret_cast<const sockaddr*>(&*addresses->v4), sizeof(sockaddr_in), error,
                           nullptr);
        if (fd4 < 0) return false;
        bound = boundPort(fd4);
    }
    if (addresses->v6) {
        // IPv6 binds the port IPv4 got: if port 0 is requested and IPv4 is given 49152, IPv6 also
        // asks for 49152, so both families share one port.
        addresses->v6->sin6_port = htons(bound);
        bool unavailable = false;
        HVError error6;
        fd6 = openListener(AF_INET6, reinterpret_cast<const sockaddr*>(&*addresses->v6), sizeof(sockaddr_in6), &error6,
                           &unavailable);
        if (fd6 < 0) {
            // A host without IPv6 still serves IPv4 when listening on every interface.
            if (!(unavailable && addresses->any && fd4 >= 0)) {
                if (fd4 >= 0) ::close(fd4);
                if (error) *error = error6;
                return false;
            }
        } else if (fd4 < 0) {
            bound = boundPort(fd6);
        }
    }
    // Each acceptor adopts its already listening descriptor and from then on owns and closes it.
    if (fd4 >= 0) acceptor4_.emplace(owner_->io, tcp::v4(), fd4);
    if (fd6 >= 0) acceptor6_.emplace(owner_->io, tcp::v6(), fd6);
    port_ = bound;
    return true;
}

void AsyncListener::start(std::shared_ptr<void> keep, Accepted onAccept) {
    onAccept_ = std::move(onAccept);
    listening_ = true;
    if (acceptor4_) acceptNext(*acceptor4_, keep);
    if (acceptor6_) acceptNext(*acceptor6_, keep);
}

void AsyncListener::close() {
    // Clearing listening_ first makes completions already queued on the strand return without
    // calling onAccept_.
    listening_ = false;
    boost::system::error_code ignored;
    if (acceptor4_) acceptor4_->close(ignored);
    if (acceptor6_) acceptor6_->close(ignored);
    // A pending retry is cancelled, so its wait ends with an error and accepting does not restart.
    if (acceptRetry_) acceptRetry_->cancel();
    port_ = 0;
}

void AsyncListener::acceptNext(tcp::acceptor& acceptor, const std::shared_ptr<void>& keep) {
    // What owns the listener stays while an accept may complete; a closed listener ignores it.
    acceptor.async_accept(
        owner_->io, asio::bind_executor(queue_->strand, [this, keep, &acceptor](const boost::system::error_code& ec,
                                                                                tcp::socket peer) {
            // Aborted accepts come from close(). A closed listener also drops a connection that
            // completed just before, and the peer socket closes as it goes out of scope.
            if (!listening_ || ec == asio::error::operation_aborted) return;
            if (ec) {
                // Out of descriptors or memory: try again shortly instead of spinning.
                HVLog("AsyncSocket: accept: {}", ec.message());
                if (!acceptRetry_) acceptRetry_.emplace(owner_->io);
                acceptRetry_->expires_after(std::chrono::milliseconds(100));
                acceptRetry_->async_wait(asio::bind_executor(
                    queue_->strand, [this, keep, &acceptor](const boost::system::error_code& waitError) {
                        if (!waitError && listening_) acceptNext(acceptor, keep);
                    }));
                return;
            }
            // The next accept starts before onAccept_ runs, so accepting goes on whatever the
            // handler does; if the handler calls close(), that accept ends aborted.
            acceptNext(acceptor, keep);
            onAccept_(std::move(peer));
        }));
}

}  // namespace hv

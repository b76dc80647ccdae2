/*
 * Keeps a record of every socket that curl opens for an attached handle, so that idle connections
 * can be shut down once their reuse time, measured by our Clock, is over. attach sends curl's
 * socket open and close callbacks to opened and closed, which add and remove entries under the
 * mutex and give each new socket a fresh serial. inUse finds a transfer's entry by its local
 * address and marks it busy. idle records when that connection's reuse time ends, and closeExpired
 * shuts down the connections whose time has passed.
 */
#include "net/client/HTTPConnectionPool.h"

#include "core/HVLog.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hv {

namespace {

// The local address of a connected (or connecting) socket as curl writes it.
bool localAddress(int socket, std::string& ip, int& port) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    } else {
        return false;
    }
    ip = text;
    // A port of 0 means the socket has no local address yet, so the lookup counts as failed and
    // inUse tries it again next time.
    return port != 0;
}

}  // namespace

HTTPConnectionPool& HTTPConnectionPool::shared() {
    // Never destroyed: curl may close pooled sockets while static objects go away.
    static auto* pool = new HTTPConnectionPool();
    return *pool;
}

struct HTTPConnectionPoolCallbacks {
    static curl_socket_t open(void* pool, curlsocktype, curl_sockaddr* address) {
        // SOCK_CLOEXEC keeps the socket from being passed on to programs this process executes.
        const int socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (socket < 0) return CURL_SOCKET_BAD;
        // The socket number comes back unchanged, and curl uses it as the connection's socket.
        return static_cast<HTTPConnectionPool*>(pool)->opened(socket);
    }
    static int close(void* pool, curl_socket_t socket) {
        // The entry goes before the number is freed, so another thread's opened for a socket that
        // reuses this number cannot have its new entry erased.
        static_cast<HTTPConnectionPool*>(pool)->closed(socket);
        return ::close(socket);
    }
};

void HTTPConnectionPool::attach(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &HTTPConnectionPoolCallbacks::open);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &HTTPConnectionPoolCallbacks::close);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

int HTTPConnectionPool::opened(int socket) {
    std::lock_guard lock(mutex_);
    // Socket 7 closed and opened again gets a new serial, so an old Connection {7, 3} no longer
    // matches entry {7, 5} in idle.
    entries_[socket] = Entry{nextSerial_++};
    return socket;
}

void HTTPConnectionPool::closed(int socket) {
    std::lock_guard lock(mutex_);
    entries_.erase(socket);
}

std::optional<HTTPConnectionPool::Connection> HTTPConnectionPool::inUse(const char* localIP, int localPort) {
    if (!localIP || localPort <= 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    for (auto& [socket, entry] : entries_) {
        // The local address is looked up once and then kept in the entry.
        if (entry.localPort == 0 && !localAddress(socket, entry.localIP, entry.localPort)) continue;
        if (entry.localPort != localPort || entry.localIP != localIP) continue;
        entry.idle = false;
        return Connection{socket, entry.serial};
    }
    return std::nullopt;
}

void HTTPConnectionPool::idle(const Connection& connection, Clock::TimePoint now, Clock::Duration keepFor) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(connection.socket);
    if (it == entries_.end() || it->second.serial != connection.serial) return;  // curl closed it already
    it->second.idle = true;
    it->second.reusableUntil = now + keepFor;
}

void HTTPConnectionPool::closeExpired(Clock::TimePoint now) {
    std::lock_guard lock(mutex_);
    for (auto& [socket, entry] : entries_) {
        // Entries already shut are skipped, so each one is shut down and logged once until curl
        // closes it and closed erases it.
        if (!entry.idle || entry.shut || now < entry.reusableUntil) continue;
        // Only shut down: the socket stays curl's, which sees the end of the
        // stream when it looks at the connection for reuse and closes it.
        ::shutdown(socket, SHUT_RDWR);
        entry.shut = true;
        HVLog("[CONNECTION] Closing an idle connection whose reuse time is over");
    }
}

}  // namespace hv

#pragma once
// How long each idle connection in curl's pool may still be reused, by our Clock.
// curl keeps idle connections for reuse but measures their age by the real clock
// and knows nothing of a server's "Keep-Alive: timeout=". So every socket curl
// opens is known here; a transfer that ends leaves its connection idle with its
// own reuse time, and a connection idle past that time is shut down before a new
// request can pick it (curl then finds it closed and opens a new one).
#include "core/Clock.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

typedef void CURL;

namespace hv {

class HTTPConnectionPool {
public:
    /// One connection; the serial tells a reused socket number from the old connection.
    struct Connection {
        int socket = -1;
        std::uint64_t serial = 0;
    };

    static HTTPConnectionPool& shared();

    /// Opens and closes the handle's sockets through the pool, so it knows each connection.
    void attach(CURL* easy);
    /// The connection a transfer is about to send its request on, found by its local
    /// address (curl's pre-request callback gives it). It counts as busy from now on.
    std::optional<Connection> inUse(const char* localIP, int localPort);
    /// The transfer on the connection ended: reusable until now + keepFor.
    void idle(const Connection& connection, Clock::TimePoint now, Clock::Duration keepFor);
    /// Shuts down the idle connections whose reuse time is over.
    void closeExpired(Clock::TimePoint now);

private:
    HTTPConnectionPool() = default;
    friend struct HTTPConnectionPoolCallbacks;
    int opened(int socket);
    void closed(int socket);

    struct Entry {
        std::uint64_t serial = 0;
        bool idle = false;
        bool shut = false;
        Clock::TimePoint reusableUntil{};
        int localPort = 0;  // 0 until first looked up
        std::string localIP;
    };
    std::mutex mutex_;
    std::map<int, Entry> entries_;
    std::uint64_t nextSerial_ = 1;
};

}  // namespace hv

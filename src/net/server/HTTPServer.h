#pragma once
// The embedded web server: listens on one TCP port on all interfaces (IPv4 and
// IPv6), gives each accepted socket to a new connection of the configured class,
// keeps the live connections in a list and drops each when it announces its end
// ("HTTPConnectionDidDie"). Server state lives on the "HTTPServer" queue; all
// connections share one "HTTPConnection" queue.
#include "core/HVError.h"
#include "net/server/HTTPConfig.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace hv {

class AsyncSocket;
class HTTPConnection;

/// Makes the connection object for an accepted socket.
using HTTPConnectionFactory =
    std::function<std::shared_ptr<HTTPConnection>(std::shared_ptr<AsyncSocket> socket, HTTPConfig config)>;

class HTTPServer {
public:
    struct Impl;

    HTTPServer();
    /// Stops (closing every connection) and waits for the server's thread.
    ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    /// 0 (the default) lets the system choose a free port.
    void setPort(std::uint16_t port);
    std::uint16_t port() const;
    /// Interface name or address to listen on; empty (the default) means all.
    void setInterface(const std::string& interface);
    std::string interface() const;
    /// The folder served to connections accepted from now on.
    void setDocumentRoot(const std::string& documentRoot);
    std::string documentRoot() const;
    /// The connection class; HTTPConnection unless changed.
    void setConnectionClass(HTTPConnectionFactory factory);
    template <typename T>
    void setConnectionClass() {
        setConnectionClass(
            [](std::shared_ptr<AsyncSocket> socket, HTTPConfig config) -> std::shared_ptr<HTTPConnection> {
                return std::make_shared<T>(std::move(socket), std::move(config));
            });
    }

    /// Connections beyond this many at once are closed as soon as they are accepted
    /// (logged at most once a minute); applies to connections accepted from now on.
    static constexpr std::size_t kDefaultMaxConnections = 4096;
    void setMaxConnections(std::size_t maxConnections);
    std::size_t maxConnections() const;

    /// Starts listening, with the descriptor limit raised to fit the connection limit
    /// (where the hard limit is too low, fewer connections are taken, logged); false
    /// with the error when that fails.
    bool start(HVError* error = nullptr);
    /// Stops listening and, unless told to keep them, closes every connection.
    void stop(bool keepExistingConnections = false);
    bool isRunning() const;
    /// The bound port while running, else 0.
    std::uint16_t listeningPort() const;
    std::size_t numberOfHTTPConnections() const;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace hv

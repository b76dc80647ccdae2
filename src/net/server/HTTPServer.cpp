#include "net/server/HTTPServer.h"

#include "core/HVConstants.h"
#include "core/HVLog.h"
#include "core/NotificationCenter.h"
#include "net/server/AsyncSocket.h"
#include "net/server/HTTPConnection.h"
#include "net/server/IOThread.h"

#include <sys/resource.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

namespace hv {

namespace {
// The live connections, shared with the "HTTPConnectionDidDie" observer so that the
// observer never touches a server that is going away.
struct ConnectionList {
    std::mutex mutex;
    std::vector<std::shared_ptr<HTTPConnection>> connections;
};

constexpr Clock::Duration kRefusalReportInterval = std::chrono::minutes(1);

// Each connection needs its socket and the file it sends (or last sent, kept open for
// the next request); the rest of the process keeps a few more.
constexpr rlim_t kDescriptorsPerConnection = 2;
constexpr rlim_t kDescriptorsKept = 64;

// Raises the soft descriptor limit to fit maxConnections (up to the hard limit) and
// returns how many connections the limit then fits.
std::size_t raiseDescriptorLimit(std::size_t maxConnections) {
    const rlim_t wanted = kDescriptorsPerConnection * maxConnections + kDescriptorsKept;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return maxConnections;
    if (limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur >= wanted) return maxConnections;
    // Better to close what does not fit at once than to run out of descriptors.
    const std::size_t fits =
        limit.rlim_cur > kDescriptorsKept ? (limit.rlim_cur - kDescriptorsKept) / kDescriptorsPerConnection : 1;
    HVLog("HTTPServer: the descriptor limit ({}) fits {} connections, not {}", limit.rlim_cur, fits, maxConnections);
    return std::max<std::size_t>(fits, 1);
}
}  // namespace

struct HTTPServer::Impl : AsyncSocketDelegate, std::enable_shared_from_this<Impl> {
    std::shared_ptr<IOThread> thread = IOThread::create("HTTPServer");
    SerialQueue serverQueue{thread, "HTTPServer"};
    SerialQueue connectionQueue{thread, "HTTPConnection"};
    std::shared_ptr<AsyncSocket> listenSocket;
    std::shared_ptr<ConnectionList> list = std::make_shared<ConnectionList>();
    ScopedObserver didDieObserver;

    // Server state; read and changed on serverQueue.
    std::string documentRoot;
    std::string interface;
    std::uint16_t port = 0;
    HTTPConnectionFactory connectionClass = [](std::shared_ptr<AsyncSocket> socket, HTTPConfig config) {
        return std::make_shared<HTTPConnection>(std::move(socket), std::move(config));
    };
    bool isRunning = false;
    std::size_t maxConnections = kDefaultMaxConnections;
    std::size_t connectionLimit = kDefaultMaxConnections;  // what the descriptor limit allows of it
    std::optional<Clock::TimePoint> lastRefusalReport;
    std::size_t refusedSinceReport = 0;

    void makeListenSocket() {
        // On the server's queue: each accepted socket comes straight to socketDidAcceptNewSocket.
        listenSocket = AsyncSocket::create(thread, serverQueue);
        listenSocket->setDelegate(weak_from_this(), serverQueue);
    }

    // Accepted sockets work on the connections' queue: their connection's calls then
    // run at once instead of hopping between queues of the same thread.
    SerialQueue newSocketQueueForConnection() override { return connectionQueue; }

    void socketDidAcceptNewSocket(AsyncSocket&, std::shared_ptr<AsyncSocket> newSocket) override {
        // Accepted just before a stop: nobody would ever stop this connection.
        if (!isRunning) {
            newSocket->disconnect();
            return;
        }
        std::size_t live = 0;
        {
            std::lock_guard lock(list->mutex);
            live = list->connections.size();
        }
        if (live >= std::min(maxConnections, connectionLimit)) {
            // A flood of clients must not take every descriptor (and the log with it).
            ++refusedSinceReport;
            const auto now = Clock::shared().now();
            if (!lastRefusalReport || now - *lastRefusalReport >= kRefusalReportInterval) {
                HVLog("HTTPServer: {} connections open, the most allowed: closing new connections ({} closed)", live,
                      refusedSinceReport);
                lastRefusalReport = now;
                refusedSinceReport = 0;
            }
            newSocket->disconnect();
            return;
        }
        auto connection = connectionClass(std::move(newSocket), HTTPConfig{documentRoot, connectionQueue});
        if (!connection) return;
        {
            std::lock_guard lock(list->mutex);
            list->connections.push_back(connection);
        }
        connection->start();
    }
};

HTTPServer::HTTPServer() : impl_(std::make_shared<Impl>()) {
    impl_->makeListenSocket();
    impl_->didDieObserver =
        ScopedObserver(kHTTPConnectionDidDieNotification,
                       [list = std::weak_ptr<ConnectionList>(impl_->list)](const Notification& note) {
                           const auto* dead = std::any_cast<std::shared_ptr<HTTPConnection>>(&note.object);
                           auto connections = list.lock();
                           if (!dead || !connections) return;
                           std::shared_ptr<HTTPConnection> released;  // released after the lock
                           std::lock_guard lock(connections->mutex);
                           auto& v = connections->connections;
                           const auto it = std::find(v.begin(), v.end(), *dead);
                           if (it != v.end()) {
                               released = std::move(*it);
                               v.erase(it);
                           }
                       });
}

HTTPServer::~HTTPServer() {
    stop(false);
    impl_->didDieObserver = ScopedObserver();
    impl_->serverQueue.sync([this] { impl_->listenSocket.reset(); });
    // Releasing the server's thread waits for the connections to finish closing.
    auto thread = std::move(impl_->thread);
    impl_.reset();
    thread.reset();
}

void HTTPServer::setPort(std::uint16_t port) {
    impl_->serverQueue.sync([&] { impl_->port = port; });
}

std::uint16_t HTTPServer::port() const {
    std::uint16_t result = 0;
    impl_->serverQueue.sync([&] { result = impl_->port; });
    return result;
}

void HTTPServer::setInterface(const std::string& interface) {
    impl_->serverQueue.sync([&] { impl_->interface = interface; });
}

std::string HTTPServer::interface() const {
    std::string result;
    impl_->serverQueue.sync([&] { result = impl_->interface; });
    return result;
}

void HTTPServer::setDocumentRoot(const std::string& documentRoot) {
    impl_->serverQueue.async([impl = impl_, root = documentRoot] { impl->documentRoot = root; });
}

std::string HTTPServer::documentRoot() const {
    std::string result;
    impl_->serverQueue.sync([&] { result = impl_->documentRoot; });
    return result;
}

void HTTPServer::setConnectionClass(HTTPConnectionFactory factory) {
    impl_->serverQueue.sync([&] { impl_->connectionClass = std::move(factory); });
}

void HTTPServer::setMaxConnections(std::size_t maxConnections) {
    impl_->serverQueue.sync([&] {
        impl_->maxConnections = maxConnections;
        if (impl_->isRunning) impl_->connectionLimit = raiseDescriptorLimit(maxConnections);
    });
}

std::size_t HTTPServer::maxConnections() const {
    std::size_t result = 0;
    impl_->serverQueue.sync([&] { result = impl_->maxConnections; });
    return result;
}

bool HTTPServer::start(HVError* error) {
    bool ok = false;
    impl_->serverQueue.sync([&] {
        impl_->connectionLimit = raiseDescriptorLimit(impl_->maxConnections);
        HVError failure;
        ok = impl_->listenSocket->acceptOnInterface(impl_->interface, impl_->port, &failure);
        if (ok) {
            HVLog("HTTPServer: Started HTTP server on port {}", impl_->listenSocket->localPort());
            impl_->isRunning = true;
        } else {
            HVLog("HTTPServer: Failed to start HTTP Server: {} ({} {})", failure.description, failure.domain,
                  failure.code);
            if (error) *error = failure;
        }
    });
    return ok;
}

void HTTPServer::stop(bool keepExistingConnections) {
    impl_->serverQueue.sync([&] {
        impl_->listenSocket->disconnect();
        // A closed socket does not listen again; the next start gets a fresh one.
        impl_->makeListenSocket();
        impl_->isRunning = false;
        if (keepExistingConnections) return;
        std::vector<std::shared_ptr<HTTPConnection>> stopped;
        {
            std::lock_guard lock(impl_->list->mutex);
            stopped.swap(impl_->list->connections);
        }
        for (auto& connection : stopped) connection->stop();
    });
}

bool HTTPServer::isRunning() const {
    bool result = false;
    impl_->serverQueue.sync([&] { result = impl_->isRunning; });
    return result;
}

std::uint16_t HTTPServer::listeningPort() const {
    std::uint16_t result = 0;
    impl_->serverQueue.sync([&] { result = impl_->isRunning ? impl_->listenSocket->localPort() : 0; });
    return result;
}

std::size_t HTTPServer::numberOfHTTPConnections() const {
    std::lock_guard lock(impl_->list->mutex);
    return impl_->list->connections.size();
}

}  // namespace hv

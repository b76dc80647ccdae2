#pragma once
// Helpers for the server tests: a raw client socket on 127.0.0.1 / [::1], a small
// response reader, external clients (curl, python3) run with bounded time, and
// waits on conditions that give up after a real-time bound.
#include "TestSupport.h"
#include "core/Clock.h"
#include "net/server/HTTPServer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hvtest {

/// A blocking client socket; every wait is bounded.
class RawClient {
public:
    /// Connects to host ("127.0.0.1" or "::1") and port; check isConnected(). A
    /// receiveBuffer above 0 sets the socket's receive buffer size before connecting.
    RawClient(std::uint16_t port, const std::string& host = "127.0.0.1", int receiveBuffer = 0);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool isConnected() const { return fd_ >= 0; }
    bool send(const std::string& data);
    /// Reads whatever arrives within the wait (may be empty).
    std::string receiveSome(std::chrono::milliseconds wait = std::chrono::seconds(5));
    /// Reads until the peer closes (true) or the wait ends (false); bytes go to out.
    bool readUntilClosed(std::string& out, std::chrono::milliseconds wait = std::chrono::seconds(10));
    /// True when the server closed the connection within the wait (pending data is skipped).
    bool waitForClose(std::chrono::milliseconds wait = std::chrono::seconds(10));
    /// Closes the write side only.
    void shutdownWrite();

    struct Response {
        int status = 0;
        std::string statusLine;
        std::multimap<std::string, std::string> headers;  // lower-case names
        std::string body;
        std::optional<std::string> header(const std::string& lowerName) const;
    };
    /// Reads one response (body by Content-Length; none for HEAD or when told).
    std::optional<Response> readResponse(bool headRequest = false,
                                         std::chrono::milliseconds wait = std::chrono::seconds(10));

private:
    int fd_ = -1;
    std::string pending_;
};

/// Sends request on a new connection to 127.0.0.1:port and reads one response;
/// none when no whole response arrived in time.
std::optional<RawClient::Response> requestOnce(std::uint16_t port, const std::string& request);

/// Polls pred (no sleeping on the server's behalf: it only looks) until true or the bound passes.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = std::chrono::seconds(10));

/// Bytes 0..n-1 of a deterministic pattern, to check ranges against.
std::string patternBytes(std::size_t n);

/// A running server on 127.0.0.1 and [::1], port chosen by the system, serving
/// root() = <temp>/root; files outside the root go to outside().
class TestServer {
public:
    explicit TestServer(hv::HTTPConnectionFactory factory = {});
    ~TestServer();
    std::uint16_t port() const { return port_; }
    const std::string& root() const { return root_; }
    std::string outside() const { return dir_.path(); }
    std::string url(const std::string& path) const;
    hv::HTTPServer& server() { return server_; }

private:
    hvtest::TempDir dir_;
    std::string root_;
    hv::HTTPServer server_;
    std::uint16_t port_ = 0;
};

/// Makes a ManualClock the shared clock while alive. Declare it before the servers
/// that use it, so they are gone before the real clock returns.
class ManualClockScope {
public:
    ManualClockScope() { hv::Clock::setShared(&clock_); }
    ~ManualClockScope() { hv::Clock::setShared(nullptr); }
    void advance(std::chrono::nanoseconds by) { clock_.advance(by); }
    hv::ManualClock& clock() { return clock_; }

private:
    hv::ManualClock clock_;
};

}  // namespace hvtest

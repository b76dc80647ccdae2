/*
 * Implements the blocking test client and the server fixture the server tests use. RawClient opens
 * one TCP connection, writes raw request text and reads bytes back, and bounds every wait by a
 * poll timeout or a steady_clock deadline. Bytes read past the end of one response stay in
 * pending_, so the next readResponse, receiveSome or readUntilClosed call starts from them and
 * pipelined data is not lost. TestServer makes a temporary directory, starts an HTTPServer on
 * localhost serving its root subfolder, and records the port it ended up listening on. requestOnce
 * joins a fresh RawClient, one send and one readResponse.
 */
#include "ServerTestSupport.h"

#include "net/server/HTTPConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <filesystem>
#include <thread>

namespace hvtest {

RawClient::RawClient(std::uint16_t port, const std::string& host, int receiveBuffer) {
    // The host must be a numeric literal: any colon selects IPv6 (for example "::1"), and
    // everything else is parsed as IPv4.
    const bool v6 = host.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    // The option is set before connect because the receive window is advertised during the TCP
    // handshake.
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // A failed connect leaves fd_ at -1, which is the only failure signal and is what
    // isConnected() checks.
    if (rc != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL makes a write to a connection the server closed return EPIPE instead of
        // raising SIGPIPE, which would end the test process.
        const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // Any error other than EINTR, or a zero-byte send, returns false, possibly after part of
        // data has already gone out.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string RawClient::receiveSome(std::chrono::milliseconds wait) {
    // Bytes left by readResponse are returned first, on their own, without touching the socket, so
    // callers see data in arrival order.
    std::string out = std::move(pending_);
    pending_.clear();
    if (!out.empty()) return out;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or poll error gives an empty string. Only one recv follows, so the result may be
    // any prefix of what the server sent.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return out;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

bool RawClient::readUntilClosed(std::string& out, std::chrono::milliseconds wait) {
    // Leftovers go into out first, so out holds everything received after the last parsed
    // response.
    out += pending_;
    pending_.clear();
    // One deadline covers the whole read, so a stream of small chunks cannot stretch the wait
    // beyond the bound.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buffer[65536];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        // recv returning 0 is the orderly close that callers wait for.
        if (n == 0) return true;
        // A reset also counts as the server closing. Every other error is a failure.
        if (n < 0) return errno == ECONNRESET;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

bool RawClient::waitForClose(std::chrono::milliseconds wait) {
    std::string ignored;
    return readUntilClosed(ignored, wait);
}

void RawClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

std::optional<std::string> RawClient::Response::header(const std::string& lowerName) const {
    const auto it = headers.find(lowerName);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

std::optional<RawClient::Response> RawClient::readResponse(bool headRequest, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // data aliases pending_, so bytes past this response (for example a second pipelined response)
    // stay buffered for the next call.
    std::string& data = pending_;
    // fill appends at most one recv's worth of data under the shared deadline. It returns false on
    // timeout, close or error, and that makes readResponse give up with nullopt.
    const auto fill = [&]() {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(n));
        return true;
    };
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
    }
    Response r;
    // head keeps the CRLF of the last header line so the loop below finds an end of line for every
    // line. end + 4 also drops the blank line from data.
    const std::string head = data.substr(0, end + 2);
    data.erase(0, end + 4);
    std::size_t pos = head.find("\r\n");
    r.statusLine = head.substr(0, pos);
    // The status digits start at offset 9, so "HTTP/1.1 404 Not Found" gives 404. A line shorter
    // than 12 characters leaves status at 0.
    if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.c_str() + 9);
    pos += 2;
    while (pos < head.size()) {
        const std::size_t eol = head.find("\r\n", pos);
        const std::string line = head.substr(pos, eol - pos);
        pos = eol + 2;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // Names are lower-cased so lookups ignore case. Only leading spaces are stripped from
        // values.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace(name, value);
    }
    std::size_t length = 0;
    // For HEAD, Content-Length describes a body that is not sent, so no body bytes are read.
    // Without the header the body is empty, and chunked bodies are not decoded.
    if (!headRequest) {
        // std::stoull throws on a value that does not start with a number.
        if (const auto cl = r.header("content-length")) length = std::stoull(*cl);
    }
    while (data.size() < length) {
        if (!fill()) return std::nullopt;
    }
    r.body = data.substr(0, length);
    // Only the body's bytes are consumed; anything after them stays in pending_.
    data.erase(0, length);
    return r;
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        // The deadline is checked only after pred fails, so pred runs at least once even with a
        // zero bound. Polls are 2 ms apart.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// dir_ is declared before root_, so the temporary directory exists before root_ is built from it.
TestServer::TestServer(hv::HTTPConnectionFactory factory) : root_(dir_ / "root") {
    std::filesystem::create_directories(root_);
    server_.setInterface("localhost");
    server_.setDocumentRoot(root_);
    if (factory) server_.setConnectionClass(std::move(factory));
    hv::HVError error;
    if (!server_.start(&error)) throw std::runtime_error("server did not start: " + error.description);
    // port_ is read back after start instead of being fixed in advance.
    port_ = server_.listeningPort();
}

// Members are destroyed in reverse order, so server_ stops before dir_ removes its files.
TestServer::~TestServer() = default;

std::string TestServer::url(const std::string& path) const {
    // The URL always names the IPv4 loopback address, whatever host a test connects through.
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string patternBytes(std::size_t n) {
    std::string out(n, '\0');
    // The fixed seed gives the same sequence on every run. Each byte is the low 8 bits of the
    // state after one xorshift step, so patternBytes(n) is a prefix of patternBytes(m) whenever n
    // < m.
    std::uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x & 0xFF);
    }
    return out;
}

std::optional<RawClient::Response> requestOnce(std::uint16_t port, const std::string& request) {
    RawClient client(port);
    client.send(request);
    return client.readResponse();
}

}  // namespace hvtest

#pragma once
// An asynchronous TCP socket: listening on IPv4 and IPv6, reads to a terminator
// or of a given length, ordered writes, each with an optional time-out on the
// shared Clock. Completions are delivered to the delegate on its serial queue; a
// delegate on the socket's own queue is told as soon as the socket's work at hand
// is done, in the same order.
#include "core/Clock.h"
#include "core/HVError.h"
#include "net/server/FileHandle.h"
#include "net/server/SerialQueue.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace hv {

class AsyncSocket;
class IOThread;

inline constexpr const char* kAsyncSocketErrorDomain = "AsyncSocketErrorDomain";

/// Error codes of kAsyncSocketErrorDomain.
enum class AsyncSocketError {
    NoError = 0,
    BadConfigError,
    BadParamError,
    ConnectTimeoutError,
    ReadTimeoutError,
    WriteTimeoutError,
    ReadMaxedOutError,
    ClosedError,
    OtherError,
};

/// Events of a socket, delivered on the delegate queue.
class AsyncSocketDelegate {
public:
    virtual ~AsyncSocketDelegate() = default;
    /// A listening socket accepted a connection; newSocket has no delegate yet.
    virtual void socketDidAcceptNewSocket(AsyncSocket& /*sock*/, std::shared_ptr<AsyncSocket> /*newSocket*/) {}
    /// The queue an accepted socket does its own work on; an invalid queue means a
    /// new one. Called on the listening socket's queue.
    virtual SerialQueue newSocketQueueForConnection() { return {}; }
    virtual void socketDidReadData(AsyncSocket& /*sock*/, std::string /*data*/, long /*tag*/) {}
    /// The same for a delegate on the socket's own queue, which is told directly: the
    /// bytes are lent, valid during the call only.
    virtual void socketDidReadBytes(AsyncSocket& sock, std::string_view data, long tag) {
        socketDidReadData(sock, std::string(data), tag);
    }
    virtual void socketDidWriteData(AsyncSocket& /*sock*/, long /*tag*/) {}
    /// The socket closed; error is null after a plain disconnect.
    virtual void socketDidDisconnect(AsyncSocket& /*sock*/, const HVError* /*error*/) {}
};

class AsyncSocket : public std::enable_shared_from_this<AsyncSocket> {
public:
    struct Impl;
    /// Pass as a time-out for none.
    static constexpr Clock::Duration kNoTimeout = Clock::Duration(-1);

    /// A socket that is neither connected nor listening, on the given thread.
    static std::shared_ptr<AsyncSocket> create(const std::shared_ptr<IOThread>& thread);
    /// The same, doing its work on queue (a queue of thread): a listening socket on its
    /// delegate's queue hands each accepted socket over without a trip through the queue.
    static std::shared_ptr<AsyncSocket> create(const std::shared_ptr<IOThread>& thread, const SerialQueue& queue);
    ~AsyncSocket();
    AsyncSocket(const AsyncSocket&) = delete;
    AsyncSocket& operator=(const AsyncSocket&) = delete;

    /// Events go to delegate on queue. May be called again (an accepted socket gets its connection).
    void setDelegate(std::weak_ptr<AsyncSocketDelegate> delegate, SerialQueue delegateQueue);
    void setIPv4Enabled(bool enabled);
    void setIPv6Enabled(bool enabled);

    /// Listens on interface (empty = all; a name such as "lo", "localhost"/"loopback" or an
    /// address) and port (0 = any free one, the same for IPv4 and IPv6). Synchronous.
    bool acceptOnInterface(const std::string& interface, std::uint16_t port, HVError* error);

    /// Reads up to and including terminator. More than maxLength bytes (0 = no limit)
    /// without it, or the time-out, closes the socket with an error.
    void readDataToData(std::string terminator, Clock::Duration timeout, std::size_t maxLength, long tag);
    /// Reads exactly length bytes.
    void readDataToLength(std::size_t length, Clock::Duration timeout, long tag);
    /// Writes data after everything written before it.
    void writeData(std::string data, Clock::Duration timeout, long tag);
    /// Writes length bytes of file from offset (sent by the kernel, no copy here),
    /// after everything written before it. A file that ends early closes the socket.
    void writeFile(std::shared_ptr<FileHandle> file, std::uint64_t offset, std::size_t length, Clock::Duration timeout,
                   long tag);

    /// A write that makes no progress for this long (the peer stopped reading) closes
    /// the socket with a write time-out, whatever the write's own time-out. None by default.
    void setWriteStallTimeout(Clock::Duration timeout);

    /// Closes at once; pending reads and writes are dropped.
    void disconnect();
    /// Closes once every write queued so far is done; later reads and writes are refused.
    void disconnectAfterWriting();

    /// The bound local port (the listening port of a listening socket), 0 when closed.
    std::uint16_t localPort() const;
    /// The peer's address and port as text, for logs.
    std::string connectedHost() const;
    std::uint16_t connectedPort() const;
    bool isDisconnected() const;

    /// The two bytes 13, 10.
    static const std::string& CRLFData();

private:
    AsyncSocket() = default;
    std::unique_ptr<Impl> impl_;
    friend struct Impl;
};

/// An error of kAsyncSocketErrorDomain.
HVError asyncSocketError(AsyncSocketError code, const std::string& description);

}  // namespace hv

#include "net/server/AsyncSocket.h"

#include "core/HVLog.h"
#include "net/server/AsioSupport.h"
#include "net/server/AsyncListener.h"
#include "net/server/ClockTimer.h"
#include "net/server/FifoQueue.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

namespace hv {

using tcp = asio::ip::tcp;

namespace {
constexpr std::size_t kReadChunk = 65536;
// A read buffer larger than this is given back once it is empty, so the many
// idle or slow connections of a busy server hold no large buffers.
constexpr std::size_t kKeptReadBuffer = 4096;
constexpr std::size_t kMaxGather = 64;
// A socket waiting for data has the reactor read up to this much as it arrives: a
// usual request then costs one system call, and an idle connection holds little.
constexpr std::size_t kWaitChunk = 1024;
// Bytes a socket moves in one turn before it lets the other sockets of its thread have
// theirs: a client that reads (or sends) as fast as we write must not hold up the rest.
constexpr std::size_t kBytesPerTurn = std::size_t{256} * 1024;
const std::string kCRLF = "\r\n";

HVError systemError(int errnum, const std::string& text) { return HVError{"NSPOSIXErrorDomain", errnum, text}; }

}  // namespace

HVError asyncSocketError(AsyncSocketError code, const std::string& description) {
    return HVError{kAsyncSocketErrorDomain, static_cast<int>(code), description};
}

struct AsyncSocket::Impl {
    struct ReadOp {
        bool toData = false;
        std::string terminator;
        std::size_t maxLength = 0;
        std::size_t length = 0;
        Clock::Duration timeout{};
        long tag = 0;
        bool started = false;
        bool timerArmed = false;
    };
    struct WriteOp {
        std::string data;
        std::shared_ptr<FileHandle> file;
        std::uint64_t offset = 0;
        std::size_t length = 0;  // bytes to send (data.size() for memory writes)
        std::size_t done = 0;
        Clock::Duration timeout{};
        long tag = 0;
        bool timerArmed = false;
    };
    // What a delegate on the socket's own queue is told, in order, once the work at hand is done.
    struct Event {
        enum class Kind { Read, Write, Disconnect, Accept };
        Kind kind = Kind::Read;
        long tag = 0;
        std::size_t offset = 0;  // a read: its bytes in readBuffer
        std::size_t length = 0;
    };
    enum class State { Idle, Listening, Connected, Closed };

    Impl(AsyncSocket* outer, std::shared_ptr<IOThread::Impl> owner, std::shared_ptr<SerialQueue::Impl> q = nullptr)
        : outer(outer),
          owner(owner),
          queue(q ? std::move(q) : std::make_shared<SerialQueue::Impl>(owner, "AsyncSocket")),
          sock(owner->io) {}

    AsyncSocket* outer;
    std::shared_ptr<IOThread::Impl> owner;
    std::shared_ptr<SerialQueue::Impl> queue;
    tcp::socket sock;
    std::optional<AsyncListener> listener;

    mutable std::mutex delegateMutex;
    std::weak_ptr<AsyncSocketDelegate> delegate;
    SerialQueue delegateQueue;
    // The delegate works on this socket's queue (a connection and its socket): events
    // are then handed to it directly at the end of the socket's current work instead of
    // each taking a trip through the queue, and reads are lent in place.
    std::atomic<bool> direct{false};
    FifoQueue<Event> events;
    FifoQueue<std::shared_ptr<AsyncSocket>> acceptedSockets;  // one for each Accept event
    std::optional<HVError> closeError;                        // for the Disconnect event
    std::size_t pendingReads = 0;                             // read events whose bytes readBuffer still holds
    bool draining = false;                                    // drain() is handing out events
    bool inCallback = false;                                  // the delegate is being called
    bool readKick = false;                                    // the delegate asked for reading or writing meanwhile
    bool writeKick = false;
    std::size_t turnBytes = 0;  // read and written in this turn
    // The kernel had nothing more to read when last asked in this turn. Until the turn
    // ends no readiness can have been reported and lost, so a read may wait at once.
    bool readDrained = false;
    bool readYielded = false;  // a turn of its own is on the way for reading

    bool ipv4Enabled = true;
    bool ipv6Enabled = true;
    State state = State::Idle;
    std::atomic<std::uint16_t> port{0};
    std::string peerHost;
    std::uint16_t peerPort = 0;

    FifoQueue<ReadOp> reads;
    std::string readBuffer;
    std::size_t readPos = 0;   // start of the unread bytes in readBuffer
    std::size_t searched = 0;  // unread bytes already searched for the current terminator
    bool eof = false;
    bool readWaiting = false;
    std::array<char, kWaitChunk> waitBuffer;  // what the reactor reads for a waiting socket
    std::shared_ptr<ClockTimer> readTimer;

    FifoQueue<WriteOp> writes;
    bool writeWaiting = false;
    bool flushScheduled = false;
    bool closeAfterWriting = false;
    std::shared_ptr<ClockTimer> writeTimer;
    Clock::Duration writeStallTimeout = kNoTimeout;
    std::shared_ptr<ClockTimer> stallTimer;  // made on the first write that has to wait

    std::shared_ptr<AsyncSocket> self() { return outer->shared_from_this(); }
    // Runs fn on the socket's queue: at once when the caller is already on it
    // (an accepted socket shares its connection's queue), else later.
    template <typename Fn>
    void onQueue(Fn&& fn) {
        if (queue->strand.running_in_this_thread()) {
            const bool outermost = !draining;
            fn(*this);
            if (!outermost) return;
            if (!events.empty() || readKick || writeKick) {
                // Telling the delegate may release its hold on this socket.
                const auto keep = self();
                drain();
            } else {
                endTurn();
            }
            return;
        }
        asio::post(queue->strand, [s = self(), fn = std::forward<Fn>(fn)]() mutable {
            fn(*s->impl_);
            s->impl_->drain();
        });
    }
    // Writes queued together go out together: the flush runs after the caller's
    // current task, so a header and the body queued right after it share a send.
    void scheduleWriteFlush() {
        if (inCallback) {
            writeKick = true;  // drain() flushes once the delegate returns
            return;
        }
        postWriteFlush();
    }
    void postWriteFlush() {
        if (flushScheduled) return;
        flushScheduled = true;
        asio::post(queue->strand, [s = self()] {
            s->impl_->flushScheduled = false;
            s->impl_->maybeDequeueWrite();
            s->impl_->drain();
        });
    }
    // Closes with error from a timer, which holds no reference of its own.
    static void closeFromTimer(const std::weak_ptr<AsyncSocket>& weak, AsyncSocketError code, const char* text) {
        if (auto s = weak.lock()) {
            s->impl_->close(asyncSocketError(code, text));
            s->impl_->drain();
        }
    }
    template <typename Fn>
    void notify(Fn&& fn);
    void drain();
    void endTurn() {
        turnBytes = 0;
        readDrained = false;
    }
    void waitForRead(ReadOp& op);
    void deliverPosted(const Event& event, std::shared_ptr<AsyncSocket> accepted);

    void startTimers();
    void armReadTimer(ReadOp& op);
    void armWriteTimer(WriteOp& op);
    void maybeDequeueRead();
    bool satisfyRead(ReadOp& op);
    void completeRead(std::size_t n);
    void maybeDequeueWrite();
    void completeWrite();
    void close(std::optional<HVError> error);

    void accepted(tcp::socket peer);
    bool listen(const std::string& interface, std::uint16_t port, HVError* error);
};

template <typename Fn>
void AsyncSocket::Impl::notify(Fn&& fn) {
    std::weak_ptr<AsyncSocketDelegate> d;
    std::shared_ptr<SerialQueue::Impl> q;
    {
        std::lock_guard lock(delegateMutex);
        d = delegate;
        q = delegateQueue.impl();
    }
    if (!q) return;
    asio::post(q->strand, [s = self(), d = std::move(d), fn = std::forward<Fn>(fn)]() mutable {
        if (auto target = d.lock()) fn(*target, *s);
    });
}

// A time-out runs from when its read or write first has to wait (in the turn it
// started in): most never do, and then no timer is touched.
void AsyncSocket::Impl::armReadTimer(ReadOp& op) {
    if (op.timeout < Clock::Duration::zero() || op.timerArmed) return;
    op.timerArmed = true;
    readTimer->start(op.timeout);
}

void AsyncSocket::Impl::armWriteTimer(WriteOp& op) {
    if (op.timeout < Clock::Duration::zero() || op.timerArmed) return;
    op.timerArmed = true;
    writeTimer->start(op.timeout);
}

void AsyncSocket::Impl::waitForRead(ReadOp& op) {
    armReadTimer(op);
    readWaiting = true;
    // Never more than the read can use (see maybeDequeueRead).
    const std::size_t avail = readBuffer.size() - readPos;
    std::size_t want = waitBuffer.size();
    if (!op.toData) {
        want = std::min(want, op.length - avail);
    } else if (op.maxLength) {
        want = std::min(want, op.maxLength - avail);
    }
    sock.async_receive(
        asio::buffer(waitBuffer.data(), want),
        asio::bind_executor(queue->strand, [s = self(), want](const boost::system::error_code& ec, std::size_t n) {
            Impl& impl = *s->impl_;
            impl.readWaiting = false;
            if (ec == asio::error::operation_aborted || impl.state != State::Connected) {
                // Closed meanwhile.
            } else if (ec == asio::error::eof) {
                impl.eof = true;
                impl.maybeDequeueRead();
            } else if (ec) {
                impl.close(systemError(ec.value(), "Error in read() function"));
            } else {
                impl.readBuffer.append(impl.waitBuffer.data(), n);
                impl.turnBytes += n;
                if (n < want) impl.readDrained = true;
                impl.maybeDequeueRead();
            }
            impl.drain();
        }));
}

void AsyncSocket::Impl::startTimers() {
    // Made once, with what they do when they fire; each read or write then only arms them.
    if (!readTimer) {
        readTimer = ClockTimer::create(SerialQueue::fromImpl(queue));
        readTimer->setHandler([weak = outer->weak_from_this()] {
            closeFromTimer(weak, AsyncSocketError::ReadTimeoutError, "Read operation timed out");
        });
    }
    if (!writeTimer) {
        writeTimer = ClockTimer::create(SerialQueue::fromImpl(queue));
        writeTimer->setHandler([weak = outer->weak_from_this()] {
            closeFromTimer(weak, AsyncSocketError::WriteTimeoutError, "Write operation timed out");
        });
    }
}

// ---- reading ----

bool AsyncSocket::Impl::satisfyRead(ReadOp& op) {
    const std::size_t avail = readBuffer.size() - readPos;
    if (!op.toData) {
        if (avail < op.length) return false;
        completeRead(op.length);
        return true;
    }
    const std::size_t limit = op.maxLength ? std::min(avail, op.maxLength) : avail;
    const std::size_t overlap = op.terminator.size() - 1;
    const std::size_t from = searched > overlap ? searched - overlap : 0;
    if (limit >= op.terminator.size() && from < limit) {
        const std::string_view window(readBuffer.data() + readPos, limit);
        const auto found = window.find(op.terminator, from);
        if (found != std::string_view::npos) {
            completeRead(found + op.terminator.size());
            return true;
        }
    }
    searched = limit;
    if (op.maxLength && avail >= op.maxLength) {
        close(asyncSocketError(AsyncSocketError::ReadMaxedOutError, "Read operation reached set maximum length"));
        return true;
    }
    return false;
}

void AsyncSocket::Impl::completeRead(std::size_t n) {
    const long tag = reads.front().tag;
    reads.pop_front();
    readTimer->cancel();
    searched = 0;
    if (direct.load(std::memory_order_relaxed)) {
        // Lent in place: the bytes stay in readBuffer until the delegate has had them.
        events.push_back({Event::Kind::Read, tag, readPos, n});
        ++pendingReads;
        readPos += n;
        return;
    }
    std::string data;
    const std::size_t rest = readBuffer.size() - readPos - n;
    if (n > rest && readBuffer.capacity() > kKeptReadBuffer) {
        // A long piece takes the buffer with it and the shorter rest is copied, so a
        // connection waiting for its piece to be handled holds no second copy.
        std::string remaining = readBuffer.substr(readPos + n);
        data = std::move(readBuffer);
        data.resize(readPos + n);
        data.erase(0, readPos);
        readBuffer = std::move(remaining);
        readPos = 0;
    } else {
        data = readBuffer.substr(readPos, n);
        readPos += n;
    }
    if (readPos == readBuffer.size()) {
        if (readBuffer.capacity() > kKeptReadBuffer) {
            std::string().swap(readBuffer);
        } else {
            readBuffer.clear();
        }
        readPos = 0;
    }
    notify([data = std::move(data), tag](AsyncSocketDelegate& d, AsyncSocket& s) mutable {
        d.socketDidReadData(s, std::move(data), tag);
    });
}

void AsyncSocket::Impl::maybeDequeueRead() {
    if (inCallback) {
        // The delegate still holds bytes lent from readBuffer: read on once it returns.
        readKick = true;
        return;
    }
    while (state == State::Connected && !reads.empty()) {
        ReadOp& op = reads.front();
        if (!op.started) {
            op.started = true;
            searched = 0;
        }
        if (satisfyRead(op)) continue;
        if (eof) {
            close(asyncSocketError(AsyncSocketError::ClosedError, "Socket closed by remote peer"));
            return;
        }
        if (readWaiting) {
            armReadTimer(op);
            return;
        }
        if (turnBytes >= kBytesPerTurn) {
            if (!readYielded) {
                readYielded = true;
                asio::post(queue->strand, [s = self()] {
                    s->impl_->readYielded = false;
                    s->impl_->maybeDequeueRead();
                    s->impl_->drain();
                });
            }
            return;
        }
        if (readDrained) {
            // A keep-alive connection's next request, asked for right after the answer.
            waitForRead(op);
            return;
        }
        const std::size_t avail = readBuffer.size() - readPos;
        if (readPos > 0 && pendingReads == 0) {
            readBuffer.erase(0, readPos);
            readPos = 0;
        }
        ssize_t n;
        std::size_t want;
        if (!op.toData && op.length - avail > kReadChunk) {
            // A large body piece goes straight into the buffer it is delivered from.
            const std::size_t before = readBuffer.size();
            want = op.length - avail;
            readBuffer.resize(before + want);
            n = ::recv(sock.native_handle(), readBuffer.data() + before, want, 0);
            readBuffer.resize(before + (n > 0 ? static_cast<std::size_t>(n) : 0));
        } else {
            // Small reads land in a per-thread scratch buffer, so an idle connection
            // keeps no large buffer of its own.
            thread_local std::array<char, kReadChunk> scratch;
            // Never more than the current read can use: the rest waits in the kernel,
            // so what a client sends ahead costs this process nothing.
            want = scratch.size();
            if (!op.toData) {
                want = std::min(want, op.length - avail);
            } else if (op.maxLength) {
                want = std::min(want, op.maxLength - avail);
            }
            n = ::recv(sock.native_handle(), scratch.data(), want, 0);
            if (n > 0) readBuffer.append(scratch.data(), static_cast<std::size_t>(n));
        }
        if (n > 0) {
            turnBytes += static_cast<std::size_t>(n);
            if (static_cast<std::size_t>(n) < want) readDrained = true;
            continue;
        }
        if (n == 0) {
            eof = true;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            waitForRead(op);
            return;
        }
        close(systemError(errno, "Error in read() function"));
        return;
    }
}

// ---- writing ----

void AsyncSocket::Impl::completeWrite() {
    const long tag = writes.front().tag;
    writes.pop_front();
    writeTimer->cancel();
    if (direct.load(std::memory_order_relaxed)) {
        events.push_back({Event::Kind::Write, tag, 0, 0});
        return;
    }
    notify([tag](AsyncSocketDelegate& d, AsyncSocket& s) { d.socketDidWriteData(s, tag); });
}

void AsyncSocket::Impl::maybeDequeueWrite() {
    if (inCallback) {
        // Sent once the delegate returns, together with whatever else it queues.
        writeKick = true;
        return;
    }
    while (state == State::Connected && !writes.empty()) {
        WriteOp& head = writes.front();
        if (head.done == head.length) {
            completeWrite();
            continue;
        }
        if (writeWaiting) {
            armWriteTimer(head);
            return;
        }
        if (turnBytes >= kBytesPerTurn) {
            postWriteFlush();
            return;
        }
        ssize_t n;
        if (head.file) {
            off_t offset = static_cast<off_t>(head.offset + head.done);
            const std::size_t want = std::min<std::size_t>(head.length - head.done, 0x7ffff000);
            n = ::sendfile(sock.native_handle(), head.file->fd(), &offset, want);
            if (n == 0) {
                // The file is shorter than it was: the peer must not wait for bytes that never come.
                close(asyncSocketError(AsyncSocketError::OtherError, "Read EOF on file"));
                return;
            }
        } else {
            iovec iov[kMaxGather];
            std::size_t count = 0;
            for (auto it = writes.begin(); it != writes.end() && count < kMaxGather && !it->file; ++it) {
                if (it->done == it->length) continue;
                iov[count].iov_base = it->data.data() + it->done;
                iov[count].iov_len = it->length - it->done;
                ++count;
            }
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = count;
            // When file bytes follow, let them share the segment (a header and a small file).
            bool fileFollows = false;
            for (const auto& w : writes) {
                if (w.file) {
                    fileFollows = true;
                    break;
                }
            }
            n = ::sendmsg(sock.native_handle(), &msg, MSG_NOSIGNAL | (fileFollows ? MSG_MORE : 0));
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                armWriteTimer(head);
                if (writeStallTimeout >= Clock::Duration::zero()) {
                    if (!stallTimer) stallTimer = ClockTimer::create(SerialQueue::fromImpl(queue));
                    if (!stallTimer->isArmed()) {
                        stallTimer->start(writeStallTimeout, [weak = outer->weak_from_this()] {
                            closeFromTimer(weak, AsyncSocketError::WriteTimeoutError, "Write operation timed out");
                        });
                    }
                }
                writeWaiting = true;
                sock.async_wait(tcp::socket::wait_write,
                                asio::bind_executor(queue->strand, [s = self()](const boost::system::error_code& ec) {
                                    s->impl_->writeWaiting = false;
                                    if (!ec) s->impl_->maybeDequeueWrite();
                                    s->impl_->drain();
                                }));
                return;
            }
            close(systemError(errno, "Error in write() function"));
            return;
        }
        if (stallTimer && n > 0) stallTimer->cancel();  // progress
        turnBytes += static_cast<std::size_t>(n);
        // Hand the written bytes to the writes in order; finished ones complete.
        std::size_t left = static_cast<std::size_t>(n);
        if (head.file) {
            head.done += left;
            left = 0;
        }
        while (left > 0 && !writes.empty()) {
            WriteOp& w = writes.front();
            const std::size_t take = std::min(left, w.length - w.done);
            w.done += take;
            left -= take;
            if (w.done == w.length) {
                completeWrite();
            }
        }
    }
    if (state == State::Connected && writes.empty() && closeAfterWriting) close(std::nullopt);
}

// ---- closing ----

void AsyncSocket::Impl::close(std::optional<HVError> error) {
    if (state == State::Closed) return;
    const bool wasOpen = state != State::Idle || error.has_value();
    state = State::Closed;
    if (readTimer) readTimer->shutdown();
    if (writeTimer) writeTimer->shutdown();
    if (stallTimer) stallTimer->shutdown();
    boost::system::error_code ignored;
    sock.close(ignored);
    if (listener) listener->close();
    reads.clear();
    writes.clear();
    // Bytes lent to the delegate or waiting to be are released once it has them (drain).
    if (pendingReads == 0 && !inCallback) {
        readBuffer.clear();
        readBuffer.shrink_to_fit();
        readPos = 0;
    }
    port = 0;
    if (!wasOpen) return;
    if (direct.load(std::memory_order_relaxed)) {
        closeError = std::move(error);
        events.push_back({Event::Kind::Disconnect, 0, 0, 0});
        return;
    }
    notify([error = std::move(error)](AsyncSocketDelegate& d, AsyncSocket& s) {
        d.socketDidDisconnect(s, error ? &*error : nullptr);
    });
}

void AsyncSocket::Impl::deliverPosted(const Event& event, std::shared_ptr<AsyncSocket> accepted) {
    switch (event.kind) {
        case Event::Kind::Read:
            notify(
                [data = readBuffer.substr(event.offset, event.length), tag = event.tag](
                    AsyncSocketDelegate& d, AsyncSocket& s) mutable { d.socketDidReadData(s, std::move(data), tag); });
            return;
        case Event::Kind::Write:
            notify([tag = event.tag](AsyncSocketDelegate& d, AsyncSocket& s) { d.socketDidWriteData(s, tag); });
            return;
        case Event::Kind::Disconnect:
            notify([error = closeError](AsyncSocketDelegate& d, AsyncSocket& s) {
                d.socketDidDisconnect(s, error ? &*error : nullptr);
            });
            return;
        case Event::Kind::Accept:
            notify([accepted = std::move(accepted)](AsyncSocketDelegate& d, AsyncSocket& s) {
                d.socketDidAcceptNewSocket(s, accepted);
            });
            return;
    }
}

// Hands the events to the delegate, in order, and does what it asked for meanwhile.
// Runs at the end of each piece of the socket's work; the caller holds the socket.
void AsyncSocket::Impl::drain() {
    if (draining) return;
    draining = true;
    std::shared_ptr<AsyncSocketDelegate> target;
    bool looked = false;
    for (;;) {
        if (!events.empty()) {
            const Event event = events.front();
            events.pop_front();
            std::shared_ptr<AsyncSocket> accepted;  // an accepted socket nobody takes closes here
            if (event.kind == Event::Kind::Accept) {
                accepted = std::move(acceptedSockets.front());
                acceptedSockets.pop_front();
            }
            if (!looked) {
                std::lock_guard lock(delegateMutex);
                target = delegate.lock();
                looked = true;
            }
            if (!direct.load(std::memory_order_relaxed)) {
                // The delegate moved to another queue meanwhile.
                deliverPosted(event, std::move(accepted));
            } else if (target) {
                inCallback = true;
                switch (event.kind) {
                    case Event::Kind::Read:
                        target->socketDidReadBytes(
                            *outer, std::string_view(readBuffer.data() + event.offset, event.length), event.tag);
                        break;
                    case Event::Kind::Write:
                        target->socketDidWriteData(*outer, event.tag);
                        break;
                    case Event::Kind::Disconnect:
                        target->socketDidDisconnect(*outer, closeError ? &*closeError : nullptr);
                        break;
                    case Event::Kind::Accept:
                        target->socketDidAcceptNewSocket(*outer, std::move(accepted));
                        break;
                }
                inCallback = false;
            }
            if (event.kind == Event::Kind::Read) --pendingReads;
            continue;
        }
        if (readKick) {
            readKick = false;
            maybeDequeueRead();
            continue;
        }
        if (writeKick) {
            writeKick = false;
            maybeDequeueWrite();
            continue;
        }
        break;
    }
    if (pendingReads == 0 && (state == State::Closed || readPos == readBuffer.size())) {
        // Everything read was handed out: an idle connection keeps no large buffer.
        if (state == State::Closed || readBuffer.capacity() > kKeptReadBuffer) {
            std::string().swap(readBuffer);
        } else {
            readBuffer.clear();
        }
        readPos = 0;
    }
    endTurn();
    draining = false;
}

// ---- listening ----

bool AsyncSocket::Impl::listen(const std::string& interface, std::uint16_t requestedPort, HVError* error) {
    const auto config = [&](const char* text) {
        if (error) *error = asyncSocketError(AsyncSocketError::BadConfigError, text);
        return false;
    };
    {
        std::lock_guard lock(delegateMutex);
        if (delegate.expired()) return config("Attempting to accept without a delegate. Set a delegate first.");
        if (!delegateQueue.isValid()) {
            return config("Attempting to accept without a delegate queue. Set a delegate queue first.");
        }
    }
    if (state != State::Idle) {
        return config("Attempting to accept while connected or accepting connections. Disconnect first.");
    }
    if (!ipv4Enabled && !ipv6Enabled) {
        return config("Both IPv4 and IPv6 have been disabled. Must enable at least one protocol first.");
    }
    listener.emplace(owner, queue);
    if (!listener->open(interface, requestedPort, ipv4Enabled, ipv6Enabled, error)) {
        listener.reset();
        return false;
    }
    port = listener->port();
    state = State::Listening;
    listener->start(self(), [this](tcp::socket peer) { accepted(std::move(peer)); });
    return true;
}

// A connection came in: it becomes a connected socket of its own, for the delegate.
void AsyncSocket::Impl::accepted(tcp::socket peer) {
    boost::system::error_code ignored;
    peer.native_non_blocking(true, ignored);
    peer.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<AsyncSocket> socket(new AsyncSocket());
    SerialQueue newQueue;
    {
        std::lock_guard lock(delegateMutex);
        if (auto d = delegate.lock()) newQueue = d->newSocketQueueForConnection();
    }
    socket->impl_ = std::make_unique<Impl>(socket.get(), owner, newQueue.impl());
    Impl& a = *socket->impl_;
    const auto remote = peer.remote_endpoint(ignored);
    a.peerHost = remote.address().to_string(ignored);
    a.peerPort = remote.port();
    a.port = peer.local_endpoint(ignored).port();
    a.sock = std::move(peer);
    a.state = State::Connected;
    a.startTimers();
    if (direct.load(std::memory_order_relaxed)) {
        acceptedSockets.push_back(std::move(socket));
        events.push_back({Event::Kind::Accept, 0, 0, 0});
    } else {
        notify([socket](AsyncSocketDelegate& d, AsyncSocket& listening) {
            d.socketDidAcceptNewSocket(listening, socket);
        });
    }
    drain();
}

// ---- public interface ----

std::shared_ptr<AsyncSocket> AsyncSocket::create(const std::shared_ptr<IOThread>& thread) {
    return create(thread, SerialQueue());
}

std::shared_ptr<AsyncSocket> AsyncSocket::create(const std::shared_ptr<IOThread>& thread, const SerialQueue& queue) {
    std::shared_ptr<AsyncSocket> socket(new AsyncSocket());
    socket->impl_ = std::make_unique<Impl>(socket.get(), thread->impl(), queue.impl());
    socket->impl_->startTimers();
    return socket;
}

AsyncSocket::~AsyncSocket() {
    if (!impl_) return;
    boost::system::error_code ignored;
    impl_->sock.close(ignored);
    if (impl_->listener) impl_->listener->close();
}

void AsyncSocket::setDelegate(std::weak_ptr<AsyncSocketDelegate> delegate, SerialQueue delegateQueue) {
    std::lock_guard lock(impl_->delegateMutex);
    impl_->delegate = std::move(delegate);
    impl_->delegateQueue = std::move(delegateQueue);
    impl_->direct = impl_->delegateQueue.impl() == impl_->queue;
}

void AsyncSocket::setIPv4Enabled(bool enabled) {
    SerialQueue::fromImpl(impl_->queue).sync([&] { impl_->ipv4Enabled = enabled; });
}

void AsyncSocket::setIPv6Enabled(bool enabled) {
    SerialQueue::fromImpl(impl_->queue).sync([&] { impl_->ipv6Enabled = enabled; });
}

bool AsyncSocket::acceptOnInterface(const std::string& interface, std::uint16_t port, HVError* error) {
    bool ok = false;
    SerialQueue::fromImpl(impl_->queue).sync([&] { ok = impl_->listen(interface, port, error); });
    return ok;
}

void AsyncSocket::readDataToData(std::string terminator, Clock::Duration timeout, std::size_t maxLength, long tag) {
    if (terminator.empty()) return;
    Impl::ReadOp op;
    op.toData = true;
    op.terminator = std::move(terminator);
    op.maxLength = maxLength;
    op.timeout = timeout;
    op.tag = tag;
    impl_->onQueue([op = std::move(op)](Impl& impl) mutable {
        if (impl.state != Impl::State::Connected || impl.closeAfterWriting) return;
        impl.reads.push_back(std::move(op));
        impl.maybeDequeueRead();
    });
}

void AsyncSocket::readDataToLength(std::size_t length, Clock::Duration timeout, long tag) {
    if (length == 0) return;
    Impl::ReadOp op;
    op.length = length;
    op.timeout = timeout;
    op.tag = tag;
    impl_->onQueue([op](Impl& impl) {
        if (impl.state != Impl::State::Connected || impl.closeAfterWriting) return;
        impl.reads.push_back(op);
        impl.maybeDequeueRead();
    });
}

void AsyncSocket::writeData(std::string data, Clock::Duration timeout, long tag) {
    Impl::WriteOp op;
    op.length = data.size();
    op.data = std::move(data);
    op.timeout = timeout;
    op.tag = tag;
    impl_->onQueue([op = std::move(op)](Impl& impl) mutable {
        if (impl.state != Impl::State::Connected || impl.closeAfterWriting) return;
        impl.writes.push_back(std::move(op));
        impl.scheduleWriteFlush();
    });
}

void AsyncSocket::writeFile(std::shared_ptr<FileHandle> file, std::uint64_t offset, std::size_t length,
                            Clock::Duration timeout, long tag) {
    Impl::WriteOp op;
    op.file = std::move(file);
    op.offset = offset;
    op.length = length;
    op.timeout = timeout;
    op.tag = tag;
    impl_->onQueue([op = std::move(op)](Impl& impl) mutable {
        if (impl.state != Impl::State::Connected || impl.closeAfterWriting) return;
        impl.writes.push_back(std::move(op));
        // File bytes usually end a batch (after a header or a part header): send now.
        impl.maybeDequeueWrite();
    });
}

void AsyncSocket::setWriteStallTimeout(Clock::Duration timeout) {
    impl_->onQueue([timeout](Impl& impl) { impl.writeStallTimeout = timeout; });
}

void AsyncSocket::disconnect() {
    // Synchronous, so that a listening port is free again when this returns.
    auto self = shared_from_this();
    SerialQueue::fromImpl(impl_->queue).sync([this] {
        impl_->close(std::nullopt);
        impl_->drain();
    });
}

void AsyncSocket::disconnectAfterWriting() {
    impl_->onQueue([](Impl& impl) {
        impl.reads.clear();
        if (impl.writes.empty() || impl.state != Impl::State::Connected) {
            impl.close(std::nullopt);
        } else {
            impl.closeAfterWriting = true;
        }
    });
}

std::uint16_t AsyncSocket::localPort() const { return impl_->port.load(); }

std::string AsyncSocket::connectedHost() const { return impl_->peerHost; }

std::uint16_t AsyncSocket::connectedPort() const { return impl_->peerPort; }

bool AsyncSocket::isDisconnected() const {
    bool closed = false;
    SerialQueue::fromImpl(impl_->queue).sync([&] { closed = impl_->state == Impl::State::Closed; });
    return closed;
}

const std::string& AsyncSocket::CRLFData() { return kCRLF; }

}  // namespace hv

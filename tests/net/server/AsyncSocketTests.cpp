// The socket layer on its own: reads to a terminator and of a length, the errors a
// socket closes with (maximum length, time-outs on the injected clock, peer gone),
// ordered writes from memory and from files, and closing after the writes.
#include "ServerTestSupport.h"
#include "net/server/AsyncSocket.h"
#include "net/server/IOThread.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <mutex>

namespace {

using namespace hv;
using namespace std::chrono_literals;
using hvtest::RawClient;

// Records what the sockets report; keeps the accepted socket.
class Recorder : public AsyncSocketDelegate {
public:
    // The listener reports each accepted socket here on the delegate queue. SocketPair's
    // constructor polls this field under the mutex until it is set, then takes the socket from it.
    void socketDidAcceptNewSocket(AsyncSocket&, std::shared_ptr<AsyncSocket> socket) override {
        std::lock_guard lock(mutex);
        accepted = std::move(socket);
    }
    // Every callback takes the same mutex because it runs on the queue's thread while the test
    // thread reads these fields. Reads and writes are appended in the order they complete, paired
    // with the tag given when they were queued.
    void socketDidReadData(AsyncSocket&, std::string data, long tag) override {
        std::lock_guard lock(mutex);
        reads.emplace_back(tag, std::move(data));
    }
    void socketDidWriteData(AsyncSocket&, long tag) override {
        std::lock_guard lock(mutex);
        writes.push_back(tag);
    }
    // A null error leaves `error` at its default, so a disconnect without a failure shows an empty
    // description, which the write test checks.
    void socketDidDisconnect(AsyncSocket&, const HVError* error) override {
        std::lock_guard lock(mutex);
        disconnected = true;
        if (error) this->error = *error;
    }
    // Guards every field below. Tests read them only inside SocketPair::locked or under their own
    // lock_guard.
    std::mutex mutex;
    std::shared_ptr<AsyncSocket> accepted;
    std::vector<std::pair<long, std::string>> reads;
    std::vector<long> writes;
    bool disconnected = false;
    HVError error;
};

// A listening socket, a raw client connected to it and the accepted socket.
struct SocketPair {
    // The delegate is set before listening so that the accept callback has a recorder to reach.
    // The listener asks for port 0, and the client then connects to whatever localPort reports.
    SocketPair() {
        listener->setDelegate(recorder, queue);
        if (!listener->acceptOnInterface("127.0.0.1", 0, nullptr)) throw std::runtime_error("no listener");
        client = std::make_unique<RawClient>(listener->localPort());
        // The accept arrives asynchronously, so the constructor waits for it and throws if it
        // never comes, instead of leaving `socket` null.
        if (!hvtest::waitUntil([&] { return locked([&] { return recorder->accepted != nullptr; }); })) {
            throw std::runtime_error("nothing accepted");
        }
        socket = recorder->accepted;
        // The accepted socket reports to the same recorder, so its reads, writes and disconnect
        // land in the lists the tests inspect.
        socket->setDelegate(recorder, queue);
    }
    ~SocketPair() {
        socket->disconnect();
        listener->disconnect();
    }
    // Runs f with the recorder's mutex held and returns its result, so the predicates given to
    // waitUntil see the fields consistently.
    bool locked(const std::function<bool()>& f) {
        std::lock_guard lock(recorder->mutex);
        return f();
    }
    bool isDisconnected() {
        return locked([&] { return recorder->disconnected; });
    }
    // Returns false if no disconnect is recorded within the bound, which defaults to 10 seconds of
    // real time.
    bool waitDisconnected(std::chrono::milliseconds bound = 10s) {
        return hvtest::waitUntil([&] { return isDisconnected(); }, bound);
    }
    // Members are built in declaration order: the thread, then the queue running on it, the
    // recorder and the listener. The constructor body fills in client and socket.
    std::shared_ptr<IOThread> thread = IOThread::create("socket-test");
    SerialQueue queue{thread, "delegate"};
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<AsyncSocket> listener = AsyncSocket::create(thread);
    std::unique_ptr<RawClient> client;
    std::shared_ptr<AsyncSocket> socket;
};

class AsyncSocketIOTest : public ::testing::Test {
protected:
    // Each test gets its own manual clock, so socket time-outs fire only when the test advances
    // it.
    hvtest::ManualClockScope clock_;
};

TEST_F(AsyncSocketIOTest, ReadsToTerminatorAndLength) {
    SocketPair p;
    // All three reads are queued before any byte is sent, and they complete in queue order. The
    // maximum of 0 on the third read puts no limit on it, as its 4-byte result shows.
    p.socket->readDataToData(AsyncSocket::CRLFData(), AsyncSocket::kNoTimeout, 100, 1);
    p.socket->readDataToLength(3, AsyncSocket::kNoTimeout, 2);
    p.socket->readDataToData("--", AsyncSocket::kNoTimeout, 0, 3);
    // The CR and the LF arrive in different sends, so "abc\r\n" completes only after the second
    // send. Then 3 bytes give "def", and "gh-" followed by "-rest" matches "--" as "gh--", leaving
    // "rest" unread.
    p.client->send("abc\r");
    p.client->send("\ndefgh-");
    p.client->send("-rest");
    ASSERT_TRUE(hvtest::waitUntil([&] { return p.locked([&] { return p.recorder->reads.size() == 3; }); }));
    using Reads = std::vector<std::pair<long, std::string>>;
    EXPECT_EQ(p.recorder->reads, (Reads{{1, "abc\r\n"}, {2, "def"}, {3, "gh--"}}));
}

// Long lines and bodies next to short ones, sent at once or in odd pieces: each read
// gets exactly its bytes, whether the socket copies a piece or hands its buffer over.
TEST_F(AsyncSocketIOTest, LongAndShortPiecesArriveWhole) {
    // Lines take consecutive slices of the pattern, starting at `used`. The body pieces reuse the
    // pattern from offset 0, which does not matter because they are read by length.
    const std::string pattern = hvtest::patternBytes(300000);
    std::vector<std::string> pieces;
    std::size_t used = 0;
    // Builds a piece of exactly `length` bytes: length-2 pattern bytes plus CR LF. Every CR in the
    // slice becomes 'r' so no CR LF can end the line early. For example, line(5000) takes 4998
    // bytes and advances `used` by 5000.
    const auto line = [&](std::size_t length) {
        std::string text;
        for (char c : pattern.substr(used, length - 2)) text.push_back(c == '\r' ? 'r' : c);
        used += length;
        pieces.push_back(text + "\r\n");
    };
    line(5000);
    // 8190 bytes including CR LF is exactly the maximum that the line reads allow on the socket.
    line(8190);
    line(3);
    line(7000);
    pieces.push_back(pattern.substr(0, 200000));  // a body, read by length
    pieces.push_back(pattern.substr(200000, 3));
    line(4097);
    std::string stream;
    for (const auto& piece : pieces) stream += piece;
    // The stream is sent once in a single send and once in 997-byte sends, so piece boundaries
    // fall at odd places inside sends.
    for (const std::size_t sendSize : {stream.size(), std::size_t(997)}) {
        SocketPair p;
        long tag = 0;
        for (const auto& piece : pieces) {
            // A piece ending in CR LF is read to the terminator; any other piece is read by its
            // exact length.
            if (piece.size() >= 2 && piece.substr(piece.size() - 2) == "\r\n") {
                p.socket->readDataToData(AsyncSocket::CRLFData(), AsyncSocket::kNoTimeout, 8190, ++tag);
            } else {
                p.socket->readDataToLength(piece.size(), AsyncSocket::kNoTimeout, ++tag);
            }
        }
        for (std::size_t at = 0; at < stream.size(); at += sendSize) p.client->send(stream.substr(at, sendSize));
        ASSERT_TRUE(hvtest::waitUntil([&] {
            return p.locked([&] { return p.recorder->reads.size() == pieces.size(); });
        })) << sendSize;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(p.recorder->reads[i].first, static_cast<long>(i + 1)) << sendSize;
            // EXPECT_TRUE on == keeps a failure from printing pieces hundreds of kilobytes long.
            EXPECT_TRUE(p.recorder->reads[i].second == pieces[i]) << sendSize << " piece " << i;
        }
    }
}

TEST_F(AsyncSocketIOTest, ClosesWithTheErrorOfEachFailure) {
    // Moves the clock on until the socket gives up (its timer may not be armed yet at first).
    const auto passTime = [this](SocketPair& p) {
        // Each round moves the clock 31 seconds, past the 30-second time-outs, then waits 100 ms
        // of real time. This repeats up to 100 times, so a timer armed late is still passed, and
        // it stops as soon as a disconnect is seen.
        for (int i = 0; i < 100 && !p.isDisconnected(); ++i) {
            clock_.advance(31s);
            p.waitDisconnected(100ms);
        }
    };
    struct Case {
        const char* name;
        std::function<void(SocketPair&)> act;
        AsyncSocketError code;
        const char* text;
    };
    // Each case runs on a fresh SocketPair and must end in a disconnect with its own error domain,
    // code and description.
    const Case cases[] = {
        {"too long",
         [](SocketPair& p) {
             // The line is 12 bytes with its CR LF, over the maximum of 10, so the terminator is
             // never found within the limit.
             p.socket->readDataToData(AsyncSocket::CRLFData(), AsyncSocket::kNoTimeout, 10, 1);
             p.client->send("0123456789\r\n");
         },
         AsyncSocketError::ReadMaxedOutError, "Read operation reached set maximum length"},
        {"read time-out",
         [&](SocketPair& p) {
             p.socket->readDataToData(AsyncSocket::CRLFData(), 30s, 0, 1);
             // "partial" has no CR LF, so the read can end only by timing out.
             p.client->send("partial");
             passTime(p);
         },
         AsyncSocketError::ReadTimeoutError, "Read operation timed out"},
        {"peer gone",
         [](SocketPair& p) {
             // Ten bytes are wanted but only five arrive before destroying the client closes its
             // end.
             p.socket->readDataToLength(10, AsyncSocket::kNoTimeout, 1);
             p.client->send("short");
             p.client.reset();
         },
         AsyncSocketError::ClosedError, "Socket closed by remote peer"},
        {"write time-out",
         [&](SocketPair& p) {
             // The client reads nothing, so the kernel buffers fill and the write waits.
             p.socket->writeData(std::string(64u << 20, 'x'), 30s, 1);
             // A 64 MiB write against a client that never reads cannot finish, so only the
             // advanced clock ends it.
             passTime(p);
         },
         AsyncSocketError::WriteTimeoutError, "Write operation timed out"},
    };
    for (const auto& c : cases) {
        SocketPair p;
        c.act(p);
        ASSERT_TRUE(p.waitDisconnected()) << c.name;
        std::lock_guard lock(p.recorder->mutex);
        EXPECT_EQ(p.recorder->error.domain, kAsyncSocketErrorDomain) << c.name;
        EXPECT_EQ(p.recorder->error.code, static_cast<int>(c.code)) << c.name;
        EXPECT_EQ(p.recorder->error.description, c.text) << c.name;
        // No case ever satisfies its read, so no read completion may be reported before the error.
        EXPECT_TRUE(p.recorder->reads.empty()) << c.name;
    }
}

TEST_F(AsyncSocketIOTest, WritesCompleteInOrderThenCloseAfterWriting) {
    hvtest::TempDir dir;
    // The file holds ten digits, so writeFile(file, 2, 5) sends "23456" and writeFile(file, 0, 1)
    // sends "0".
    hvtest::writeFile(dir / "f", "0123456789");
    auto file = std::make_shared<FileHandle>(::open((dir / "f").c_str(), O_RDONLY));
    SocketPair p;
    // Memory and file writes are interleaved, and the client must receive them in exactly the
    // queued order.
    p.socket->writeData("head:", 30s, 1);
    p.socket->writeFile(file, 2, 5, AsyncSocket::kNoTimeout, 2);
    p.socket->writeData(":tail", AsyncSocket::kNoTimeout, 3);
    p.socket->writeFile(file, 0, 1, AsyncSocket::kNoTimeout, 4);
    // Writes queued before this line still go out. The one queued after it, tag 5, neither reaches
    // the client nor reports completion.
    p.socket->disconnectAfterWriting();
    p.socket->writeData("refused", AsyncSocket::kNoTimeout, 5);
    std::string received;
    // readUntilClosed returns once the server closes after the last queued write.
    EXPECT_TRUE(p.client->readUntilClosed(received));
    EXPECT_EQ(received, "head:23456:tail0");
    ASSERT_TRUE(p.waitDisconnected());
    std::lock_guard lock(p.recorder->mutex);
    // Only tags 1 to 4 complete, in order. Closing after writing leaves the error description
    // empty.
    EXPECT_EQ(p.recorder->writes, (std::vector<long>{1, 2, 3, 4}));
    EXPECT_TRUE(p.recorder->error.description.empty());
}

}  // namespace

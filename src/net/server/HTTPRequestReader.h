#pragma once
// Reads one request off a connection: header lines with their limits, the body
// rules, and chunked bodies. It says what to read next and takes what was read,
// so it runs the same over a socket (HTTPConnection) or over a buffer (tests, fuzzing).
#include "core/Clock.h"
#include "net/server/HTTPMessage.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hv {

/// The decisions a connection makes about a request and the body hooks.
class HTTPRequestPolicy {
public:
    virtual ~HTTPRequestPolicy() = default;
    virtual bool expectsRequestBodyFromMethod(const std::string& method, const std::string& path) = 0;
    virtual bool supportsMethod(const std::string& method, const std::string& path) = 0;
    /// Size of the coming body; none for a chunked one.
    virtual void prepareForBodyWithSize(std::optional<std::uint64_t> /*size*/) {}
    virtual void processBodyData(std::string_view /*data*/) {}
    virtual void finishBody() {}
};

class HTTPRequestReader {
public:
    static constexpr std::size_t kMaxHeaderLineLength = 8190;
    /// Lines before the one that completes the header (the request line counts).
    static constexpr int kMaxHeaderLines = 100;
    /// The whole header of one request, room for four lines of the longest length;
    /// a header that would grow beyond it closes the connection as an overlong line does.
    static constexpr std::size_t kMaxHeaderBytes = HTTPMessage::kMaxHeaderBytes;
    static constexpr std::size_t kMaxChunkLineLength = 200;
    static constexpr int kMaxFooterLines = 100;
    static constexpr std::size_t kBodyPieceLength = 131072;
    static constexpr Clock::Duration kHeaderLineTimeout = std::chrono::seconds(30);

    struct Step {
        enum class Kind {
            ReadLine,    // read up to CR LF, at most `amount` bytes
            ReadLength,  // read exactly `amount` bytes
            Complete,    // the request is read
            Fail,        // answer `status` (400 or 405) and close; `reason` says why
            Close,       // close without an answer
        };
        Kind kind = Kind::ReadLine;
        std::size_t amount = 0;
        Clock::Duration timeout{-1};  // negative: none
        int status = 0;
        std::string reason;
    };

    explicit HTTPRequestReader(HTTPRequestPolicy& policy);

    /// What to read next, or how reading ended.
    const Step& next() const { return step_; }
    /// Takes the bytes read for the current step.
    void feed(std::string_view data);
    /// Starts over for the next request on the connection.
    void reset();

    HTTPMessage& request() { return request_; }
    const HTTPMessage& request() const { return request_; }

    /// Feeds data as a socket would deliver it for the steps; returns the bytes used.
    /// Stops when the data runs short or reading ended (a line longer than its
    /// limit ends it with Close, as the socket would).
    std::size_t consume(std::string_view data);

private:
    enum class State { Header, Body, ChunkSize, ChunkData, ChunkTrailer, Footer, Done };
    void headerComplete();
    void fail(int status, std::string reason);
    void close();
    void readBody();
    void readChunkSize();
    void readHeaderLine();

    HTTPRequestPolicy& policy_;
    HTTPMessage request_ = HTTPMessage::emptyRequest();
    State state_ = State::Header;
    Step step_;
    int headerLines_ = 0;
    std::size_t headerBytes_ = 0;
    int footerLines_ = 0;
    std::uint64_t remaining_ = 0;
};

}  // namespace hv

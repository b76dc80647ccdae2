#pragma once
// One client connection of the HTTP server: reads a request, checks it,
// authenticates it when its path is protected, finds the file below the document
// root and sends it whole or in byte ranges, then reads the next request on the
// same socket or closes. Subclasses change the policy by overriding the virtual
// operations. Everything runs on the server's connection queue.
#include "net/server/AsyncSocket.h"
#include "net/server/FifoQueue.h"
#include "net/server/HTTPConfig.h"
#include "net/server/HTTPMessage.h"
#include "net/server/HTTPRequestReader.h"
#include "net/server/HTTPResponse.h"

#include <sys/stat.h>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv {

/// Bytes first..last (inclusive) of an entity.
struct HTTPByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint64_t length() const { return last - first + 1; }
    bool operator==(const HTTPByteRange&) const = default;
};

class HTTPConnection : public AsyncSocketDelegate,
                       public HTTPRequestPolicy,
                       public std::enable_shared_from_this<HTTPConnection> {
public:
    /// Largest piece of a response body read and written at once, and the most
    /// bytes left written but unacknowledged before the next piece is read.
    static constexpr std::size_t kResponsePieceLength = 524288;
    /// A body sent straight from its file is sent in pieces of up to this much: a
    /// piece costs a system call and a wake-up, and larger ones cost less CPU a byte.
    static constexpr std::size_t kFilePieceLength = std::size_t{4} * 1024 * 1024;
    /// What all file bodies under way send together, one piece each, before a new
    /// request is looked at: with many of them, each piece is smaller (never below
    /// kResponsePieceLength), so that a small request still waits only a short while.
    static constexpr std::size_t kFileRoundBytes = std::size_t{16} * 1024 * 1024;
    static constexpr Clock::Duration kWriteHeaderTimeout = std::chrono::seconds(30);
    /// A client that stops reading for this long loses its connection (and its descriptors).
    static constexpr Clock::Duration kWriteStallTimeout = std::chrono::seconds(60);

    HTTPConnection(std::shared_ptr<AsyncSocket> socket, HTTPConfig config);
    ~HTTPConnection() override;
    HTTPConnection(const HTTPConnection&) = delete;
    HTTPConnection& operator=(const HTTPConnection&) = delete;

    /// Becomes the socket's delegate and reads the first request (once).
    void start();
    /// Disconnects; the connection then dies.
    void stop();

    const HTTPConfig& config() const { return config_; }

    // ---- policy, overridable ----
    /// Name used in log lines.
    virtual std::string className() const { return "HTTPConnection"; }
    bool supportsMethod(const std::string& method, const std::string& path) override;
    bool expectsRequestBodyFromMethod(const std::string& method, const std::string& path) override;
    virtual bool isSecureServer() { return false; }
    virtual bool isPasswordProtected(const std::string& path);
    virtual bool useDigestAccessAuthentication() { return true; }
    virtual std::string realm();
    virtual std::optional<std::string> passwordForUser(const std::string& username);
    /// A file response for the resolved path; null when it is missing or not a file.
    virtual std::shared_ptr<HTTPResponse> httpResponseForMethod(const std::string& method, const std::string& path);
    /// The file below the document root that a request URI names; none when it would
    /// lie outside the root (or cannot be decoded). A directory gives its index file
    /// unless directories are allowed.
    std::optional<std::string> filePathForURI(const std::string& path, bool allowDirectory = false);
    virtual std::vector<std::string> directoryIndexFileNames();
    /// Adds "Date" and "Accept-Ranges" (unless set) and serializes.
    virtual std::string preprocessResponse(HTTPMessage& response);
    virtual std::string preprocessErrorResponse(HTTPMessage& response);

    virtual void handleVersionNotSupported(const std::string& version);
    virtual void handleAuthenticationFailed();
    virtual void handleInvalidRequest(std::string_view data);
    virtual void handleUnknownMethod(const std::string& method);
    virtual void handleResourceNotFound();

    /// Called by the current response (from any thread).
    void responseHasAvailableData(HTTPResponse* sender);
    void responseDidAbort(HTTPResponse* sender);

    /// True when the current request carries valid credentials for the realm.
    bool isAuthenticated();

    // ---- parsing pieces, usable without a connection ----
    /// The ranges of a "Range" header, sorted; none when the header is malformed,
    /// unsatisfiable or has overlapping ranges (the whole entity is sent then).
    static std::optional<std::vector<HTTPByteRange>> parseRangeRequest(std::string_view header,
                                                                       std::uint64_t contentLength);
    /// The "Date" header value for a time: "Sat, 05 Mar 2011 09:04:05 GMT".
    static std::string dateHeaderValue(Clock::WallTime time);
    /// Resolves uri below root: the pure part of filePathForURI (no file system access).
    static std::optional<std::string> resolvePathBelowRoot(const std::string& root, std::string_view uri);

protected:
    /// The file response for a resolved path (null when it is none or not a plain file).
    std::shared_ptr<HTTPResponse> responseForFilePath(std::optional<std::string> filePath);
    const HTTPMessage& request() const { return reader_.request(); }
    /// The request target as received.
    const std::string& requestURI() const { return reader_.request().url(); }
    AsyncSocket& socket() { return *socket_; }

private:
    enum Tag : long {
        kTagRead = 1,
        kTagHeader,
        kTagBody,
        kTagFinalBody,
        kTagFinalResponse,
    };
    struct BodySegment {
        std::string prefix;  // multipart part header, written before the bytes
        std::uint64_t first = 0;
        std::uint64_t remaining = 0;
        bool prefixSent = false;
    };

    void socketDidReadData(AsyncSocket& sock, std::string data, long tag) override;
    void socketDidReadBytes(AsyncSocket& sock, std::string_view data, long tag) override;
    void socketDidWriteData(AsyncSocket& sock, long tag) override;
    void socketDidDisconnect(AsyncSocket& sock, const HVError* error) override;

    void startReadingRequest();
    void continueReading();
    void replyToHTTPRequest();
    void sendResponseHeadersAndBody();
    void continueSendingBody();
    void writeBodyPiece(std::string data, bool final);
    void finishResponse();
    bool shouldDie() const;
    void writeErrorResponse(HTTPMessage& response, bool close);
    std::string logPrefix() const;

    std::shared_ptr<AsyncSocket> socket_;
    HTTPConfig config_;
    HTTPRequestReader reader_;
    bool started_ = false;
    bool died_ = false;

    std::shared_ptr<HTTPResponse> response_;
    // Whether this connection counts among the file bodies under way.
    bool sendingFile_ = false;
    void setSendingFile(bool sending);
    HTTPMessage responseHeader_ = HTTPMessage::response(200);  // reused for every answer
    std::vector<HTTPByteRange> ranges_;
    std::string rangesBoundary_;
    // Not deques: an empty deque still holds a block of its own, and a busy server keeps
    // thousands of idle connections; nor lists, which allocate for every piece.
    FifoQueue<BodySegment> segments_;
    std::string bodyTrailer_;
    bool chunked_ = false;
    bool bodyQueued_ = false;  // the last piece is queued
    FifoQueue<std::size_t> unacknowledged_;
    std::size_t unacknowledgedBytes_ = 0;

    std::optional<std::string> nonce_;
    std::uint64_t lastNC_ = 0;

    std::string lastStatPath_;
    struct stat lastStat_ {};
    bool lastStatOk_ = false;

    // The file the last answer sent, kept open: a client asking for it again (the usual
    // keep-alive case) is served without opening it again, as long as the path still
    // leads to that very file, unchanged in its status (device, inode, change time).
    std::shared_ptr<FileHandle> keptFile_;
    struct stat keptFileStat_ {};
    struct stat responseFileStat_ {};  // the status the current file response was made for
};

}  // namespace hv

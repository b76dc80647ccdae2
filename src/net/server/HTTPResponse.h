#pragma once
// What a connection sends as the answer to a request: a body of known length
// (or chunked), read piece by piece from offset().
#include "net/server/FileHandle.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hv {

class HTTPResponse {
public:
    virtual ~HTTPResponse() = default;

    virtual std::uint64_t contentLength() = 0;
    virtual std::uint64_t offset() = 0;
    virtual void setOffset(std::uint64_t offset) = 0;
    /// Up to length bytes from offset() (and advances it); none on failure.
    virtual std::optional<std::string> readDataOfLength(std::size_t length) = 0;
    virtual bool isDone() = 0;

    virtual int status() { return 200; }
    /// Extra header fields; they override the connection's own.
    virtual std::vector<std::pair<std::string, std::string>> httpHeaders() { return {}; }
    virtual bool isChunked() { return false; }
    /// The connection closed while this response was current.
    virtual void connectionDidClose() {}

    /// A response backed by a plain file may hand out the open file for the next
    /// length bytes from offset() (and advance it), so the socket can send them
    /// without copying. Null means: read them with readDataOfLength.
    virtual std::shared_ptr<FileHandle> fileForNextBytes(std::size_t /*length*/) { return nullptr; }
};

}  // namespace hv

#pragma once
// A file sent as a response body. The file is opened read-only on first use;
// any failure to open, seek, allocate or read aborts the response, and the
// connection then closes after what it already queued.
#include "net/server/HTTPResponse.h"

#include <memory>
#include <string>

namespace hv {

class HTTPConnection;

class HTTPFileResponse : public HTTPResponse {
public:
    /// contentLength is the file's size now (or the size the caller just found).
    HTTPFileResponse(std::string filePath, std::weak_ptr<HTTPConnection> connection);
    /// file, when given, is that file already open (it is then not opened again).
    HTTPFileResponse(std::string filePath, std::weak_ptr<HTTPConnection> connection, std::uint64_t fileLength,
                     std::shared_ptr<FileHandle> file = nullptr);
    ~HTTPFileResponse() override;

    std::uint64_t contentLength() override { return fileLength_; }
    std::uint64_t offset() override { return fileOffset_; }
    void setOffset(std::uint64_t offset) override;
    std::optional<std::string> readDataOfLength(std::size_t length) override;
    bool isDone() override { return fileOffset_ >= fileLength_; }
    std::shared_ptr<FileHandle> fileForNextBytes(std::size_t length) override;

    const std::string& filePath() const { return filePath_; }
    /// The open file, once opened (none after a failure).
    const std::shared_ptr<FileHandle>& file() const { return file_; }

private:
    bool openFile();
    void abort();

    std::string filePath_;
    std::weak_ptr<HTTPConnection> connection_;
    std::uint64_t fileLength_ = 0;
    std::uint64_t fileOffset_ = 0;
    std::shared_ptr<FileHandle> file_;
    std::string buffer_;
    bool aborted_ = false;
};

}  // namespace hv

/*
 * Supplies a file's bytes as a response body, either copied through a reused buffer with pread or
 * as the open handle itself for pieces sent straight from the file, advancing its own offset
 * either way. The file is opened on first use, not at construction. Any failure (open, seek,
 * allocation, read, or a file now too short) calls abort, which drops the handle and tells the
 * connection if it still exists. Once aborted, openFile fails, so later reads and handle requests
 * return nothing.
 */
#include "net/server/HTTPFileResponse.h"

#include "core/HVLog.h"
#include "net/server/HTTPConnection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <new>

namespace hv {

// If stat fails, fileLength_ keeps its initial value.
HTTPFileResponse::HTTPFileResponse(std::string filePath, std::weak_ptr<HTTPConnection> connection)
    : filePath_(std::move(filePath)), connection_(std::move(connection)) {
    struct stat st {};
    if (::stat(filePath_.c_str(), &st) == 0) fileLength_ = static_cast<std::uint64_t>(st.st_size);
}

// Takes a length and handle the caller already has, so neither stat nor open runs here.
HTTPFileResponse::HTTPFileResponse(std::string filePath, std::weak_ptr<HTTPConnection> connection,
                                   std::uint64_t fileLength, std::shared_ptr<FileHandle> file)
    : filePath_(std::move(filePath)),
      connection_(std::move(connection)),
      fileLength_(fileLength),
      file_(std::move(file)) {}

HTTPFileResponse::~HTTPFileResponse() = default;

void HTTPFileResponse::abort() {
    // Several failure paths call abort, and this guard means the connection hears of it at most
    // once.
    if (aborted_) return;
    aborted_ = true;
    file_.reset();
    if (auto connection = connection_.lock()) connection->responseDidAbort(this);
}

bool HTTPFileResponse::openFile() {
    if (file_) return true;
    if (aborted_) return false;
    // Non-blocking so that a special file can never stall the server's thread.
    const int fd = ::open(filePath_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        HVLog("HTTPFileResponse[{}]: Unable to open file. filePath: {}", fmt::ptr(this), filePath_);
        abort();
        return false;
    }
    file_ = std::make_shared<FileHandle>(fd);
    return true;
}

void HTTPFileResponse::setOffset(std::uint64_t offset) {
    if (!openFile()) return;
    // The offset is recorded even when the seek below then fails and aborts.
    fileOffset_ = offset;
    if (::lseek(file_->fd(), static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(-1)) {
        HVLog("HTTPFileResponse[{}]: lseek failed - errno({}) filePath({})", fmt::ptr(this), errno, filePath_);
        abort();
    }
}

std::optional<std::string> HTTPFileResponse::readDataOfLength(std::size_t length) {
    if (!openFile()) return std::nullopt;
    // Clamped to what is left: with length 100, offset 90 and a request of 4096, toRead is 10. An
    // offset at or past the end gives an empty string.
    const std::uint64_t left = fileLength_ > fileOffset_ ? fileLength_ - fileOffset_ : 0;
    const std::size_t toRead = static_cast<std::size_t>(std::min<std::uint64_t>(length, left));
    try {
        // The buffer only grows and is reused across calls.
        if (buffer_.size() < toRead) buffer_.resize(toRead);
    } catch (const std::bad_alloc&) {
        HVLog("HTTPFileResponse[{}]: Unable to allocate buffer", fmt::ptr(this));
        abort();
        return std::nullopt;
    }
    if (toRead == 0) return std::string();
    ssize_t result;
    do {
        result = ::pread(file_->fd(), buffer_.data(), toRead, static_cast<off_t>(fileOffset_));
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        HVLog("HTTPFileResponse: Error({}) reading file({})", errno, filePath_);
        abort();
        return std::nullopt;
    }
    // Zero bytes while some were still expected means the file got shorter, and that counts as a
    // failure.
    if (result == 0) {
        HVLog("HTTPFileResponse: Read EOF on file({})", filePath_);
        abort();
        return std::nullopt;
    }
    // A short read advances the offset only by the bytes actually read.
    fileOffset_ += static_cast<std::uint64_t>(result);
    return std::string(buffer_.data(), static_cast<std::size_t>(result));
}

std::shared_ptr<FileHandle> HTTPFileResponse::fileForNextBytes(std::size_t length) {
    if (!openFile()) return nullptr;
    // The size was just read for the first piece; later pieces look again, so a file
    // that shrank since the header went out aborts before its promised bytes are due.
    // (Should it shrink in between, the send ends early and the connection closes.)
    if (fileOffset_ == 0) {
        fileOffset_ += length;
        return file_;
    }
    struct stat st {};
    if (::fstat(file_->fd(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    // With offset 90 and length 10, a file now 95 bytes long aborts here.
    if (static_cast<std::uint64_t>(st.st_size) < fileOffset_ + length) {
        HVLog("HTTPFileResponse: Read EOF on file({})", filePath_);
        abort();
        return nullptr;
    }
    fileOffset_ += length;
    return file_;
}

}  // namespace hv

#pragma once
#include "core/HVError.h"
#include "media/ByteSource.h"

#include <memory>
#include <string>

namespace hv {

/// A file opened read-only; reads with pread, so one source may serve several threads.
class FileByteSource : public ByteSource {
public:
    /// Opens a regular file; none (and `error` filled) when it cannot be opened.
    static std::unique_ptr<FileByteSource> open(const std::string& path, HVError* error = nullptr);
    ~FileByteSource() override;
    FileByteSource(const FileByteSource&) = delete;
    FileByteSource& operator=(const FileByteSource&) = delete;

    std::uint64_t size() const override { return size_; }
    bool readAt(std::uint64_t offset, void* buffer, std::size_t length) const override;

private:
    FileByteSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    int fd_;
    std::uint64_t size_;
};

}  // namespace hv

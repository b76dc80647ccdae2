#pragma once
// An open file descriptor, closed when the last owner lets go. Sockets hold one
// while they send from the file, so a released response cannot leave them
// writing from a descriptor number that was closed and reused.
#include <unistd.h>
#include <memory>

namespace hv {

class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace hv

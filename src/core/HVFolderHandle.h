#pragma once
// File operations relative to an open folder. A path is looked up once, one
// component at a time; what is opened, created or renamed below it afterwards
// stays in that folder even when someone swaps a folder on the way for a
// symbolic link meanwhile. Errors are errno values.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv {

/// An owned file descriptor, closed when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

/// An open folder. Links are followed only where the caller says so.
class HVFolderHandle {
public:
    HVFolderHandle() = default;

    /// The folder at path. The folders above its last component are followed
    /// (they are the user's choice); with noFollow the last component itself must
    /// be a real folder, not a symbolic link. With create a missing last
    /// component is made (mode 0777 less the umask).
    static std::optional<HVFolderHandle> open(const std::string& path, bool noFollow, bool create, int* error);

    /// The folder at relative ("a/b", or "" for this one) below this one, one
    /// component at a time. With noFollow a symbolic link on the way fails with
    /// ELOOP and *linkAt (when given) names it, relative to this folder. With
    /// create missing folders are made.
    std::optional<HVFolderHandle> openFolder(std::string_view relative, bool noFollow, bool create, int* error,
                                             std::string* linkAt = nullptr) const;

    /// The entry name in this folder, the link itself when it is one.
    std::optional<struct stat> statEntry(const std::string& name, int* error) const;

    /// A regular file in this folder opened for reading; with noFollow a link
    /// fails with ELOOP. A FIFO or device in the way never blocks the open.
    UniqueFd openForReading(const std::string& name, bool noFollow, int* error) const;

    /// A new hidden file beside name (".<name>.copy.XXXXXX") for writing, mode
    /// 0666 less the umask; its name in *tempName.
    UniqueFd createTemporary(const std::string& name, std::string* tempName, int* error) const;

    /// Renames from to to, both in this folder; to is replaced when it exists.
    bool rename(const std::string& from, const std::string& to, int* error) const;
    void remove(const std::string& name) const;

    /// The names this folder lists, as its file system spells them.
    std::vector<std::string> names() const;

    /// Flushes the folder's entries to the disk. File systems that cannot flush
    /// a folder count as flushed.
    bool flush(int* error) const;
    /// Flushes everything written to this folder's file system.
    bool flushFileSystem(int* error) const;
    std::optional<struct statvfs> fileSystemInfo() const;

    int fd() const { return fd_.get(); }
    /// The path it was opened by, for messages only.
    const std::string& path() const { return path_; }

private:
    HVFolderHandle(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    UniqueFd fd_;
    std::string path_;
};

/// Flushes an open file's data and size; false (errno in *error) when the disk refused.
bool flushFile(int fd, int* error);

}  // namespace hv

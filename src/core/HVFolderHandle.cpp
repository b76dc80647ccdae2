/*
 * Implements folder handles whose operations go through an open descriptor and the *at system
 * calls, so names resolve inside that folder rather than along a path. open looks up the parent by
 * path with links followed and passes only the last component to openComponent. openFolder walks a
 * relative path one component at a time, starting from a duplicate so the handle's own descriptor
 * stays open. Failures come back as errno values through an optional int*, and descriptors are
 * handed out as UniqueFd so they close on every return path.
 */
#include "core/HVFolderHandle.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace hv {

// Closes the held descriptor before taking the new one; the default argument of -1 just closes it.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

void setError(int* error, int value) {
    if (error) *error = value;
}

// O_DIRECTORY makes a non-folder fail, and with noFollow O_NOFOLLOW makes a link as the last name
// fail instead of being followed.
int openFolderAt(int at, const std::string& name, bool noFollow) {
    int fd;
    do {
        fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// One component below at, made when missing and asked for. A link met with
// noFollow reads as ELOOP whatever open() said of it.
int openComponent(int at, const std::string& name, bool noFollow, bool create, int* error) {
    int fd = openFolderAt(at, name, noFollow);
    // Only a missing entry with create set makes a folder; EEXIST means another creator got there
    // first, and the open is simply retried.
    if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) {
            setError(error, errno);
            return -1;
        }
        fd = openFolderAt(at, name, noFollow);
    }
    if (fd < 0) {
        // errno is saved first because the fstatat below may change it.
        const int err = errno;
        struct stat st {};
        const bool link = noFollow && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        setError(error, link ? ELOOP : err);
    }
    return fd;
}

// joined("/", "a") gives "/a", joined("/x", "a") gives "/x/a", and an empty relative gives the
// base unchanged.
std::string joined(const std::string& base, std::string_view relative) {
    if (relative.empty()) return base;
    return (base == "/" ? std::string() : base) + "/" + std::string(relative);
}

}  // namespace

std::optional<HVFolderHandle> HVFolderHandle::open(const std::string& path, bool noFollow, bool create, int* error) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    if (trimmed.empty()) {
        setError(error, ENOENT);
        return std::nullopt;
    }
    const auto slash = trimmed.rfind('/');
    // "/" or a bare name opens relative to the working directory; noFollow is dropped for "/"
    // itself.
    if (trimmed == "/" || slash == std::string::npos) {
        const int fd = openComponent(AT_FDCWD, trimmed, noFollow && trimmed != "/", create, error);
        if (fd < 0) return std::nullopt;
        return HVFolderHandle(UniqueFd(fd), trimmed);
    }
    // "/data" splits into parent "/" and name "data"; "/a/b/c" splits into "/a/b" and "c".
    const std::string parent = slash == 0 ? "/" : trimmed.substr(0, slash);
    const UniqueFd parentFd(openFolderAt(AT_FDCWD, parent, false));
    if (!parentFd) {
        setError(error, errno);
        return std::nullopt;
    }
    const int fd = openComponent(parentFd.get(), trimmed.substr(slash + 1), noFollow, create, error);
    if (fd < 0) return std::nullopt;
    return HVFolderHandle(UniqueFd(fd), trimmed);
}

std::optional<HVFolderHandle> HVFolderHandle::openFolder(std::string_view relative, bool noFollow, bool create,
                                                         int* error, std::string* linkAt) const {
    // The walk starts from a close-on-exec duplicate, because each reset below closes the previous
    // step and must never close the handle's own descriptor.
    UniqueFd current(::fcntl(fd(), F_DUPFD_CLOEXEC, 0));
    if (!current) {
        setError(error, errno);
        return std::nullopt;
    }
    std::size_t start = 0;
    // An empty relative skips the loop and yields a new handle on this same folder.
    while (start < relative.size()) {
        const std::size_t slash = relative.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? relative.size() : slash;
        const std::string name(relative.substr(start, end - start));
        int err = 0;
        const int next = openComponent(current.get(), name, noFollow, create, &err);
        if (next < 0) {
            setError(error, err);
            // For "a/b/c" where b is a link, *linkAt becomes "a/b".
            if (err == ELOOP && linkAt) *linkAt = std::string(relative.substr(0, end));
            return std::nullopt;
        }
        // Each step's descriptor replaces and closes the one before it.
        current.reset(next);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return HVFolderHandle(std::move(current), joined(path_, relative));
}

std::optional<struct stat> HVFolderHandle::statEntry(const std::string& name, int* error) const {
    struct stat st {};
    if (::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        setError(error, errno);
        return std::nullopt;
    }
    return st;
}

UniqueFd HVFolderHandle::openForReading(const std::string& name, bool noFollow, int* error) const {
    int raw;
    do {
        // O_NONBLOCK keeps a FIFO from blocking the open; it is cleared once the file is known to
        // be regular.
        raw = ::openat(fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0));
    } while (raw < 0 && errno == EINTR);
    UniqueFd file(raw);
    if (!file) {
        setError(error, errno);
        return file;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        setError(error, errno);
        return UniqueFd();
    }
    // Returning an empty UniqueFd closes the file that was opened.
    if (!S_ISREG(st.st_mode)) {
        setError(error, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        return UniqueFd();
    }
    ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    return file;
}

UniqueFd HVFolderHandle::createTemporary(const std::string& name, std::string* tempName, int* error) const {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 random{std::random_device{}()};
    // sizeof counts the terminating NUL, so -2 limits picks to indices 0 to 61, the 62 letters and
    // digits.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
    // O_EXCL refuses any name that already exists, a link included, so up to 100 random names are
    // tried.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = "." + name + ".copy.";
        for (int i = 0; i < 6; ++i) candidate.push_back(kLetters[pick(random)]);
        int raw;
        do {
            raw = ::openat(fd(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        } while (raw < 0 && errno == EINTR);
        if (raw >= 0) {
            *tempName = candidate;
            return UniqueFd(raw);
        }
        // Only a name clash tries again; any other error ends at once.
        if (errno != EEXIST) {
            setError(error, errno);
            return UniqueFd();
        }
    }
    // All 100 names clashed.
    setError(error, EEXIST);
    return UniqueFd();
}

bool HVFolderHandle::rename(const std::string& from, const std::string& to, int* error) const {
    // The same descriptor on both sides keeps both names inside this folder.
    if (::renameat(fd(), from.c_str(), fd(), to.c_str()) != 0) {
        setError(error, errno);
        return false;
    }
    return true;
}

// Failures are ignored; with no flags unlinkat removes files, not folders.
void HVFolderHandle::remove(const std::string& name) const { ::unlinkat(fd(), name.c_str(), 0); }

std::vector<std::string> HVFolderHandle::names() const {
    std::vector<std::string> out;
    // fdopendir takes ownership of the descriptor it gets and closedir closes it, so a separate
    // descriptor on "." is opened to leave the handle's own one open.
    const int copy = ::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return out;
    DIR* dir = ::fdopendir(copy);
    // When fdopendir fails, the copy is still owned here and must be closed.
    if (!dir) {
        ::close(copy);
        return out;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") out.emplace_back(name);
    }
    ::closedir(dir);
    return out;
}

bool flushFile(int fd, int* error) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) setError(error, errno);
    return rc == 0;
}

bool HVFolderHandle::flush(int* error) const {
    int err = 0;
    if (flushFile(fd(), &err)) return true;
    // Some file systems (and FUSE ones without the call) cannot flush a folder.
    if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF) return true;
    setError(error, err);
    return false;
}

bool HVFolderHandle::flushFileSystem(int* error) const {
    // Unlike the fsync calls, syncfs is not retried on EINTR.
    if (::syncfs(fd()) != 0) {
        setError(error, errno);
        return false;
    }
    return true;
}

std::optional<struct statvfs> HVFolderHandle::fileSystemInfo() const {
    struct statvfs info {};
    // A failure gives no errno back, only an empty result.
    if (::fstatvfs(fd(), &info) != 0) return std::nullopt;
    return info;
}

}  // namespace hv

/*
 * Reads whole regular files and writes files atomically through a hidden temporary file beside the
 * target. writeFileAtomically wraps its data as a single piece for writeFileAtomicallyInPieces.
 * That function creates the temporary with mkstemp, locks it, sets its mode and lets the producer
 * write through a sink. It then fsyncs, closes and renames the temporary over the target, and
 * finally flushes the folder. Any failure on the way removes the temporary and reports an errno
 * through the optional HVError, while readWholeFile sizes its buffer from fstat.
 */
#include "core/HVFileIO.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace hv {
namespace {
// Fills *error only when a pointer was given and always returns false, so a failing path ends in
// one return.
bool fail(HVError* error, int err, const std::string& context) {
    if (error) *error = posixError(err, context);
    return false;
}
}  // namespace

mode_t newFileMode() {
    // The kernel reports the umask here without changing it (setting it to read it
    // would race with other threads creating files meanwhile).
    const mode_t mask = [] {
        // Scans the status lines until one parses as "Umask: <octal>"; the "e" mode keeps the
        // stream from leaking into exec'd children.
        if (FILE* status = std::fopen("/proc/self/status", "re")) {
            char line[256];
            unsigned value = 0;
            bool found = false;
            while (!found && std::fgets(line, sizeof line, status)) found = std::sscanf(line, "Umask: %o", &value) == 1;
            std::fclose(status);
            if (found) return static_cast<mode_t>(value);
        }
        // Fallback when /proc cannot be read: umask can only be read by setting it, so it is set
        // and put back at once.
        const mode_t old = ::umask(022);
        ::umask(old);
        return old;
    }();
    // With a umask of 022 this gives 0666 & ~022 = 0644.
    return 0666 & ~mask;
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // A short write advances data and loops for the rest; EINTR retries, while zero or any
        // other failure returns false.
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void syncFolderOf(const std::string& path) {
    const std::filesystem::path target(path);
    // A bare file name has no parent part, so its folder is the current one; failing to open or
    // sync the folder is ignored.
    const std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

bool writeFileAtomically(const std::string& path, std::string_view data, HVError* error, int mode) {
    return writeFileAtomicallyInPieces(
        path, [data](const FileWriteSink& sink) { return sink(data); }, error, mode);
}

bool writeFileAtomicallyInPieces(const std::string& path, const std::function<bool(const FileWriteSink&)>& produce,
                                 HVError* error, int mode) {
    const std::filesystem::path target(path);
    // The temporary sits in the target's own folder so the final rename stays on one file system;
    // /a/b.plist uses /a/.b.plist.XXXXXX.
    std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return fail(error, errno, path);
    // Marks the file as in use: the clean-up of leftovers at start skips locked ones.
    ::flock(fd, LOCK_EX);
    // A negative mode means 0666 less the umask, read at each call.
    const mode_t finalMode = mode < 0 ? (newFileMode()) : static_cast<mode_t>(mode);
    bool ok = ::fchmod(fd, finalMode) == 0;
    // err holds the first failure; every later step runs only while ok, so that errno is never
    // overwritten.
    int err = ok ? 0 : errno;
    // The sink captures fd and err by reference, so it is only usable during the produce call
    // below.
    const FileWriteSink sink = [&](std::string_view piece) {
        size_t written = 0;
        while (written < piece.size()) {
            const ssize_t n = ::write(fd, piece.data() + written, piece.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                err = errno;
                return false;
            }
            written += static_cast<size_t>(n);
        }
        return true;
    };
    // produce is not called at all when fchmod already failed.
    if (ok && !produce(sink)) {
        ok = false;
        // A producer that gave up without a failed write still leaves no file.
        if (err == 0) err = ECANCELED;
    }
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        err = errno;
    }
    // The descriptor is closed on every path; a close failure counts only when nothing failed
    // before it.
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(tmpl.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    // On failure the temporary is unlinked and the target keeps its old contents.
    if (!ok) {
        ::unlink(tmpl.c_str());
        return fail(error, err, path);
    }
    // Make the rename itself durable.
    syncFolderOf(path);
    return true;
}

std::optional<std::string> readWholeFile(const std::string& path, std::uint64_t maxBytes, HVError* error) {
    // Non-blocking open: a FIFO in the way must not hang the reader; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        fail(error, errno, path);
        return std::nullopt;
    }
    struct stat st {};
    // Only regular files are read; a folder is reported as EISDIR.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno ? errno : EINVAL;
        ::close(fd);
        fail(error, S_ISDIR(st.st_mode) ? EISDIR : err, path);
        return std::nullopt;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The size limit is checked against fstat's size, before any memory is allocated.
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        fail(error, EFBIG, path);
        return std::nullopt;
    }
    std::string data;
    data.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    // Reads until the stat size is filled or end of file; the final resize leaves only the bytes
    // actually read, so a file that shrank comes back shorter.
    while (got < data.size()) {
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    data.resize(got);
    return data;
}

}  // namespace hv

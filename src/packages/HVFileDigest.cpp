/*
 * Reads a file once in chunks of kChunkSize and feeds every chunk to one digest context per
 * requested type, so several digests cost a single pass. The wrappers narrow this to one SHA-256,
 * and then to its text, falling back to the empty-input digest when reading fails. Errors go to an
 * optional HVError built from the errno of the failing step.
 */
#include "packages/HVFileDigest.h"

#include "packages/HVDigestContext.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace hv {
namespace {
// Closes the descriptor on every return path once the open has succeeded.
struct FileCloser {
    int fd;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

// Stores the error only when the caller gave a place for it, and returns nullopt so that each
// failing path can return its result directly.
std::optional<std::vector<HashValue>> fail(HVError* error, int err, const std::string& path) {
    if (error) *error = posixError(err, path);
    return std::nullopt;
}
}  // namespace

std::optional<std::vector<HashValue>> HVFileDigest::digestsOfFile(const std::string& path,
                                                                  std::span<const std::int32_t> types, HVError* error,
                                                                  const std::atomic<bool>* cancel,
                                                                  const ChunkRead& onChunk) {
    // Non-blocking open: a FIFO named in a package must not stall the reader.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(error, errno, path);
    FileCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(error, errno, path);
    // Directories report EISDIR; any other non-regular type, such as a FIFO or a device, reports
    // EINVAL.
    if (!S_ISREG(st.st_mode)) return fail(error, S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    std::vector<std::unique_ptr<HVDigestContext>> contexts;
    contexts.reserve(types.size());
    for (const std::int32_t type : types) contexts.push_back(std::make_unique<HVDigestContext>(type));

    // One buffer per thread, reused from file to file.
    thread_local std::unique_ptr<char[]> buffer(new char[kChunkSize]);
    // The size taken at open time is used only for progress reports, never to limit reading; the
    // loop runs until read returns zero.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t read = 0;
    while (true) {
        // A cancelled pass drops the partial digests and reports ECANCELED.
        if (cancel && cancel->load(std::memory_order_relaxed)) return fail(error, ECANCELED, path);
        const ssize_t n = ::read(fd, buffer.get(), kChunkSize);
        if (n < 0) {
            // An interrupted read is retried, not treated as a failure.
            if (errno == EINTR) continue;
            return fail(error, errno, path);
        }
        if (n == 0) break;
        for (auto& context : contexts) context->update(buffer.get(), static_cast<std::size_t>(n));
        read += static_cast<std::uint64_t>(n);
        // The reported size is never below the bytes read, so a file that grew while it was being
        // read still gives a ratio of at most one.
        if (onChunk) onChunk(read, std::max(size, read));
    }
    std::vector<HashValue> digests;
    digests.reserve(contexts.size());
    for (auto& context : contexts) digests.push_back(context->finish());
    return digests;
}

std::optional<HashValue> HVFileDigest::sha256OfFile(const std::string& path, HVError* error,
                                                    const std::atomic<bool>* cancel, const ChunkRead& onChunk) {
    static constexpr std::int32_t kTypes[] = {HashValue::kSHA256};
    auto digests = digestsOfFile(path, kTypes, error, cancel, onChunk);
    if (!digests) return std::nullopt;
    return digests->front();
}

std::string HVFileDigest::sha256TextOfFile(const std::string& path) {
    // A read failure is not reported here: it yields the same text as a file with no contents.
    if (auto digest = sha256OfFile(path)) return digest->description();
    return emptySHA256Text();
}

const std::string& HVFileDigest::emptySHA256Text() {
    // Computed on first use, then shared by every caller.
    static const std::string text = HashValue::sha256HashWithData({}).description();
    return text;
}

}  // namespace hv

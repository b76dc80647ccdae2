#include "net/client/HTTPBodyFile.h"

#include "core/HVText.h"
#include "net/client/HTTPClientErrors.h"
#include "net/client/HTTPRequest.h"

// The running digest of a resumable file is kept on disk between runs: that takes
// the context's plain state, which only the low-level interface gives.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace hv {
namespace {

// Where a fresh body waits until it is complete: a hidden file beside the
// destination, so that the final step is one rename on the same file system.
int openTemporaryBeside(const std::string& destination, std::string& path) {
    const auto slash = destination.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : destination.substr(0, slash);
    std::string name = slash == std::string::npos ? destination : destination.substr(slash + 1);
    if (name.size() > 200) name.resize(200);
    std::string pattern = folder + "/." + name + ".download.XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) path = pattern;
    return fd;
}

// A fresh body that is not compressed waits in a file without a name in the
// destination's folder, where one is to be had: it takes its name with one link when
// complete, and a transfer that fails or a process that dies leaves nothing behind.
// -1 where the file system (or a missing /proc) does not allow it.
int openUnnamedBeside(const std::string& destination) {
    static const bool procFds = ::access("/proc/self/fd", X_OK) == 0;
    if (!procFds) return -1;
    const auto slash = destination.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : destination.substr(0, slash);
    return ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
}

// Gives the unnamed file at fd the name destination; a file already there is replaced
// at once, as a rename replaces it (the file is linked under a hidden name first).
bool linkUnnamed(int fd, const std::string& destination) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, destination.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST) return false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string hidden;
        const int taken = openTemporaryBeside(destination, hidden);
        if (taken < 0) return false;
        // The name was free a moment ago: it is given up for the link to take.
        ::close(taken);
        ::unlink(hidden.c_str());
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, hidden.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        if (::rename(hidden.c_str(), destination.c_str()) == 0) return true;
        const int err = errno;
        ::unlink(hidden.c_str());
        errno = err;
        return false;
    }
    errno = EEXIST;
    return false;
}

std::string hexText(const unsigned char* bytes, std::size_t length) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 15]);
    }
    return text;
}

// The digest of what context took, as lower-case hex (empty if the library failed).
std::string finalText(SHA256_CTX* context) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    return SHA256_Final(digest, context) == 1 ? hexText(digest, sizeof digest) : std::string();
}

bool fromHexText(std::string_view text, unsigned char* bytes, std::size_t length) {
    if (text.size() != length * 2) return false;
    for (std::size_t i = 0; i < length; ++i) {
        int value = 0;
        if (std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, value, 16).ec != std::errc()) return false;
        bytes[i] = static_cast<unsigned char>(value);
    }
    return true;
}

// Only a strong validator may go into "If-Range".
bool isStrongETag(const std::string& etag) {
    return etag.size() >= 2 && etag.front() == '"' && etag.back() == '"' &&
           etag.find_first_of("\r\n") == std::string::npos;
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Inflates a gzip (or zlib) body from one file into another, chunk by chunk.
std::optional<HVError> inflateFile(int in, int out, std::uint64_t limit, SHA256_CTX* digest) {
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 32) != Z_OK) return inflateError(Z_MEM_ERROR);
    std::vector<unsigned char> input(262144), output(262144);
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        const ssize_t n = ::read(in, input.data(), input.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            status = n < 0 ? Z_ERRNO : Z_BUF_ERROR;  // the body ended before the stream did
            break;
        }
        stream.next_in = input.data();
        stream.avail_in = static_cast<uInt>(n);
        while (stream.avail_in > 0 && status != Z_STREAM_END) {
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(output.size());
            status = inflate(&stream, Z_NO_FLUSH);
            if (status != Z_OK && status != Z_STREAM_END) break;
            const std::size_t produced = output.size() - stream.avail_out;
            if (limit > 0 && stream.total_out > limit) {
                inflateEnd(&stream);
                return tooLargeError(limit);
            }
            if (!writeAll(out, reinterpret_cast<const char*>(output.data()), produced)) {
                inflateEnd(&stream);
                return requestError(kFileManagementError, "Failed to write the inflated body");
            }
            if (digest) SHA256_Update(digest, output.data(), produced);
        }
        if (status != Z_OK && status != Z_STREAM_END) break;
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END) return inflateError(status);
    return std::nullopt;
}

// A thread beside the network thread digests the body while the network thread
// writes it and receives more. The body is gathered, as it arrives, straight into
// one of this thread's slots, and written to the file from there while it is
// digested from the same memory, in the order handed over: one copy of each byte in
// this process, and the file is never read back to check it. The network thread
// waits only for a free slot, or for the pieces of one body when it needs that digest
// (a saved resume state). Never destroyed (it may be needed until the process ends).
class DigestPipeline {
public:
    static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
    static constexpr std::size_t kSlotBytes = 256u << 10;

    static DigestPipeline& shared() {
        static auto* pipeline = new DigestPipeline();
        return *pipeline;
    }
    /// A slot to fill, once a digest in progress frees one; kNoSlot when every slot is
    /// held by bodies still gathering theirs (they may be this thread's: waiting would
    /// never end).
    std::size_t acquire() {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return !free_.empty() || queued_ == digested_; });
        if (free_.empty()) return kNoSlot;
        const std::size_t slot = free_.back();
        free_.pop_back();
        holders_[slot] = 1;
        return slot;
    }
    char* memory(std::size_t slot) { return memory_.get() + slot * kSlotBytes; }
    /// The first size bytes of slot go into context (while the caller, still holding
    /// the slot, writes them out); the ticket of the piece.
    std::uint64_t submit(const std::shared_ptr<SHA256_CTX>& context, std::size_t slot, std::size_t size) {
        std::uint64_t ticket = 0;
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(Job{context, slot, size, nullptr});
            ++holders_[slot];
            ticket = ++queued_;
        }
        work_.notify_one();
        return ticket;
    }
    /// The caller is done with slot: free once its digest is in too.
    void release(std::size_t slot) {
        std::unique_lock lock(mutex_);
        if (dropHolder(slot)) {
            lock.unlock();
            room_.notify_all();
        }
    }
    /// The digest of context once every piece queued for it is in: the network thread
    /// goes on to the next body meanwhile.
    std::shared_future<std::string> finalDigest(std::shared_ptr<SHA256_CTX> context) {
        auto done = std::make_shared<std::promise<std::string>>();
        std::shared_future<std::string> digest = done->get_future().share();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(Job{std::move(context), kFinal, 0, std::move(done)});
            ++queued_;
        }
        work_.notify_one();
        return digest;
    }
    /// Waits until every piece up to ticket is digested.
    void waitFor(std::uint64_t ticket) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return digested_ >= ticket; });
    }

private:
    static constexpr std::size_t kSlots = 16;
    static constexpr std::size_t kFinal = static_cast<std::size_t>(-1);  // a job that ends a digest
    struct Job {
        std::shared_ptr<SHA256_CTX> context;
        std::size_t slot;
        std::size_t size;
        std::shared_ptr<std::promise<std::string>> done;  // kFinal: the digest's text
    };

    // Under mutex_: true when that was the slot's last holder and it is free again.
    bool dropHolder(std::size_t slot) {
        if (--holders_[slot] > 0) return false;
        free_.push_back(slot);
        return true;
    }

    DigestPipeline() : memory_(new char[kSlots * kSlotBytes]) {
        for (std::size_t i = 0; i < kSlots; ++i) free_.push_back(i);
        std::thread([this] { loop(); }).detach();
    }
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return !jobs_.empty(); });
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            if (job.slot == kFinal) {
                job.done->set_value(finalText(job.context.get()));
            } else {
                SHA256_Update(job.context.get(), memory(job.slot), job.size);
            }
            job.context.reset();
            lock.lock();
            if (job.slot != kFinal) dropHolder(job.slot);
            ++digested_;
            // Every waiter: one may wait for a slot, another for nothing left in flight.
            room_.notify_all();
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_, room_, done_;
    std::deque<Job> jobs_;
    std::vector<std::size_t> free_;
    std::unique_ptr<char[]> memory_;
    std::array<int, kSlots> holders_{};  // of a slot in use: its filler, and its digest while queued
    std::uint64_t queued_ = 0;           // pieces ever queued; a piece's ticket is its number
    std::uint64_t digested_ = 0;         // pieces digested, in the same order
};

// Below this a body's chunks are digested where they are written: handing them over
// would cost more.
constexpr std::size_t kParallelDigestBytes = 64u << 10;
static_assert(kParallelDigestBytes <= DigestPipeline::kSlotBytes);

}  // namespace

HTTPBodyFile::~HTTPBodyFile() { abandon(); }

std::string HTTPBodyFile::statePath(const std::string& partialPath) { return partialPath + ".state"; }

void HTTPBodyFile::removePartial(const std::string& partialPath) {
    ::unlink(partialPath.c_str());
    ::unlink(statePath(partialPath).c_str());
}

void HTTPBodyFile::begin(const std::string& destination, const std::string& partialPath, bool digest) {
    abandon();
    destination_ = destination;
    partial_ = destination.empty() ? std::string() : partialPath;
    resumable_ = !partial_.empty();
    error_.reset();
    sha256_.reset();
    digest_.reset();
    digestTicket_ = 0;  // what an earlier attempt queued keeps its own context
    if (digest && !destination.empty()) {
        digest_ = std::make_shared<SHA256_CTX>();
        SHA256_Init(digest_.get());
    }
    gzipEncoded_ = false;
    rangeFrom_ = bodyOffset_ = digestedBytes_ = checkpointBytes_ = writtenBack_ = savedDigestBytes_ = 0;
    etag_.clear();
    savedDigestState_.clear();
    stateFileUsed_ = partialAbsent_ = false;
    if (resumable_) loadState();
}

// What an earlier attempt left in the partial file: its size, validator and digest.
void HTTPBodyFile::loadState() {
    struct stat st {};
    const bool found = ::stat(partial_.c_str(), &st) == 0;
    partialAbsent_ = !found && errno == ENOENT;
    if (!found || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        // Nothing worth continuing; a state file of an earlier version of it would mislead
        // (with no partial file at all, none was kept beside it).
        if (found || errno != ENOENT) ::unlink(statePath(partial_).c_str());
        return;
    }
    rangeFrom_ = static_cast<std::uint64_t>(st.st_size);
    std::string text;
    char buffer[4096];
    if (const ssize_t n = ::getxattr(partial_.c_str(), kResumeAttribute, buffer, sizeof buffer); n > 0) {
        text.assign(buffer, static_cast<std::size_t>(n));
    } else if (const int fd = ::open(statePath(partial_).c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        // Written where the file system takes no attributes, or by an older version: kept there.
        stateFileUsed_ = true;
        const ssize_t read = ::read(fd, buffer, sizeof buffer);
        if (read > 0) text.assign(buffer, static_cast<std::size_t>(read));
        ::close(fd);
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        if (end == std::string_view::npos) break;  // a line cut short is not trusted
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        if (line.rfind("etag ", 0) == 0) {
            const std::string etag(line.substr(5));
            if (isStrongETag(etag)) etag_ = etag;
        } else if (line.rfind("sha256 ", 0) == 0) {
            const std::string_view fields = line.substr(7);
            const auto space = fields.find(' ');
            if (space == std::string_view::npos) continue;
            std::uint64_t bytes = 0;
            if (std::from_chars(fields.data(), fields.data() + space, bytes).ec != std::errc()) continue;
            savedDigestBytes_ = bytes;
            savedDigestState_ = std::string(fields.substr(space + 1));
        }
    }
}

// The validator of the partial file and the digest of what it holds, replaced at
// once (one attribute, or one rename of the state file); a kill between two of them
// costs only the bytes since the last.
void HTTPBodyFile::saveState() {
    if (!resumable_) return;
    std::string text = "etag " + etag_ + "\n";
    // At the first byte the digest is that of nothing: the validator alone is kept.
    if (digest_ && !gzipEncoded_ && digestedBytes_ > 0) {
        settleDigest();
        text += fmt::format("sha256 {} {}\n", digestedBytes_,
                            hexText(reinterpret_cast<const unsigned char*>(digest_.get()), sizeof(SHA256_CTX)));
    }
    checkpointBytes_ = digestedBytes_;
    if (fd_ >= 0 && !stateFileUsed_) {
        if (::fsetxattr(fd_, kResumeAttribute, text.data(), text.size(), 0) == 0) return;
        // Refused (a file system without user attributes): beside the file from now on,
        // and no older state left on it.
        ::fremovexattr(fd_, kResumeAttribute);
    }
    stateFileUsed_ = true;
    const std::string path = statePath(partial_);
    const std::string temporary = path + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const bool written = writeAll(fd, text.data(), text.size());
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

std::optional<HVError> HTTPBodyFile::acceptResponse(int code, const std::string& statusLine,
                                                    const std::string& contentRange, const std::string& etag) {
    if (code >= 500) {
        // A server or proxy in trouble (a squid that lost its upstream): its error page
        // is no version of the file, and what the partial file holds stays for the next try.
        return requestError(kConnectionFailureErrorType, "A connection failure occurred",
                            "the server answered " + statusLine);
    }
    std::optional<HVError> failure;
    // A 206 from the byte asked for is appended; anything else replaces the partial file.
    bodyOffset_ = 0;
    if (code == 206 && rangeFrom_ > 0) {
        const std::string range = HVText::asciiLowercased(contentRange);
        unsigned long long first = 0;
        const auto digits = range.find_first_of("0123456789");
        if (range.rfind("bytes", 0) == 0 && digits != std::string::npos &&
            std::from_chars(range.data() + digits, range.data() + range.size(), first).ec == std::errc() &&
            first == rangeFrom_) {
            bodyOffset_ = rangeFrom_;
        } else {
            failure =
                requestError(kConnectionFailureErrorType, "A connection failure occurred",
                             fmt::format("the server sent the range '{}' for bytes from {}", contentRange, rangeFrom_));
            // What it holds would be continued from the wrong place again next time.
            removePartial(partial_);
        }
    }
    etag_ = (code == 200 || code == 206) && isStrongETag(etag) ? etag : std::string();
    return failure;
}

// Where the body goes: a fresh hidden file beside the destination, or the
// resumable partial file (continued after what it holds, or emptied).
std::optional<HVError> HTTPBodyFile::open(bool gzipEncoded, std::size_t chunkSize) {
    gzipEncoded_ = gzipEncoded;
    chunkSize_ = std::max<std::size_t>(chunkSize, 1);
    if (!resumable_) {
        fd_ = gzipEncoded_ ? -1 : openUnnamedBeside(destination_);
        unnamed_ = fd_ >= 0;
        if (!unnamed_) fd_ = openTemporaryBeside(destination_, path_);
        if (fd_ < 0) {
            return requestError(kFileManagementError, fmt::format("Failed to create file at path '{}'", destination_),
                                std::strerror(errno));
        }
        if (!digestsBeside()) buffer_.reserve(chunkSize_);
        return std::nullopt;
    }
    // None was there a moment ago: made new (and then known to be empty), unless one came meanwhile.
    bool created = false;
    int fd = -1;
    if (partialAbsent_) {
        fd = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        created = fd >= 0;
    }
    if (fd < 0) fd = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return requestError(kFileManagementError, fmt::format("Failed to create file at path '{}'", partial_),
                            std::strerror(errno));
    }
    fd_ = fd;
    path_ = partial_;
    if (bodyOffset_ > 0 && !digestKeptPart()) {
        return requestError(kFileManagementError, fmt::format("Failed to read file at path '{}'", partial_),
                            std::strerror(errno));
    }
    // A file that already has the length wanted (a new one has none) is not truncated:
    // truncating would also have ext4 start writing the file out when it is closed.
    struct stat held {};
    const bool sized = (created && bodyOffset_ == 0) ||
                       (::fstat(fd, &held) == 0 && static_cast<std::uint64_t>(held.st_size) == bodyOffset_);
    if ((!sized && ::ftruncate(fd, static_cast<off_t>(bodyOffset_)) != 0) ||
        (bodyOffset_ > 0 && ::lseek(fd, static_cast<off_t>(bodyOffset_), SEEK_SET) < 0)) {
        return requestError(kFileManagementError, fmt::format("Failed to write file at path '{}'", partial_),
                            std::strerror(errno));
    }
    digestedBytes_ = writtenBack_ = bodyOffset_;
    // The validator is on the file before its first byte, so a resume after a kill has it.
    saveState();
    if (!digestsBeside()) buffer_.reserve(chunkSize_);
    return std::nullopt;
}

// The part of the partial file kept by a 206 is digested once, from where the
// saved digest left off.
bool HTTPBodyFile::digestKeptPart() {
    SHA256_CTX* context = digest_.get();
    if (!context) return true;
    std::uint64_t from = 0;
    SHA256_CTX saved{};
    if (!savedDigestState_.empty() && savedDigestBytes_ <= bodyOffset_ &&
        fromHexText(savedDigestState_, reinterpret_cast<unsigned char*>(&saved), sizeof saved)) {
        *context = saved;
        from = savedDigestBytes_;
    } else {
        SHA256_Init(context);
    }
    const int in = ::open(partial_.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    std::vector<char> buffer(1 << 20);
    bool ok = true;
    while (from < bodyOffset_) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), bodyOffset_ - from));
        const ssize_t n = ::pread(in, buffer.data(), want, static_cast<off_t>(from));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        SHA256_Update(context, buffer.data(), static_cast<std::size_t>(n));
        from += static_cast<std::uint64_t>(n);
    }
    ::close(in);
    return ok;
}

std::optional<HVError> HTTPBodyFile::write(const char* data, std::size_t size) {
    if (fd_ < 0) return requestError(kFileManagementError, "Failed to write file at path '" + destination_ + "'");
    while (size > 0 && gatherInSlot()) {
        const std::size_t piece = std::min(size, slotCapacity() - slotFill_);
        std::memcpy(DigestPipeline::shared().memory(slot_) + slotFill_, data, piece);
        slotFill_ += piece;
        data += piece;
        size -= piece;
        if (slotFill_ == slotCapacity() && !flush()) return error_;
    }
    if (size == 0) return std::nullopt;
    if (buffer_.empty() && size >= chunkSize_) {
        // A read as large as a chunk goes out as it came, without a copy.
        if (!writeOut(data, size)) return error_;
        return std::nullopt;
    }
    buffer_.append(data, size);
    if (buffer_.size() >= chunkSize_ && !flush()) return error_;
    return std::nullopt;
}

std::size_t HTTPBodyFile::slotCapacity() const { return std::min(chunkSize_, DigestPipeline::kSlotBytes); }

// Its chunks are gathered in the slots of the thread beside (the chunk buffer stays
// unused unless no slot is to be had).
bool HTTPBodyFile::digestsBeside() const { return digest_ && !gzipEncoded_ && chunkSize_ >= kParallelDigestBytes; }

// A body digested on the thread beside is gathered in one of its slots; false when
// this body is digested here, or (for now) no slot is to be had.
bool HTTPBodyFile::gatherInSlot() {
    if (slot_ != DigestPipeline::kNoSlot) return true;
    if (!digestsBeside() || !buffer_.empty()) return false;
    slot_ = DigestPipeline::shared().acquire();
    slotFill_ = 0;
    return slot_ != DigestPipeline::kNoSlot;
}

bool HTTPBodyFile::flush() {
    if (slot_ != DigestPipeline::kNoSlot) {
        const std::size_t slot = std::exchange(slot_, DigestPipeline::kNoSlot);
        const std::size_t size = std::exchange(slotFill_, 0);
        if (size == 0) {
            DigestPipeline::shared().release(slot);
            return true;
        }
        return writeOut(DigestPipeline::shared().memory(slot), size, slot);
    }
    if (buffer_.empty()) return true;
    const bool ok = writeOut(buffer_.data(), buffer_.size());
    buffer_.clear();
    return ok;
}

void HTTPBodyFile::settleDigest() {
    if (digestTicket_ == 0) return;
    DigestPipeline::shared().waitFor(digestTicket_);
    digestTicket_ = 0;
}

bool HTTPBodyFile::writeOut(const char* data, std::size_t size, std::size_t slot) {
    // Digested while still in memory (the file is never read back to check it): from
    // a slot on the thread beside, otherwise here, after what that thread still holds
    // of this body.
    const bool digestHere = digest_ && !gzipEncoded_ && slot == DigestPipeline::kNoSlot;
    if (digestHere) {
        settleDigest();
        SHA256_Update(digest_.get(), data, size);
    }
    // A slot's bytes are digested while they are written: the digest of a body's last
    // piece is then ready about when its write is.
    if (slot != DigestPipeline::kNoSlot) digestTicket_ = DigestPipeline::shared().submit(digest_, slot, size);
    const bool written = writeAll(fd_, data, size);
    const int err = errno;
    if (slot != DigestPipeline::kNoSlot) DigestPipeline::shared().release(slot);
    if (!written) {
        error_ = requestError(kFileManagementError,
                              fmt::format("Failed to write file at path '{}'", unnamed_ ? destination_ : path_),
                              std::strerror(err));
        return false;
    }
    digestedBytes_ += size;
    if (resumable_) {
        // Its pages go to the disk while the rest arrives, so the flush before the
        // rename finds little left to write.
        if (digestedBytes_ - writtenBack_ >= kWriteBehindBytes) {
            ::sync_file_range(fd_, static_cast<off_t>(writtenBack_), static_cast<off_t>(digestedBytes_ - writtenBack_),
                              SYNC_FILE_RANGE_WRITE);
            writtenBack_ = digestedBytes_;
        }
        if (digestedBytes_ - checkpointBytes_ >= kResumeCheckpointBytes) saveState();
    }
    return true;
}

void HTTPBodyFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // A finished body may wait a while for the main thread; it must not hold its chunk.
    std::string().swap(buffer_);
    if (slot_ != DigestPipeline::kNoSlot)
        DigestPipeline::shared().release(std::exchange(slot_, DigestPipeline::kNoSlot));
    slotFill_ = 0;
}

// A resumable file that stops keeps what arrived, written out and digested.
void HTTPBodyFile::abandon() {
    if (resumable_) {
        if (fd_ >= 0 && flush()) saveState();
        close();
    } else {
        close();  // a file without a name goes with its descriptor
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    path_.clear();
    unnamed_ = false;
}

std::optional<HVError> HTTPBodyFile::finish(std::uint64_t maxSize) {
    if (fd_ < 0) {
        if (auto failure = open(gzipEncoded_, chunkSize_)) return failure;
    }
    if (!flush()) return error_;
    // The state goes with the last byte: the file is judged by its digest now.
    if (resumable_ && !stateFileUsed_) ::fremovexattr(fd_, kResumeAttribute);
    if (unnamed_) return finishUnnamed();
    close();
    std::string source = path_;
    if (gzipEncoded_) {
        std::string inflatedPath;
        const int out = openTemporaryBeside(destination_, inflatedPath);
        const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        std::optional<HVError> failure;
        if (out < 0 || in < 0) {
            failure =
                requestError(kFileManagementError, fmt::format("Failed to create file at path '{}'", destination_));
        } else {
            // What lands is the inflated body: that is what the digest is of.
            if (digest_) SHA256_Init(digest_.get());
            failure = inflateFile(in, out, maxSize, digest_.get());
        }
        if (in >= 0) ::close(in);
        if (out >= 0) ::close(out);
        ::unlink(source.c_str());
        path_ = inflatedPath;
        if (failure) {
            if (!inflatedPath.empty()) ::unlink(inflatedPath.c_str());
            path_.clear();
            return failure;
        }
        source = inflatedPath;
    }
    digestFinal();
    if (source != destination_ && ::rename(source.c_str(), destination_.c_str()) != 0) {
        return requestError(kFileManagementError,
                            fmt::format("Failed to move file from '{}' to '{}'", source, destination_),
                            std::strerror(errno));
    }
    path_.clear();
    // Complete: nothing is left to resume.
    if (resumable_ && stateFileUsed_) ::unlink(statePath(partial_).c_str());
    return std::nullopt;
}

void HTTPBodyFile::digestFinal() {
    if (!digest_) return;
    if (digestTicket_ > 0) {
        // Pieces still wait for the thread beside: it ends the digest after them.
        sha256_ = DigestPipeline::shared().finalDigest(std::move(digest_));
        digestTicket_ = 0;
    } else {
        std::promise<std::string> now;
        now.set_value(finalText(digest_.get()));
        sha256_ = now.get_future().share();
    }
    digest_.reset();
}

std::optional<HVError> HTTPBodyFile::finishUnnamed() {
    digestFinal();
    const bool linked = linkUnnamed(fd_, destination_);
    const int err = errno;
    close();
    unnamed_ = false;
    if (!linked) {
        return requestError(kFileManagementError, fmt::format("Failed to move file to '{}'", destination_),
                            std::strerror(err));
    }
    return std::nullopt;
}

}  // namespace hv

#pragma once
// The file a request's body is written to, on the client's network thread: a fresh
// hidden file beside the destination, or a resumable partial file continued after
// what an earlier attempt left in it. The body is written in chunks, digested
// (SHA-256) from memory as it is written, inflated when it came gzipped, and renamed
// to the destination when complete.
//
// A resumable file keeps its resume state on itself, in the extended attribute
// "user.halvena.resume": the server's strong ETag from the first byte on, and the
// SHA-256 context of the bytes written every 16 MiB, so that a resumed file is never
// read twice. Where the file system takes no extended attributes the state goes to
// the file statePath() beside it, as it did before (an old state file is still read,
// and then kept using). While a large resumable body arrives its pages are handed to
// the disk every few MiB (sync_file_range), so the flush before its rename has little
// left to write.
#include "core/HVError.h"

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

struct SHA256state_st;  // OpenSSL's SHA-256 context

namespace hv {

class HTTPBodyFile {
public:
    /// The extended attribute of a resumable partial file that holds its resume state.
    static constexpr const char* kResumeAttribute = "user.halvena.resume";
    /// Bytes from this much apart in a resumable file are digested again at most after a kill.
    static constexpr std::uint64_t kResumeCheckpointBytes = 16u << 20;
    /// A resumable body's written pages are handed to the disk this often.
    static constexpr std::uint64_t kWriteBehindBytes = 8u << 20;

    HTTPBodyFile() = default;
    /// A file still open is closed: a resumable one keeps what it holds, a fresh one goes.
    ~HTTPBodyFile();
    HTTPBodyFile(const HTTPBodyFile&) = delete;
    HTTPBodyFile& operator=(const HTTPBodyFile&) = delete;

    /// A new attempt. destination: where the complete body goes (empty: the body is
    /// not written to a file). partialPath: the resumable partial file (empty: a fresh
    /// hidden file beside the destination); what an earlier attempt left in it is
    /// looked at now (rangeFrom(), validator()). digest: the body is digested.
    void begin(const std::string& destination, const std::string& partialPath, bool digest);
    /// The attempt ends unfinished: a resumable file keeps what arrived, written out
    /// and its state saved; a fresh file is removed.
    void abandon();

    bool resumable() const { return resumable_; }
    /// The bytes the partial file holds: the request asks for the rest (0: everything).
    std::uint64_t rangeFrom() const { return rangeFrom_; }
    /// The strong ETag the partial file's bytes came with; empty when not known.
    const std::string& validator() const { return etag_; }
    /// The head of the response to a resumable request: a 206 from rangeFrom() is
    /// appended, anything else replaces the partial file. An error when the body is
    /// of no use (a server error, or a 206 from another byte, whose partial file goes).
    std::optional<HVError> acceptResponse(int code, const std::string& statusLine, const std::string& contentRange,
                                          const std::string& etag);
    /// Where the body starts in the file: rangeFrom() for a 206 continuing it, else 0.
    std::uint64_t bodyOffset() const { return bodyOffset_; }

    bool isOpen() const { return fd_ >= 0; }
    /// Creates (or continues) the file; chunkSize: how much is gathered before a
    /// write; gzipEncoded: the body is inflated at the end, and digested then.
    std::optional<HVError> open(bool gzipEncoded, std::size_t chunkSize);
    /// More of the body, in order.
    std::optional<HVError> write(const char* data, std::size_t size);
    /// The body is complete: written out, inflated when gzipped (at most maxSize
    /// bytes, 0 for no limit), its digest taken, its resume state removed, and renamed
    /// to the destination.
    std::optional<HVError> finish(std::uint64_t maxSize);
    /// The SHA-256 of the complete body (lower-case hex), after finish() with digest on.
    /// The thread beside may still be digesting the last pieces when finish() returns:
    /// this waits for it.
    std::optional<std::string> sha256() const {
        if (!sha256_) return std::nullopt;
        return sha256_->get();
    }
    /// The same without waiting: ready once the digest is (from any thread).
    const std::optional<std::shared_future<std::string>>& sha256Later() const { return sha256_; }

    /// Where the resume state of a partial file is kept where extended attributes are not.
    static std::string statePath(const std::string& partialPath);
    /// Removes a resumable partial file and what is kept beside it.
    static void removePartial(const std::string& partialPath);

private:
    bool flush();
    bool writeOut(const char* data, std::size_t size, std::size_t slot = static_cast<std::size_t>(-1));
    bool digestsBeside() const;
    bool gatherInSlot();
    std::size_t slotCapacity() const;
    /// Waits until what was queued for the digest is in it.
    void settleDigest();
    bool digestKeptPart();
    void loadState();
    void saveState();
    void close();
    void digestFinal();
    std::optional<HVError> finishUnnamed();

    std::string destination_;
    std::string partial_;   // the resumable file; empty for a fresh one
    std::string path_;      // the file being written; empty while it has no name
    bool unnamed_ = false;  // a fresh body in a file without a name until it is complete
    int fd_ = -1;
    std::string buffer_;
    // The digest thread's slot the body is gathered in (-1: none), and how much it holds.
    std::size_t slot_ = static_cast<std::size_t>(-1);
    std::size_t slotFill_ = 0;
    std::size_t chunkSize_ = 16384;
    bool gzipEncoded_ = false;
    std::optional<HVError> error_;  // the last failure of a write, for finish()
    std::shared_ptr<::SHA256state_st> digest_;
    std::uint64_t digestTicket_ = 0;  // the last piece queued for digest_, 0 when none waits
    std::optional<std::shared_future<std::string>> sha256_;
    // Resuming: the request asked for bytes from rangeFrom_; the body lands at
    // bodyOffset_. The digest covers digestedBytes_ of the file; the state was last
    // saved at checkpointBytes_; the pages up to writtenBack_ went to the disk.
    bool resumable_ = false;
    std::uint64_t rangeFrom_ = 0;
    std::uint64_t bodyOffset_ = 0;
    std::uint64_t digestedBytes_ = 0;
    std::uint64_t checkpointBytes_ = 0;
    std::uint64_t writtenBack_ = 0;
    std::string etag_;
    std::string savedDigestState_;  // hex of the context, as read from the state
    std::uint64_t savedDigestBytes_ = 0;
    bool stateFileUsed_ = false;  // the state is in the file beside, not on the file
    bool partialAbsent_ = false;  // no partial file was there at begin()
};

}  // namespace hv

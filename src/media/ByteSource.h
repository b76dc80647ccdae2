#pragma once
// Random access to the bytes of a movie: the reader asks for small ranges on demand,
// so a file is read with pread and never loaded whole, and the fuzzer can hand in
// a memory buffer.
#include <cstddef>
#include <cstdint>

namespace hv {

/// Read-only random access to a fixed number of bytes.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    /// Total number of bytes.
    virtual std::uint64_t size() const = 0;
    /// Copies exactly `length` bytes starting at `offset` into `buffer`; false when the
    /// range does not lie inside the source or the read fails.
    virtual bool readAt(std::uint64_t offset, void* buffer, std::size_t length) const = 0;
};

}  // namespace hv

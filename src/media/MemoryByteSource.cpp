/*
 * Serves reads from a block of bytes in memory, either owned or borrowed; each read must lie
 * wholly inside it.
 */
#include "media/MemoryByteSource.h"

#include <cstring>

namespace hv {

MemoryByteSource::MemoryByteSource(std::string bytes) : owned_(std::move(bytes)) {}

MemoryByteSource MemoryByteSource::borrowing(std::string_view bytes) {
    MemoryByteSource source;
    source.view_ = bytes;
    source.borrowed_ = true;
    return source;
}

bool MemoryByteSource::readAt(std::uint64_t offset, void* buffer, std::size_t length) const {
    const std::string_view all = bytes();
    // Testing the offset first keeps size - offset from wrapping; a zero-length read at the end
    // succeeds and copies nothing.
    if (offset > all.size() || length > all.size() - offset) return false;
    if (length > 0) std::memcpy(buffer, all.data() + offset, length);
    return true;
}

}  // namespace hv

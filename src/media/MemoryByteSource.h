#pragma once
#include "media/ByteSource.h"

#include <string>
#include <string_view>

namespace hv {

/// Bytes held in memory: either owned (a string moved in) or borrowed (a view the
/// caller keeps alive, as the fuzzer does).
class MemoryByteSource : public ByteSource {
public:
    /// Owns the bytes.
    explicit MemoryByteSource(std::string bytes);
    /// Borrows the bytes; they must outlive the source.
    static MemoryByteSource borrowing(std::string_view bytes);

    std::uint64_t size() const override { return bytes().size(); }
    bool readAt(std::uint64_t offset, void* buffer, std::size_t length) const override;

private:
    MemoryByteSource() = default;
    std::string_view bytes() const { return borrowed_ ? view_ : std::string_view(owned_); }
    std::string owned_;
    std::string_view view_;
    bool borrowed_ = false;
};

}  // namespace hv

#pragma once
// An immutable message digest: a 48-byte buffer (bytes past the digest are zero)
// and the digest type. Package files carry the SHA-256 form as lower-case hex.
#include "core/Plist.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hv {

class HashValue {
public:
    static constexpr std::int32_t kMD5 = 0;
    static constexpr std::int32_t kSHA256 = 1;
    static constexpr std::size_t kBufferSize = 48;
    using Buffer = std::array<std::uint8_t, kBufferSize>;

    /// Copies up to 48 bytes of buffer; the rest of the value is zero.
    HashValue(std::span<const std::uint8_t> buffer, std::int32_t type);

    static HashValue sha256HashWithData(std::string_view data);
    static HashValue md5HashWithData(std::string_view data);

    /// Digest bytes of a type: 16 for MD5, 32 for SHA-256, 0 for any other type.
    static std::size_t significantLength(std::int32_t type);

    /// Two lower-case hex digits per significant byte; empty for an unknown type.
    std::string description() const;

    /// Same type and all 48 buffer bytes equal.
    bool operator==(const HashValue& other) const = default;

    /// The archived form: {"value": the 48-byte buffer as data, "type": integer}.
    Plist encodeWithCoder() const;
    /// Reads the archived form; nullopt when "value" is not data or "type" not an integer.
    static std::optional<HashValue> initWithCoder(const Plist& archive);

    const Buffer& value() const { return value_; }
    std::int32_t type() const { return type_; }

private:
    Buffer value_{};
    std::int32_t type_ = kSHA256;
};

}  // namespace hv

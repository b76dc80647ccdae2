/*
 * Holds a fixed-size digest buffer with its type. The digest helpers compute hashes through
 * HVDigestContext, and the coder methods turn the value to and from a Plist dictionary.
 */
#include "packages/HashValue.h"

#include "packages/HVDigestContext.h"

#include <algorithm>

namespace hv {

HashValue::HashValue(std::span<const std::uint8_t> buffer, std::int32_t type) : type_(type) {
    // Input longer than 48 bytes is truncated. Shorter input leaves the zero-initialised tail
    // unchanged.
    std::copy_n(buffer.begin(), std::min(buffer.size(), kBufferSize), value_.begin());
}

HashValue HashValue::sha256HashWithData(std::string_view data) {
    HVDigestContext context(kSHA256);
    context.update(data.data(), data.size());
    return context.finish();
}

HashValue HashValue::md5HashWithData(std::string_view data) {
    HVDigestContext context(kMD5);
    context.update(data.data(), data.size());
    return context.finish();
}

std::size_t HashValue::significantLength(std::int32_t type) {
    switch (type) {
        case kMD5:
            return 16;
        case kSHA256:
            return 32;
        default:
            return 0;
    }
}

std::string HashValue::description() const {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t n = significantLength(type_);
    std::string text;
    text.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        // The high nibble comes before the low one, so the byte 0xA5 becomes "a5".
        text.push_back(kHex[value_[i] >> 4]);
        text.push_back(kHex[value_[i] & 0x0f]);
    }
    return text;
}

Plist HashValue::encodeWithCoder() const {
    Plist::Bytes bytes;
    // All 48 bytes are archived, padding included, whatever the type.
    bytes.bytes.assign(value_.begin(), value_.end());
    return Plist::dict({{"value", Plist(std::move(bytes))}, {"type", Plist(static_cast<std::int64_t>(type_))}});
}

std::optional<HashValue> HashValue::initWithCoder(const Plist& archive) {
    const Plist* value = archive.get("value");
    const Plist* type = archive.get("type");
    if (!value || !value->isData() || !type || !type->isInteger()) return std::nullopt;
    const std::int64_t t = type->integerValue();
    // Types that do not fit in int32 are rejected. Archived data longer than 48 bytes is truncated
    // by the constructor.
    if (t < INT32_MIN || t > INT32_MAX) return std::nullopt;
    return HashValue(value->dataPtr()->bytes, static_cast<std::int32_t>(t));
}

}  // namespace hv

/*
 * Implements HVMediaModule's entity-checked construction, its medias relationship by key through
 * the base class, and sortIndexForTitle, which decodes the first UTF-8 character of a title by
 * hand and reduces it to one signed byte.
 */
#include "store/HVMediaModule.h"

#include "store/HVMedia.h"
#include "store/ManagedObjectContext.h"

#include <cstdint>

namespace hv {

HVMediaModule HVMediaModule::cast(const ManagedObject& object) {
    return object.isKindOfEntity(kEntityName) ? HVMediaModule(object) : HVMediaModule();
}

HVMediaModule HVMediaModule::insertNewObject(ManagedObjectContext& context) {
    return cast(context.insertNewObjectForEntityForName(kEntityName));
}

int HVMediaModule::sortIndexForTitle(const std::string& title) {
    if (title.empty()) return 0;
    const auto* s = reinterpret_cast<const unsigned char*>(title.data());
    std::uint32_t code = s[0];
    std::size_t length = 1;
    // The lead byte fixes the sequence length and its payload bits: 0xC3, the first byte of
    // "Écrits", gives length 2 and payload 3.
    if (s[0] >= 0xF0 && s[0] < 0xF8) {
        code = s[0] & 0x07, length = 4;
    } else if (s[0] >= 0xE0) {
        code = s[0] & 0x0F, length = 3;
    } else if (s[0] >= 0xC0) {
        code = s[0] & 0x1F, length = 2;
    }
    if (length > 1) {
        bool valid = title.size() >= length;
        // Each continuation byte must match 10xxxxxx and its low six bits are appended, so 0xC3
        // 0x89 becomes (3 << 6) | 9 = 0xC9.
        for (std::size_t i = 1; valid && i < length; ++i) {
            valid = (s[i] & 0xC0) == 0x80;
            code = (code << 6) | (s[i] & 0x3F);
        }
        if (!valid) code = s[0];  // not UTF-8: take the byte as it is
    }
    // Outside the basic plane the first UTF-16 unit is the high surrogate.
    const std::uint32_t unit = code > 0xFFFF ? 0xD800 + ((code - 0x10000) >> 10) : code;
    // Only the low byte is kept and read as signed: 0xC9 becomes -55 and 0xD83D becomes 61.
    return static_cast<std::int8_t>(static_cast<std::uint8_t>(unit & 0xFF));
}

std::vector<HVMedia> HVMediaModule::medias() const {
    std::vector<HVMedia> out;
    for (const auto& object : relatedObjects("medias")) out.push_back(HVMedia::cast(object));
    return out;
}

bool HVMediaModule::addMediasObject(const HVMedia& media) { return addRelatedObject("medias", media); }
bool HVMediaModule::removeMediasObject(const HVMedia& media) { return removeRelatedObject("medias", media); }

}  // namespace hv

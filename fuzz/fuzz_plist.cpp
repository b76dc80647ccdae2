// Property lists arrive from peers and drives; reading one must never crash or
// hang, and whatever was read is written and read again.
#include "core/Plist.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto value = hv::Plist::fromBytes(std::string_view(reinterpret_cast<const char*>(data), size));
    if (value) (void)hv::Plist::fromBytes(value->toXML());
    return 0;
}

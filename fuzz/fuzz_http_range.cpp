// The "Range" header is read from untrusted requests: any value must give either
// nothing or sorted, disjoint ranges inside the entity.
#include "net/server/HTTPConnection.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // The first byte picks the entity length: small ones, and huge ones near overflow.
    const std::uint64_t lengths[] = {0, 1, 2, 10, 1000, 524288, 1ull << 40, UINT64_MAX - 1, UINT64_MAX};
    const std::uint64_t length = lengths[data[0] % (sizeof lengths / sizeof lengths[0])];
    const std::string_view header(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto ranges = hv::HTTPConnection::parseRangeRequest(header, length);
    if (!ranges) return 0;
    if (ranges->empty()) std::abort();
    for (std::size_t i = 0; i < ranges->size(); ++i) {
        const auto& r = (*ranges)[i];
        if (r.first > r.last || r.last >= length) std::abort();
        if (i > 0 && (*ranges)[i - 1].last >= r.first) std::abort();
    }
    return 0;
}

// The library pages scan package files (from peers and drives) themselves when they are
// laid out plainly, and leave the rest to the property-list reader. Whatever the scan
// takes must be read the same way by that reader: same entries, same names, titles,
// sizes and database marks; and it must never crash.
#include "core/Plist.h"
#include "net/server/HVPackageScan.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto scanned = hv::HVPackageScan::entries(text);
    if (!scanned) return 0;
    const auto plist = hv::Plist::fromBytes(text);
    if (!plist || !plist->isDict()) std::abort();
    const hv::Plist* files = plist->get("files");
    if (!files || !files->arrayItems()) std::abort();
    std::size_t n = 0;
    for (const hv::Plist& item : *files->arrayItems()) {
        const hv::Plist* name = item.get("fileName");
        if (!item.isDict() || !name || !name->stringPtr()) continue;
        if (n >= scanned->size()) std::abort();
        const auto& e = (*scanned)[n++];
        const hv::Plist* title = item.get("title");
        const hv::Plist* bytes = item.get("fileSize");
        const hv::Plist* database = item.get("iOSDatabase");
        if (e.fileName != *name->stringPtr() ||
            e.title != (title && title->stringPtr() ? *title->stringPtr() : std::string()) ||
            e.size != (bytes && bytes->isInteger() ? bytes->integerValue() : -1) ||
            e.database != (database && database->boolValue())) {
            std::abort();
        }
    }
    if (n != scanned->size()) std::abort();
    return 0;
}

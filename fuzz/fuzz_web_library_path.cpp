// Page addresses come from anyone who can reach the sharing server. Turning one into
// a package name and a player's file must never crash, and what it yields must be
// what a link to that page says: the name, escaped again, leads back to the same page,
// and shown as text it can hold no markup.
#include "net/server/HVWebLibrary.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using hv::HVWebLibrary;
    using Kind = HVWebLibrary::PageRequest::Kind;
    const std::string_view uri(reinterpret_cast<const char*>(data), size);
    const auto request = HVWebLibrary::parsePageURI(uri);
    if (!request) return 0;
    if (!HVWebLibrary::isPagePath(uri)) std::abort();
    if (request->kind == Kind::Library) {
        if (!request->package.empty() || request->start) std::abort();
        return 0;
    }
    if (request->package.empty()) std::abort();
    if (request->start && (!std::isfinite(*request->start) || *request->start < 0)) std::abort();
    if (request->kind == Kind::Package && request->start) std::abort();

    std::string link = std::string(HVWebLibrary::kLibraryPrefix) + HVWebLibrary::escapeURLComponent(request->package);
    link += request->kind == Kind::Player ? "/play/" + std::to_string(request->index) : "/";
    const auto again = HVWebLibrary::parsePageURI(link);
    if (!again || again->kind != request->kind || again->package != request->package ||
        again->index != request->index) {
        std::abort();
    }
    const std::string shown = HVWebLibrary::escapeHTML(request->package);
    if (shown.find_first_of("<>\"'") != std::string::npos) std::abort();
    return 0;
}

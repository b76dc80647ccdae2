// Response heads come from whatever server a URL names. Reading one must never
// crash or hang, and what it gives back must be what the request can act on:
// lower-case names, no line ends inside a value, sane numbers.
#include "net/client/HTTPResponseHead.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string why;
    const auto head = hv::HTTPResponseHead::parse(bytes, &why);
    if (!head) {
        if (why.empty()) std::abort();
        return 0;
    }
    if (head->statusCode < 100 || head->statusCode > 999) std::abort();
    if (head->statusLine.rfind("HTTP/", 0) != 0) std::abort();
    if (head->headers.size() > hv::HTTPResponseHead::kMaxHeaderLines) std::abort();
    for (const auto& [name, value] : head->headers) {
        for (const char c : name) {
            if (c >= 'A' && c <= 'Z') std::abort();
        }
        if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
            std::abort();
    }
    if (head->contentLength < -1) std::abort();
    if (head->keepAliveMax && *head->keepAliveMax < 0) std::abort();
    if (head->keepAliveTimeout && *head->keepAliveTimeout < 0) std::abort();
    if (head->wwwAuthenticate.size() + head->proxyAuthenticate.size() > head->headers.size()) std::abort();
    return 0;
}

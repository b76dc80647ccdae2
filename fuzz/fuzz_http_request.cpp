// Requests arrive from anyone on the network. Reading one (in any split), and the
// checks made on what was read, must never crash, hang or resolve a path outside
// the document root.
#include "net/server/HTTPAuthenticationRequest.h"
#include "net/server/HTTPConnection.h"
#include "net/server/HTTPRequestReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

class FuzzPolicy : public hv::HTTPRequestPolicy {
public:
    bool expectsRequestBodyFromMethod(const std::string& method, const std::string&) override {
        return method == "POST" || method == "PUT";
    }
    bool supportsMethod(const std::string& method, const std::string&) override { return method != "DELETE"; }
    void processBodyData(std::string_view data) override { bodyBytes += data.size(); }
    std::size_t bodyBytes = 0;
};

void checkRequest(const hv::HTTPMessage& request) {
    const std::string root = "/srv/root";
    if (const auto path = hv::HTTPConnection::resolvePathBelowRoot(root, request.url())) {
        if (path->compare(0, root.size() + 1, root + "/") != 0) std::abort();
        if (path->find("/../") != std::string::npos || path->find('\0') != std::string::npos) std::abort();
    }
    if (const auto range = request.headerField("Range")) (void)hv::HTTPConnection::parseRangeRequest(*range, 1000);
    if (const auto auth = request.headerField("Authorization")) (void)hv::HTTPAuthenticationRequest(*auth).username();
    (void)request.allHeaderFields();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = input.empty() ? 0 : data[0] % (input.size() + 1);

    FuzzPolicy policy;
    hv::HTTPRequestReader reader(policy);
    // Several requests in a row, as on a kept-alive connection, delivered in two parts.
    std::string buffer(input.substr(0, split));
    bool secondPart = false;
    for (int requests = 0; requests < 16; ++requests) {
        buffer.erase(0, reader.consume(buffer));
        const auto kind = reader.next().kind;
        if (kind == hv::HTTPRequestReader::Step::Kind::Complete) {
            checkRequest(reader.request());
            reader.reset();
            continue;
        }
        if (kind != hv::HTTPRequestReader::Step::Kind::ReadLine &&
            kind != hv::HTTPRequestReader::Step::Kind::ReadLength) {
            break;
        }
        if (secondPart) break;
        secondPart = true;
        buffer.append(input.substr(split));
    }
    return 0;
}

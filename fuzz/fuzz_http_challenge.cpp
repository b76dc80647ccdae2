// Challenges ("WWW-Authenticate", "Proxy-Authenticate") come from whatever server a
// URL names. Reading them must never crash or hang, a challenge taken must be one we
// can answer, and the answer must stay one header line.
#include "net/client/HTTPAuthenticator.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One header value a line, as the response head gives them (never with a line end inside).
    std::vector<std::string> values;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty() && values.size() < 64) {
        const auto end = rest.find('\n');
        std::string value(rest.substr(0, end));
        std::erase(value, '\r');
        values.push_back(std::move(value));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    const auto challenge = hv::HTTPAuthenticator::parseChallenge(values);
    if (!challenge) return 0;
    if (challenge->scheme != "Basic" && challenge->scheme != "Digest") std::abort();
    if (challenge->isDigest() && challenge->nonce.empty()) std::abort();
    const std::string answer = hv::HTTPAuthenticator::authorization(*challenge, "user \"x\"", "pass\\word", "GET",
                                                                    "/Packages/A b.sharingpackage?x=\"1\"");
    if (answer.find_first_of("\r\n") != std::string::npos) std::abort();
    if (answer.rfind(challenge->isDigest() ? "Digest " : "Basic ", 0) != 0) std::abort();
    return 0;
}

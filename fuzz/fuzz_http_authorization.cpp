// The "Authorization" header is read from untrusted requests, before any password
// is known: parsing it (Basic and Digest) must never crash or hang, and no nonce it
// names passes as one of ours.
#include "net/http/HTTPDigest.h"
#include "net/server/HTTPAuthenticationRequest.h"
#include "net/server/HTTPNonces.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view header(reinterpret_cast<const char*>(data), size);
    const hv::HTTPAuthenticationRequest auth(header);
    if (auth.isBasic()) {
        std::string credentials;
        if (hv::HTTPAuthenticationRequest::decodeBase64(auth.base64Credentials(), credentials)) {
            (void)credentials.find(':');
        }
    }
    if (auth.isDigest()) {
        const std::string expected =
            hv::HTTPDigest::response(auth.username(), auth.realm(), "password", "GET", auth.uri(), auth.nonce(),
                                     auth.nc(), auth.cnonce(), auth.qop());
        (void)hv::HTTPDigest::constantTimeEquals(expected, auth.response());
        // Without the server's key nothing the client makes up is a nonce of ours.
        if (hv::HTTPNonces::shared().isFresh(auth.nonce())) std::abort();
    }
    return 0;
}

#pragma once
// The arithmetic of HTTP Digest authentication (MD5, qop "auth") and the random
// UUID strings used as nonces and multipart boundaries.
#include <string>
#include <string_view>

namespace hv {

class HTTPDigest {
public:
    /// Lower-case hexadecimal MD5 of the bytes.
    static std::string md5Hex(std::string_view text);
    /// MD5hex(HA1 ":" nonce ":" nc ":" cnonce ":" qop ":" HA2) with
    /// HA1 = MD5hex(username ":" realm ":" password) and HA2 = MD5hex(method ":" uri).
    static std::string response(std::string_view username, std::string_view realm, std::string_view password,
                                std::string_view method, std::string_view uri, std::string_view nonce,
                                std::string_view nc, std::string_view cnonce, std::string_view qop);
    /// A new random (version 4) UUID in upper-case text form.
    static std::string uuidString();
    /// Equality that takes the same time wherever the texts differ.
    static bool constantTimeEquals(std::string_view a, std::string_view b);
};

}  // namespace hv

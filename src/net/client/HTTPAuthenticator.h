#pragma once
// The client side of HTTP Basic and Digest authentication: reading a server's
// challenge and answering it with an "Authorization" header.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv {

/// One challenge of a "WWW-Authenticate" header.
struct HTTPAuthChallenge {
    std::string scheme;  // "Basic" or "Digest"
    std::string realm;
    std::string nonce;
    std::string opaque;
    std::string algorithm;  // "MD5" (also when absent) or "MD5-sess"
    bool qopAuth = false;   // the server offers qop "auth"
    bool stale = false;     // the nonce expired; the credentials themselves were fine

    bool isDigest() const { return scheme == "Digest"; }
};

class HTTPAuthenticator {
public:
    /// The challenge to answer among the "WWW-Authenticate" values (Digest before
    /// Basic); none when no value holds one we can answer.
    static std::optional<HTTPAuthChallenge> parseChallenge(const std::vector<std::string>& headerValues);

    /// The "Authorization" value answering the challenge for this method and
    /// request target (path and query, as sent). Digest answers count their uses
    /// of each nonce process-wide.
    static std::string authorization(const HTTPAuthChallenge& challenge, std::string_view username,
                                     std::string_view password, std::string_view method, std::string_view uri);

    /// "Basic " + Base64 of user name, colon and password.
    static std::string basicAuthorization(std::string_view username, std::string_view password);

    static std::string base64(std::string_view bytes);
};

}  // namespace hv

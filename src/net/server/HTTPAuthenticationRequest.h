#pragma once
// The parsed "Authorization" header of a request: Basic credentials, or the
// parameters of a Digest response.
#include <string>
#include <string_view>

namespace hv {

class HTTPAuthenticationRequest {
public:
    /// Parses a header value; an empty or unknown one is neither Basic nor Digest.
    explicit HTTPAuthenticationRequest(std::string_view authorization);

    bool isBasic() const { return isBasic_; }
    bool isDigest() const { return isDigest_; }

    /// Basic: the Base64 text after "Basic " (still encoded).
    const std::string& base64Credentials() const { return base64Credentials_; }

    // Digest parameters; empty when absent.
    const std::string& username() const { return username_; }
    const std::string& realm() const { return realm_; }
    const std::string& nonce() const { return nonce_; }
    const std::string& uri() const { return uri_; }
    const std::string& qop() const { return qop_; }
    const std::string& nc() const { return nc_; }
    const std::string& cnonce() const { return cnonce_; }
    const std::string& response() const { return response_; }
    bool hasUsername() const { return hasUsername_; }

    /// Base64 decoding (padding optional, blanks skipped); none when the text is not Base64.
    static bool decodeBase64(std::string_view text, std::string& out);

private:
    void parseDigestParameters(std::string_view text);

    bool isBasic_ = false;
    bool isDigest_ = false;
    bool hasUsername_ = false;
    std::string base64Credentials_;
    std::string username_, realm_, nonce_, uri_, qop_, nc_, cnonce_, response_;
};

}  // namespace hv

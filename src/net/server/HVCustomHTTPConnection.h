#pragma once
// The sharing server's connection: Digest accounts from HVUserCenter when
// "enableUsersWhenSharing" is on (read for every request), the self-test page
// always open, and an activity record for every download attempt and every
// failed login that named a user. "/" and "/library/..." are the library's web
// pages for browsers, under the same accounts and activity records as the files.
#include "net/server/HTTPConnection.h"

#include <optional>
#include <string>

namespace hv {

class HVCustomHTTPConnection : public HTTPConnection {
public:
    static constexpr const char* kRealm = "Halvena Secure";
    static constexpr const char* kSelfTestPath = "/Packages/.selftest.html";
    static constexpr const char* kSharingIndexPath = "/Packages/PackageSharing.index";

    using HTTPConnection::HTTPConnection;

    std::string className() const override { return "HVCustomHTTPConnection"; }
    bool isPasswordProtected(const std::string& path) override;
    bool useDigestAccessAuthentication() override { return true; }
    std::string realm() override { return kRealm; }
    std::optional<std::string> passwordForUser(const std::string& username) override;
    /// Posts the download event (before the file is looked up), then answers as HTTPConnection.
    std::shared_ptr<HTTPResponse> httpResponseForMethod(const std::string& method, const std::string& path) override;
    /// Posts the login event for a 401 to a request that named a user.
    std::string preprocessErrorResponse(HTTPMessage& response) override;

    /// True when a name the request URI leads to below the root begins with ".".
    static bool hasHiddenName(const std::string& uri);

    /// The user name the current request carries, if any.
    std::optional<std::string> currentUserName();
};

}  // namespace hv

#include "HVCustomHTTPConnection.h"

#include "HTTPAuthenticationRequest.h"
#include "HVActivityRecord.h"
#include "HVConstants.h"
#include "HVLog.h"
#include "HVUserCenter.h"
#include "KDUtility.h"
#include "UserDefaults.h"

namespace hv {

bool HVCustomHTTPConnection::isPasswordProtected(const std::string& path) {
    if (path == kSelfTestPath) return false;
    HVLog("isPasswordProtected: path: {}", path);
    return UserDefaults::standard().boolForKey(kEnableUsersWhenSharingKey);
}

std::optional<std::string> HVCustomHTTPConnection::passwordForUser(const std::string& username) {
    return HVUserCenter::sharedCenter().passwordForUser(username);
}

std::shared_ptr<HTTPResponse> HVCustomHTTPConnection::httpResponseForMethod(const std::string& method,
                                                                            const std::string& path) {
    if (path != kSelfTestPath && path != kSharingIndexPath) {
        HVActivityRecord::postFileDownloadAttempt(currentUserName().value_or(HVActivityRecord::kAnonymousUser),
                                                  percentDecode(path));
    }
    // As HTTPConnection answers, with the path resolved once for the log and the answer.
    (void)method;
    auto filePath = filePathForURI(path);
    // Hidden files (the load list with its local paths, the leftovers of interrupted
    // saves) are nobody's download; the self-test page is the one hidden file served.
    if (filePath && path != kSelfTestPath && hasHiddenName(path)) filePath.reset();
    HVLog("httpResponseForMethod: filePath: {}", filePath.value_or("(null)"));
    return responseForFilePath(filePath);
}

bool HVCustomHTTPConnection::hasHiddenName(const std::string& uri) {
    // The names the URI leads to below the root, decoded and with "." and ".." worked out.
    const auto below = resolvePathBelowRoot("/", uri);
    return !below || below->find("/.") != std::string::npos;
}

std::string HVCustomHTTPConnection::preprocessErrorResponse(HTTPMessage& response) {
    if (response.statusCode() == 401) {
        if (const auto user = currentUserName()) HVActivityRecord::postUserLoginAttempt(*user);
    }
    return HTTPConnection::preprocessErrorResponse(response);
}

std::optional<std::string> HVCustomHTTPConnection::currentUserName() {
    const auto header = request().headerField("Authorization");
    if (!header) return std::nullopt;
    const HTTPAuthenticationRequest auth(*header);
    if (useDigestAccessAuthentication()) {
        if (auth.isDigest() && auth.hasUsername()) return auth.username();
        return std::nullopt;
    }
    std::string credentials;
    if (!auth.isBasic() || !HTTPAuthenticationRequest::decodeBase64(auth.base64Credentials(), credentials)) {
        return std::nullopt;
    }
    const auto colon = credentials.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return credentials.substr(0, colon);
}

}  // namespace hv

#include "net/server/HVCustomHTTPConnection.h"

#include "core/HVConstants.h"
#include "core/HVLog.h"
#include "core/KDUtility.h"
#include "core/LogBuffer.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"
#include "net/server/HTTPAuthenticationRequest.h"
#include "net/server/HTTPDataResponse.h"
#include "net/server/HVActivityRecord.h"
#include "net/server/HVUserCenter.h"
#include "net/server/HVWebLibrary.h"

namespace hv {

bool HVCustomHTTPConnection::isPasswordProtected(const std::string& path) {
    if (path == kSelfTestPath) return false;
    logJoined("isPasswordProtected: path: ", path);
    static const std::string key = kEnableUsersWhenSharingKey;
    return UserDefaults::standard().boolForKey(key);
}

std::optional<std::string> HVCustomHTTPConnection::passwordForUser(const std::string& username) {
    return HVUserCenter::sharedCenter().passwordForUser(username);
}

std::shared_ptr<HTTPResponse> HVCustomHTTPConnection::httpResponseForMethod(const std::string& method,
                                                                            const std::string& path) {
    // The event is made only when somebody listens (the activity window, a test).
    if (path != kSelfTestPath && path != kSharingIndexPath &&
        NotificationCenter::defaultCenter().hasObservers(kFileDownloadAttemptNotification)) {
        HVActivityRecord::postFileDownloadAttempt(currentUserName().value_or(HVActivityRecord::kAnonymousUser),
                                                  percentDecode(path));
    }
    (void)method;
    // The library pages, for browsers; every other path is a file as peers fetch it.
    if (HVWebLibrary::isPagePath(path)) {
        logJoined("httpResponseForMethod: page: ", path);
        auto page = HVWebLibrary(config().documentRoot).pageForURI(path);
        if (!page) return nullptr;
        return std::make_shared<HTTPDataResponse>(std::move(page->html), std::move(page->headers), page->status,
                                                  std::move(page->file));
    }
    // As HTTPConnection answers, with the path resolved once for the log and the answer.
    auto filePath = filePathForURI(path);
    // Hidden files (the load list with its local paths, the leftovers of interrupted
    // saves) are nobody's download; the self-test page is the one hidden file served.
    if (filePath && path != kSelfTestPath && hasHiddenName(path)) filePath.reset();
    logJoined("httpResponseForMethod: filePath: ", filePath ? std::string_view(*filePath) : "(null)");
    return responseForFilePath(std::move(filePath));
}

bool HVCustomHTTPConnection::hasHiddenName(const std::string& uri) {
    // A plain path (from "/", no "/.", "//" or escape) names nothing hidden and resolves as it is.
    if (!uri.empty() && uri[0] == '/' && uri.find("/.") == std::string::npos && uri.find("//") == std::string::npos &&
        uri.find_first_of(std::string_view("%\0", 2)) == std::string::npos) {
        return false;
    }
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

#pragma once
// The run-time credential store of the download client: credentials that passed
// (or were given after a challenge), kept for the rest of the run and sent to
// the same server unasked.
#include "net/client/HTTPAuthenticator.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hv {

/// Where a request goes, as far as credentials care.
struct HTTPServerKey {
    std::string scheme;
    std::string host;
    long port = 0;
    bool operator==(const HTTPServerKey&) const = default;
};

struct HTTPCredential {
    std::string username;
    std::string password;
    std::string url;  // the request URL they were stored for
    HTTPServerKey server;
    std::optional<std::string> realm;
    /// The challenge they answered: the scheme they are sent in again (never another
    /// one; a Digest password must not go out as Basic) and, for Digest, its nonce.
    HTTPAuthChallenge challenge;
};

class HTTPCredentialStore {
public:
    static HTTPCredentialStore& shared();

    /// An entry for exactly this URL, else the first one for the same server. Entries
    /// for another realm (when both know one) or with other credentials than the
    /// request's own (when it has both) are passed over, and so are Digest ones when
    /// the challenge to answer is Basic: a password kept as Digest never goes out in
    /// reversible text.
    std::optional<HTTPCredential> find(const std::string& url, const HTTPServerKey& server,
                                       const std::optional<std::string>& realm,
                                       const std::optional<std::pair<std::string, std::string>>& own,
                                       const HTTPAuthChallenge* answering = nullptr) const;
    /// Adds the entry, replacing one stored for the same URL.
    void store(HTTPCredential credential);
    /// Removes every entry for that server holding these credentials.
    void remove(const HTTPServerKey& server, const std::string& username, const std::string& password);
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<HTTPCredential> entries_;
};

}  // namespace hv

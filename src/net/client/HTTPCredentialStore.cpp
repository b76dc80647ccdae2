/*
 * Keeps credentials in memory under a mutex, each filed under a URL and a server. find looks first
 * for an entry with the same URL and then for any entry of the same server, and both passes use
 * the same filter on realm, username and password, and scheme. store keeps one entry for each URL,
 * and remove drops every entry that matches a server, username and password.
 */
#include "net/client/HTTPCredentialStore.h"

#include <algorithm>

namespace hv {

HTTPCredentialStore& HTTPCredentialStore::shared() {
    // Never destroyed: a request on the network thread may look here while the process exits.
    static auto* store = new HTTPCredentialStore();
    return *store;
}

std::optional<HTTPCredential> HTTPCredentialStore::find(const std::string& url, const HTTPServerKey& server,
                                                        const std::optional<std::string>& realm,
                                                        const std::optional<std::pair<std::string, std::string>>& own,
                                                        const HTTPAuthChallenge* answering) const {
    std::lock_guard lock(mutex_);
    const auto usable = [&](const HTTPCredential& entry) {
        // The realm is compared only when both sides know one.
        if (realm && entry.realm && *realm != *entry.realm) return false;
        if (own && (own->first != entry.username || own->second != entry.password)) return false;
        // A Basic challenge never takes an entry filed as Digest.
        if (answering && !answering->isDigest() && entry.challenge.isDigest()) return false;
        return true;
    };
    for (const auto& entry : entries_) {
        if (entry.url == url && usable(entry)) return entry;
    }
    for (const auto& entry : entries_) {
        if (entry.server == server && usable(entry)) return entry;
    }
    return std::nullopt;
}

void HTTPCredentialStore::store(HTTPCredential credential) {
    std::lock_guard lock(mutex_);
    // The new entry replaces any entry for the same URL and goes to the end. The server-wide pass
    // in find therefore returns the matching entry that was stored earliest.
    std::erase_if(entries_, [&](const HTTPCredential& entry) { return entry.url == credential.url; });
    entries_.push_back(std::move(credential));
}

void HTTPCredentialStore::remove(const HTTPServerKey& server, const std::string& username,
                                 const std::string& password) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const HTTPCredential& entry) {
        return entry.server == server && entry.username == username && entry.password == password;
    });
}

void HTTPCredentialStore::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

}  // namespace hv

#pragma once
// Credentials kept across runs in the desktop's Secret Service (the keychain).
#include "net/client/HTTPCredentialStore.h"

#include <optional>
#include <string>
#include <utility>

namespace hv {

/// One entry per server and realm. Without a Secret Service nothing is kept, and
/// that is logged once.
class HTTPKeychain {
public:
    static std::optional<std::pair<std::string, std::string>> find(const HTTPServerKey& server,
                                                                   const std::string& realm);
    static bool store(const HTTPServerKey& server, const std::string& realm, const std::string& username,
                      const std::string& password);
    /// Whether a Secret Service can be reached in this session.
    static bool isAvailable();
};

}  // namespace hv

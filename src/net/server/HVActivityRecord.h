#pragma once
// Activity records: {"when", "who", "what"} dictionaries carried as the object of
// the sharing, download and login notifications, for the activity monitor.
#include "core/Plist.h"

#include <string>

namespace hv {

class HVActivityRecord {
public:
    static constexpr const char* kWhenKey = "when";
    static constexpr const char* kWhoKey = "who";
    static constexpr const char* kWhatKey = "what";
    static constexpr const char* kAnonymousUser = "Anonymous";
    /// Only a refused log-in is reported (the server answered 401), so the record says so.
    static constexpr const char* kLogInRefused = "Log in (refused)";

    /// A record; when is a date for requests and logins, a short date-and-time text for sharing.
    /// Control characters in who and what are escaped (HVText::escaped).
    static Plist record(Plist when, const std::string& who, const std::string& what);
    /// Posts "FileDownloadAttemptNotification" with {"when": now, "who", "what": "Downloading: " + path}.
    static void postFileDownloadAttempt(const std::string& who, const std::string& decodedPath);
    /// Posts "UserLoginAttemptNotification" with {"when": now, "who", "what": "Log in (refused)"}.
    static void postUserLoginAttempt(const std::string& who);
};

}  // namespace hv

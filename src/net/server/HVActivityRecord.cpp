#include "HVActivityRecord.h"

#include "Clock.h"
#include "HVConstants.h"
#include "HVText.h"
#include "NotificationCenter.h"

namespace hv {

Plist HVActivityRecord::record(Plist when, const std::string& who, const std::string& what) {
    // User names and paths come from clients: control characters are shown escaped.
    return Plist::dict({{kWhenKey, std::move(when)},
                        {kWhoKey, Plist(HVText::escaped(who))},
                        {kWhatKey, Plist(HVText::escaped(what))}});
}

void HVActivityRecord::postFileDownloadAttempt(const std::string& who, const std::string& decodedPath) {
    NotificationCenter::defaultCenter().post(
        kFileDownloadAttemptNotification, record(Plist(Clock::shared().wallNow()), who, "Downloading: " + decodedPath));
}

void HVActivityRecord::postUserLoginAttempt(const std::string& who) {
    NotificationCenter::defaultCenter().post(kUserLoginAttemptNotification,
                                             record(Plist(Clock::shared().wallNow()), who, "Log in"));
}

}  // namespace hv

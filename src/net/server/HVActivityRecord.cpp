#include "net/server/HVActivityRecord.h"

#include "core/Clock.h"
#include "core/HVConstants.h"
#include "core/HVText.h"
#include "core/NotificationCenter.h"

namespace hv {

namespace {
// Clean text (the usual case) is taken as it is, without a copy.
std::string escapedText(std::string text) {
    return HVText::mayNeedEscaping(text) ? HVText::escaped(text) : std::move(text);
}
}  // namespace

Plist HVActivityRecord::record(Plist when, const std::string& who, const std::string& what) {
    // User names and paths come from clients: control characters are shown escaped.
    // Built in place: one is made for every download.
    Plist::DictEntries entries;
    entries.reserve(3);
    entries.emplace_back(kWhenKey, std::move(when));
    entries.emplace_back(kWhoKey, Plist(escapedText(who)));
    entries.emplace_back(kWhatKey, Plist(escapedText(what)));
    return Plist::dict(std::move(entries));
}

void HVActivityRecord::postFileDownloadAttempt(const std::string& who, const std::string& decodedPath) {
    std::string what;
    what.reserve(13 + decodedPath.size());
    what.append("Downloading: ").append(decodedPath);
    static const std::string name = kFileDownloadAttemptNotification;
    NotificationCenter::defaultCenter().post(name, record(Plist(Clock::shared().wallNow()), who, what));
}

void HVActivityRecord::postUserLoginAttempt(const std::string& who) {
    NotificationCenter::defaultCenter().post(kUserLoginAttemptNotification,
                                             record(Plist(Clock::shared().wallNow()), who, kLogInRefused));
}

}  // namespace hv

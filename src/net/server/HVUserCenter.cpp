#include "HVUserCenter.h"

#include "HVAppSettings.h"
#include "HVConstants.h"
#include "HVLog.h"

#include <filesystem>

namespace hv {

HVUserCenter& HVUserCenter::sharedCenter() {
    static auto* center = new HVUserCenter();
    return *center;
}

HVUserCenter::HVUserCenter() : users_(std::make_shared<const Plist::ArrayItems>()) {
    loadUsers();
    usersChanged_ = ScopedObserver(kUsersChangedNotification, [this](const Notification&) { loadUsers(); });
}

std::string HVUserCenter::usersFilePath() {
    return HVAppSettings::applicationSupportDirectory() + "/" + kUsersFileName;
}

bool HVUserCenter::saveUsers(const Plist& users, HVError* error) {
    const std::string path = usersFilePath();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    return users.writeFile(path, error, 0600);
}

void HVUserCenter::loadUsers() {
    HVLog("HVUserCenter: loadUsers:");
    auto loaded = std::make_shared<Plist::ArrayItems>();
    if (const auto file = Plist::readFile(usersFilePath()); file && file->arrayItems()) {
        for (const auto& entry : *file->arrayItems()) {
            if (entry.isDict()) loaded->push_back(entry);
        }
    }
    std::lock_guard lock(mutex_);
    users_ = std::move(loaded);
}

std::optional<std::string> HVUserCenter::passwordForUser(const std::string& user) const {
    const auto list = users();
    for (const auto& entry : *list) {
        const Plist* userid = entry.get(kUserIDKey);
        if (!userid || !userid->stringPtr() || *userid->stringPtr() != user) continue;
        const Plist* password = entry.get(kPasswordKey);
        if (password && password->stringPtr()) return *password->stringPtr();
        return std::nullopt;
    }
    return std::nullopt;
}

std::shared_ptr<const Plist::ArrayItems> HVUserCenter::users() const {
    std::lock_guard lock(mutex_);
    return users_;
}

}  // namespace hv

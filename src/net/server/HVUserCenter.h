#pragma once
// The accounts that may log in to the sharing server, from the users file
// "halvena.userdata" in the Application Support folder: an array of
// {"name", "userid", "password"} dictionaries. Loaded at creation and again on
// "UsersChangedNotification"; the list is replaced whole, so connections read it
// from their own thread without locking out the reload.
#include "HVError.h"
#include "NotificationCenter.h"
#include "Plist.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace hv {

class HVUserCenter {
public:
    static constexpr const char* kUsersFileName = "halvena.userdata";
    static constexpr const char* kNameKey = "name";
    static constexpr const char* kUserIDKey = "userid";
    static constexpr const char* kPasswordKey = "password";

    /// The one center of the process, created (and loaded) on first use, never destroyed.
    static HVUserCenter& sharedCenter();
    /// The users file in the current Application Support folder.
    static std::string usersFilePath();
    /// Writes the accounts (an array of dictionaries) to the users file atomically.
    /// The file holds passwords in plain text, so it is readable by its owner only.
    static bool saveUsers(const Plist& users, HVError* error = nullptr);

    /// Reads the users file again; a missing or unreadable file means no accounts.
    void loadUsers();
    /// The password of the first account whose "userid" is exactly user.
    std::optional<std::string> passwordForUser(const std::string& user) const;
    /// The accounts as read (dictionaries in file order).
    std::shared_ptr<const Plist::ArrayItems> users() const;

private:
    HVUserCenter();

    mutable std::mutex mutex_;
    std::shared_ptr<const Plist::ArrayItems> users_;
    ScopedObserver usersChanged_;
};

}  // namespace hv

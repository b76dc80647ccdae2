#pragma once
// The accounts that may log in to the sharing server, from the users file
// "halvena.userdata" in the Application Support folder: an array of
// {"name", "userid", "password"} dictionaries; only accounts that the users editor
// would save count. Loaded at creation and again on
// "UsersChangedNotification"; the list is replaced whole, so connections read it
// from their own thread without locking out the reload.
#include "core/HVError.h"
#include "core/NotificationCenter.h"
#include "core/Plist.h"

#include <cstdint>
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
    /// A users file larger than this is refused (logged), not read: no accounts then.
    static constexpr std::uint64_t kMaxUsersFileBytes = std::uint64_t{1024} * 1024;
    static constexpr std::size_t kMinUserIDLength = 4;
    static constexpr std::size_t kMinPasswordLength = 4;
    static constexpr const char* kNoNameMessage = "You must provide a name.";
    static constexpr const char* kShortUserIDMessage = "You must provide a User ID at least 4 characters long.";
    static constexpr const char* kShortPasswordMessage = "You must provide a password at least 4 characters long.";

    /// The one center of the process, created (and loaded) on first use, never destroyed.
    static HVUserCenter& sharedCenter();
    /// The users file in the current Application Support folder.
    static std::string usersFilePath();
    /// Writes the accounts (an array of dictionaries) to the users file atomically.
    /// The file holds passwords in plain text, so it is readable by its owner only.
    static bool saveUsers(const Plist& users, HVError* error = nullptr);

    /// Why the users editor refuses an account, checked in its order with blanks trimmed
    /// (an empty name, a user id or a password shorter than 4 characters; a value that is
    /// missing or not a string counts as empty); none for an account it saves.
    static std::optional<std::string> accountProblem(const Plist& account);

    /// Whether an account from the users file may log in: only one whose user id and
    /// password are not blank (missing, not a string, or blanks only). Its name does not
    /// matter, and older or hand-made files hold accounts the editor's rules would refuse.
    static bool canLogIn(const Plist& account);

    /// Reads the users file again; a missing, unreadable or oversized file means no
    /// accounts, and accounts that cannot log in are left out.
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

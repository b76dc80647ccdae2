#pragma once
// What the users editor does, without its sheet: the accounts as rows, a new
// row at the top, the checks run over every row before anything is written,
// and the write of the users file.
#include "core/HVError.h"
#include "core/Plist.h"
#include "net/server/HVUserCenter.h"

#include <cstddef>
#include <string>
#include <vector>

namespace hv {

class HVSharingUsersEditor {
public:
    static constexpr const char* kNewUserName = "Joe Person";
    // The server refuses what the editor would refuse, by the same rules and words.
    static constexpr const char* kNameMissing = HVUserCenter::kNoNameMessage;
    static constexpr const char* kUserIDTooShort = HVUserCenter::kShortUserIDMessage;
    static constexpr const char* kPasswordTooShort = HVUserCenter::kShortPasswordMessage;

    struct SaveResult {
        bool saved = false;
        /// The message of the last failing row, or why the file could not be written.
        std::string message;
        /// Rows that failed the checks, in table order.
        std::vector<std::size_t> failedRows;
    };

    /// Reads the users file (a missing or unreadable file gives no rows).
    HVSharingUsersEditor();

    std::string usersFileName() const { return usersFileName_; }
    const std::vector<Plist>& users() const { return users_; }
    /// Inserts {"name": "Joe Person", "userid": "", "password": ""} at the top.
    void addNewUser();
    /// Changes one value of a row ("name", "userid" or "password"), stored as typed.
    void setValue(std::size_t row, const std::string& key, const std::string& value);
    void removeUser(std::size_t row);

    /// Why one row would be refused, or empty when it passes (values trimmed for the check).
    static std::string refusalForUser(const Plist& user);
    /// Checks every row; when all pass, writes the file (owner-only) and posts
    /// "UsersChangedNotification". Nothing is written when a row fails or the write fails.
    SaveResult save();
    void cancel();

private:
    std::string usersFileName_;
    std::vector<Plist> users_;
};

}  // namespace hv

/*
 * Keeps the dictionary entries of the users file as editable rows and writes them back only when
 * every row passes the account checks. The constructor reads the file once. addNewUser, setValue
 * and removeUser change only the in-memory vector. save checks each row, writes the whole array
 * through HVUserCenter, and then posts the users-changed notification.
 */
#include "sharing/HVSharingUsersEditor.h"

#include "core/HVConstants.h"
#include "core/HVLog.h"
#include "core/NotificationCenter.h"
#include "net/server/HVUserCenter.h"

namespace hv {

HVSharingUsersEditor::HVSharingUsersEditor() : usersFileName_(HVUserCenter::usersFilePath()) {
    // Entries that are not dictionaries are dropped, so they are gone from the file after the next
    // save. A missing file, or one whose top level is not an array, gives no rows.
    if (const auto file = Plist::readFile(usersFileName_); file && file->arrayItems()) {
        for (const Plist& entry : *file->arrayItems()) {
            if (entry.isDict()) users_.push_back(entry);
        }
    }
}

void HVSharingUsersEditor::addNewUser() {
    // The new row goes in at the front, so every existing row index moves up by one.
    users_.insert(users_.begin(), Plist::dict({{HVUserCenter::kNameKey, Plist(kNewUserName)},
                                               {HVUserCenter::kUserIDKey, Plist("")},
                                               {HVUserCenter::kPasswordKey, Plist("")}}));
}

void HVSharingUsersEditor::setValue(std::size_t row, const std::string& key, const std::string& value) {
    // An out-of-range row is ignored. The value is stored untrimmed, and only the check trims it.
    if (row < users_.size()) users_[row].set(key, Plist(value));
}

void HVSharingUsersEditor::removeUser(std::size_t row) {
    if (row < users_.size()) users_.erase(users_.begin() + static_cast<std::ptrdiff_t>(row));
}

std::string HVSharingUsersEditor::refusalForUser(const Plist& user) {
    return HVUserCenter::accountProblem(user).value_or(std::string());
}

HVSharingUsersEditor::SaveResult HVSharingUsersEditor::save() {
    HVLog("HVEditSharingUsersWindowController: save:");
    SaveResult result;
    for (std::size_t row = 0; row < users_.size(); ++row) {
        const Plist* userid = users_[row].get(HVUserCenter::kUserIDKey);
        HVLog("HVEditSharingUsersWindowController: Verifying: {}", userid ? userid->stringValue() : "");
        const std::string refusal = refusalForUser(users_[row]);
        if (refusal.empty()) continue;
        // The loop has no early exit, so every failing row is collected and the message keeps only
        // the last refusal. For example, if rows 1 and 3 fail, failedRows is {1, 3} and the
        // message is row 3's.
        result.failedRows.push_back(row);
        result.message = refusal;
    }
    // Any failed row stops the save before the file is touched.
    if (!result.failedRows.empty()) return result;
    HVError error;
    if (!HVUserCenter::saveUsers(Plist(Plist::ArrayItems(users_)), &error)) {
        HVLog("HVEditSharingUsersWindowController: save: could not write {}: {}", usersFileName_, error.description);
        result.message = "The users could not be saved: " + error.description;
        return result;
    }
    result.saved = true;
    // Listeners hear of a change only after a successful write.
    NotificationCenter::defaultCenter().post(kUsersChangedNotification);
    return result;
}

void HVSharingUsersEditor::cancel() { HVLog("HVEditSharingUsersWindowController: cancelAction:"); }

}  // namespace hv

/*
 * Keeps the process's list of accounts that may log in, read from the users file and read again
 * each time the users-changed notification arrives. loadUsers parses the file, keeps only entries
 * that canLogIn accepts, and swaps a new shared list in under the mutex. Readers take a copy of
 * the pointer through users() and then walk the list without the lock, so a reload never alters a
 * list someone is reading. accountProblem and trimmedLength apply the editor's rules, counting
 * length in UTF-16 units after trimming blanks.
 */
#include "net/server/HVUserCenter.h"

#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/HVFileIO.h"
#include "core/HVLog.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <filesystem>

namespace hv {

HVUserCenter& HVUserCenter::sharedCenter() {
    // Made with new and never deleted, so the center is still there during static destruction; a
    // function-local static is initialised once even when several threads reach it first.
    static auto* center = new HVUserCenter();
    return *center;
}

// users_ holds an empty list before the first load, so the pointer users() returns is never null.
HVUserCenter::HVUserCenter() : users_(std::make_shared<const Plist::ArrayItems>()) {
    loadUsers();
    // The observer is registered only after the first load; capturing this holds up because the
    // center is never destroyed.
    usersChanged_ = ScopedObserver(kUsersChangedNotification, [this](const Notification&) { loadUsers(); });
}

std::string HVUserCenter::usersFilePath() {
    return HVAppSettings::applicationSupportDirectory() + "/" + kUsersFileName;
}

bool HVUserCenter::saveUsers(const Plist& users, HVError* error) {
    const std::string path = usersFilePath();
    std::error_code ec;
    // The error code keeps create_directories from throwing, whether the folder exists or cannot
    // be made; writeFile's result is what gets reported.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    return users.writeFile(path, error, 0600);
}

namespace {
// Blanks as the editor trims them: space separators and tabs.
bool isBlank(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

// Length in the editor's characters (UTF-16 units) after trimming blanks at both ends.
std::size_t trimmedLength(const Plist* value) {
    // A missing value or one that is not a string counts as length 0, so it fails every minimum.
    if (!value || !value->stringPtr()) return 0;
    const std::string& text = *value->stringPtr();
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::size_t units = 0, unitsAtLastNonBlank = 0;
    bool started = false;
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        // U8_NEXT gives a negative c for ill-formed bytes; such a byte counts as one non-blank
        // unit.
        U8_NEXT(bytes, i, length, c);
        const bool blank = c >= 0 && isBlank(c);
        // Leading blanks are skipped without being counted.
        if (!started && blank) continue;
        started = true;
        // A character above U+FFFF counts as two units, as in UTF-16: "  ab😀 " gives 4.
        units += (c > 0xFFFF) ? 2 : 1;
        // Trailing blanks are counted in units but not in unitsAtLastNonBlank, which is how they
        // are trimmed: "ab  " gives 2.
        if (!blank) unitsAtLastNonBlank = units;
    }
    return unitsAtLastNonBlank;
}
}  // namespace

std::optional<std::string> HVUserCenter::accountProblem(const Plist& account) {
    if (trimmedLength(account.get(kNameKey)) == 0) return kNoNameMessage;
    // The limit is 4 units, so a user id of "abc", or "abc " once trimmed, is refused.
    if (trimmedLength(account.get(kUserIDKey)) < kMinUserIDLength) return kShortUserIDMessage;
    if (trimmedLength(account.get(kPasswordKey)) < kMinPasswordLength) return kShortPasswordMessage;
    return std::nullopt;
}

bool HVUserCenter::canLogIn(const Plist& account) {
    return account.isDict() && trimmedLength(account.get(kUserIDKey)) > 0 &&
           trimmedLength(account.get(kPasswordKey)) > 0;
}

void HVUserCenter::loadUsers() {
    HVLog("HVUserCenter: loadUsers:");
    auto loaded = std::make_shared<Plist::ArrayItems>();
    const std::string path = usersFilePath();
    HVError error;
    const auto data = readWholeFile(path, kMaxUsersFileBytes, &error);
    // Only an oversized file is logged; a missing or unreadable one quietly gives no accounts.
    if (!data && error.code == EFBIG) {
        HVLog("HVUserCenter: loadUsers: {} is larger than {} bytes; refused, no accounts", path, kMaxUsersFileBytes);
    }
    // Bytes that do not parse, or a root that is not an array, also give no accounts.
    const auto file = data ? Plist::fromBytes(*data) : std::nullopt;
    if (file && file->arrayItems()) {
        std::size_t ignored = 0;
        for (const auto& entry : *file->arrayItems()) {
            // A blank user id or password would let anyone in who sends a blank one.
            if (canLogIn(entry)) {
                loaded->push_back(entry);
            } else {
                ++ignored;
            }
        }
        if (ignored) HVLog("HVUserCenter: loadUsers: ignored {} accounts without a user id or password", ignored);
    }
    // The lock covers only the swap; reading and filtering happen before it, so readers wait for
    // no file I/O.
    std::lock_guard lock(mutex_);
    users_ = std::move(loaded);
}

std::optional<std::string> HVUserCenter::passwordForUser(const std::string& user) const {
    const auto list = users();
    for (const auto& entry : *list) {
        const Plist* userid = entry.get(kUserIDKey);
        // The id is compared exactly, bytes and case, with no trimming: " bob" does not match
        // "bob".
        if (!userid || !userid->stringPtr() || *userid->stringPtr() != user) continue;
        const Plist* password = entry.get(kPasswordKey);
        if (password && password->stringPtr()) return *password->stringPtr();
        // The first account with that id decides, even if later accounts share the id.
        return std::nullopt;
    }
    return std::nullopt;
}

std::shared_ptr<const Plist::ArrayItems> HVUserCenter::users() const {
    // The copy of the shared pointer keeps that list alive for the caller after a reload replaces
    // users_.
    std::lock_guard lock(mutex_);
    return users_;
}

}  // namespace hv

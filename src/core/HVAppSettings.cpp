/*
 * Works out the program's folders from the environment, the password database and the stored
 * settings, and prepares them at start-up. Folder settings are tilde-expanded and lose their
 * trailing slashes. checkDiskStructure creates missing folders, then deletes the leftovers of
 * interrupted saves unless another process still holds a lock on them.
 */
#include "core/HVAppSettings.h"

#include "core/HVConstants.h"
#include "core/HVLog.h"
#include "core/HVResources.h"
#include "core/HVUtil.h"
#include "core/UserDefaults.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>

#include <cstdlib>
#include <filesystem>

namespace hv {
namespace fs = std::filesystem;

void HVAppSettings::initializeUserDefaults() {
    HVLog("initializeUserDefaults: Starting");
    // Only a readable dictionary is registered; any other outcome is logged and nothing is
    // registered.
    if (auto path = HVResources::pathForResource(kUserDefaultsResource, "plist")) {
        HVError error;
        if (auto defaults = Plist::readFile(*path, &error); defaults && defaults->isDict()) {
            UserDefaults::standard().registerDefaults(*defaults);
        } else {
            HVLog("initializeUserDefaults: could not read {}: {}", *path, error.description);
        }
    } else {
        HVLog("initializeUserDefaults: no UserDefaults.plist among the resources");
    }
    HVLog("initializeUserDefaults: Finished");
}

std::string HVAppSettings::homeDirectory() {
    // An empty $HOME counts as unset; with no password entry either, the result is empty.
    if (const char* env = std::getenv("HOME"); env && *env) return env;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

std::string HVAppSettings::expandTilde(const std::string& path) {
    if (path.empty() || path[0] != '~') return path;
    const auto slash = path.find('/');
    // The user name runs from after the tilde to the first slash: "~/Movies" gives an empty name,
    // meaning the caller's own home, and "~bob/x" gives "bob".
    const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string home;
    if (user.empty()) {
        home = homeDirectory();
    } else if (const passwd* pw = getpwnam(user.c_str())) {
        home = pw->pw_dir;
    } else {
        return path;  // unknown user: leave as it is, as the platform does
    }
    // With no slash the path was just "~" or "~name". Otherwise a trailing slash on home is
    // dropped first, so home "/home/a/" with "~/Movies" gives "/home/a/Movies".
    if (slash == std::string::npos) return home;
    if (!home.empty() && home.back() == '/') home.pop_back();
    return home + path.substr(slash);
}

std::string HVAppSettings::applicationSupportDirectory() {
    std::string base;
    // XDG_DATA_HOME counts only when it is absolute; the temp folder is the last resort when no
    // home is known.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
        base = xdg;
    } else if (const std::string home = homeDirectory(); !home.empty()) {
        base = home + "/.local/share";
    } else {
        std::error_code ec;
        base = fs::temp_directory_path(ec).string();
    }
    return (fs::path(base) / kHalvenaFolderName).string();
}

namespace {
// A folder setting, expanded. A trailing separator (stored by an older version or
// typed by hand) would shift every path worked out from it by one character.
std::string folderSetting(const char* key) {
    // After expansion, trailing slashes are stripped but one character is always kept, so the root
    // "/" survives and "/data//" becomes "/data".
    std::string folder = HVAppSettings::expandTilde(UserDefaults::standard().stringForKey(key));
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}
}  // namespace

std::string HVAppSettings::rootDirectory() { return folderSetting(kRootDirKey); }

std::string HVAppSettings::databasesDirectory() { return folderSetting(kDatabaseDirKey); }

std::string HVAppSettings::packagesDirectory() { return folderSetting(kPackagesDirKey); }

std::string HVAppSettings::mediaRootDirectory() { return folderSetting(kMediaRootDirKey); }

namespace {
// What an interrupted save or copy leaves beside a file of ours: "." + the file's
// name (+ ".copy" for a copy) + "." + six letters or digits from mkstemp.
bool isLeftoverTemporaryName(const std::string& name) {
    static const char* const kOurExtensions[] = {
        kSyncPackageExtension, kiOSDatabaseExtension, "index", "plist", "userdata", "html"};
    // The shape is checked first: a leading dot, a dot seven from the end and six letters or
    // digits after it. For ".a.plist.Ab12Cd" the middle is "a.plist", and ".a.plist.copy.Ab12Cd"
    // reduces to the same.
    if (name.size() < 9 || name[0] != '.' || name[name.size() - 7] != '.') return false;
    for (std::size_t i = name.size() - 6; i < name.size(); ++i) {
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    }
    std::string target = name.substr(1, name.size() - 8);
    if (target.ends_with(".copy")) target.resize(target.size() - 5);
    const auto dot = target.rfind('.');
    if (dot == std::string::npos || dot + 1 == target.size()) return false;
    const std::string extension = target.substr(dot + 1);
    for (const char* ours : kOurExtensions) {
        if (extension == ours) return true;
    }
    return false;
}

// Removes the leftovers of saves that never finished (a crash, a power cut). A save
// still running in another process holds a lock on its file and is left alone.
void removeLeftoverTemporaryFiles(const std::string& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The symlink check is needed because is_regular_file follows links; O_NOFOLLOW also makes
        // the open fail on a link swapped in after this check.
        if (!isLeftoverTemporaryName(name) || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        // A non-blocking exclusive lock succeeds only when no other process holds one, so a save
        // still in progress is left alone; the descriptor is closed either way.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            HVLog("HalvenaAppDelegate: checkDiskStructure: removing leftover temporary file {}", it->path().string());
            std::error_code removeError;
            fs::remove(it->path(), removeError);
        }
        ::close(fd);
    }
}
}  // namespace

void HVAppSettings::checkDiskStructure() {
    struct Folder {
        std::string path;
        const char* what;
    };
    const Folder folders[] = {
        {applicationSupportDirectory(), "application support"},
        {databasesDirectory(), "databases"},
        {packagesDirectory(), "packages"},
        {mediaRootDirectory(), "media"},
    };
    for (const auto& folder : folders) {
        std::error_code ec;
        // Anything already at the path, even a dangling link, is left as it is; an empty setting
        // is skipped.
        if (folder.path.empty() || fs::exists(fs::symlink_status(folder.path, ec))) continue;
        // create_directories also returns false when nothing needed creating, so only a set error
        // code is logged.
        if (!fs::create_directories(folder.path, ec) && ec) {
            HVLog("HalvenaAppDelegate: checkDiskStructure: Error creating {} directory at {} : {}", folder.what,
                  folder.path, ec.message());
        }
    }
    // The folders our own files are saved in; the media folder holds the user's files.
    for (const auto& folder : {folders[0], folders[1], folders[2]}) removeLeftoverTemporaryFiles(folder.path);
}

bool HVAppSettings::copySelfTestFile() {
    const auto source = HVResources::pathForResource(kSelfTestResource, "html");
    const std::string target = (fs::path(packagesDirectory()) / kSelfTestFileName).string();
    // A missing bundled page is passed on as an empty source path, so the result is whatever
    // copyFile returns for that.
    return HVUtil::copyFile(source.value_or(""), target);
}

}  // namespace hv

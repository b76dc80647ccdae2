/*
 * Validates and applies the folder settings of the preferences window and loads and saves its
 * remote server list, all through the standard UserDefaults. Typed folders pass through
 * normalizedFolderPath before they are stored. changeRootDir puts the data root under a folder
 * named kHalvenaFolderName and rewrites the packages, media and database settings that lay under
 * the old root. The RootChange it returns is later handed to alertDidEnd, which moves files only
 * when the user agreed. save stores the server list and then posts a notification.
 */
#include "core/HVPreferences.h"

#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/HVDesktopUtil.h"
#include "core/HVLog.h"
#include "core/HVResources.h"
#include "core/NotificationCenter.h"
#include "core/UserDefaults.h"

#include <filesystem>

namespace hv {
namespace fs = std::filesystem;

std::string HVPreferences::replacePrefixOf(const std::string& path, const std::string& oldRoot,
                                           const std::string& newRoot) {
    // With oldRoot "~/Halvena" and newRoot "/data/Halvena", "~/Halvena/Packages" becomes
    // "/data/Halvena/Packages".
    if (oldRoot.empty() || !path.starts_with(oldRoot)) return path;
    std::string rest = path.substr(oldRoot.size());
    // "~/HalvenaMedia" does not lie inside "~/Halvena": only whole components count.
    if (!rest.empty() && rest[0] != '/' && oldRoot.back() != '/') return path;
    while (rest.starts_with('/')) rest.erase(0, 1);
    if (rest.empty()) return newRoot;
    return (fs::path(newRoot) / rest).string();
}

std::optional<std::string> HVPreferences::normalizedFolderPath(const std::string& typed, std::string* error) {
    const auto fail = [&](std::string why) -> std::optional<std::string> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    const auto first = typed.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return fail("A folder is needed here.");
    // Leading and trailing spaces, tabs and line breaks are dropped.
    const std::string text = typed.substr(first, typed.find_last_not_of(" \t\r\n") - first + 1);
    if (text.find('\0') != std::string::npos) return fail("The path holds a character no folder name can hold.");
    // "~" stays as typed: the settings keep it, and each reader expands it.
    std::string prefix;
    std::string rest = text;
    // "~/Media/../Videos/" ends as "~/Videos", and a bare "~" stays "~".
    if (text == "~" || text.starts_with("~/")) {
        prefix = "~";
        rest = text.substr(1);
        if (rest.empty()) rest = "/";
    } else if (text.starts_with("~")) {
        return fail("Only your own home folder can be written as “~”; type the full path instead.");
    } else if (!text.starts_with("/")) {
        return fail("Type the full path of the folder, beginning with “/” or “~/”.");
    }
    // Resolves "." and ".." as text only, without looking at the disk.
    std::string normal = fs::path(rest).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    const std::string result = prefix.empty() ? normal : (normal == "/" ? prefix : prefix + normal);
    std::error_code ec;
    const std::string expanded = HVAppSettings::expandTilde(result);
    // Only an existing non-folder is refused; a missing path, or one whose check fails, is
    // accepted.
    if (fs::exists(expanded, ec) && !fs::is_directory(expanded, ec)) {
        return fail("“" + result + "” is a file, not a folder.");
    }
    return result;
}

std::optional<HVPreferences::RootChange> HVPreferences::changeRootDirFromText(const std::string& typed,
                                                                              std::string* error) {
    auto folder = normalizedFolderPath(typed, error);
    if (!folder) return std::nullopt;
    const std::string current = UserDefaults::standard().stringForKey(kRootDirKey);
    // A folder already ending in the data folder name is kept; any other gets the name appended,
    // the same rule changeRootDir applies.
    const std::string wanted = folder->ends_with(std::string("/") + kHalvenaFolderName)
                                   ? *folder
                                   : (fs::path(*folder) / kHalvenaFolderName).string();
    // Comparing after tilde expansion makes "~/X" and its expanded form count as the same folder.
    if (HVAppSettings::expandTilde(wanted) == HVAppSettings::expandTilde(current)) {
        if (error) *error = "That is the data folder already.";
        return std::nullopt;
    }
    return changeRootDir(*folder);
}

bool HVPreferences::setMediaRootDirFromText(const std::string& typed, std::string* error) {
    auto folder = normalizedFolderPath(typed, error);
    if (!folder) return false;
    UserDefaults::standard().setString(kMediaRootDirKey, *folder);
    return true;
}

HVPreferences::RootChange HVPreferences::changeRootDir(const std::string& chosenFolder) {
    auto& defaults = UserDefaults::standard();
    RootChange change;
    change.oldRoot = defaults.stringForKey(kRootDirKey);
    std::string folder = chosenFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    change.newRoot = folder.ends_with(std::string("/") + kHalvenaFolderName)
                         ? folder
                         : (fs::path(folder) / kHalvenaFolderName).string();
    HVLog("HVPreferencesWindowController: changeRootDir: I am updating to this dir {} ", change.newRoot);
    defaults.setString(kRootDirKey, change.newRoot);
    // replacePrefixOf matches text only, so a setting spelled differently from the old root
    // (expanded instead of "~") keeps its path.
    for (const char* key : {kPackagesDirKey, kMediaRootDirKey, kDatabaseDirKey}) {
        defaults.setString(key, replacePrefixOf(defaults.stringForKey(key), change.oldRoot, change.newRoot));
    }
    return change;
}

void HVPreferences::alertDidEnd(const RootChange& change, bool move) {
    HVLog("HVPreferencesWindowController: alertDidEnd: contextInfo: {}", change.oldRoot);
    if (!move) return;
    // The destination is read from the settings at call time, so changeRootDir must already have
    // stored the new root.
    HVDesktopUtil::moveFilesAtPath(HVAppSettings::expandTilde(change.oldRoot),
                                   HVAppSettings::expandTilde(UserDefaults::standard().stringForKey(kRootDirKey)));
}

void HVPreferences::resetPathsToDefault() {
    HVLog("HVPreferencesWindowController: resetPathsToDefault:");
    const auto path = HVResources::pathForResource(kUserDefaultsResource, "plist");
    if (!path) return;
    const auto defaults = Plist::readFile(*path);
    if (!defaults || !defaults->isDict()) return;
    for (const char* key : {kRootDirKey, kDatabaseDirKey, kPackagesDirKey, kMediaRootDirKey}) {
        // Keys absent from the defaults file keep their current values.
        if (const Plist* value = defaults->get(key)) UserDefaults::standard().setObject(key, *value);
    }
}

Plist HVPreferences::loadRemoteServers() {
    Plist servers = Plist::array();
    const auto stored = UserDefaults::standard().objectForKey(kRemoteServersKey);
    if (stored && stored->arrayItems()) {
        for (const auto& entry : *stored->arrayItems()) {
            // Entries that are not dictionaries are dropped.
            if (entry.isDict()) servers.append(entry);
        }
    }
    return servers;
}

void HVPreferences::save(const Plist& remoteServers) {
    HVLog("HVPreferencesWindowController: save:");
    auto& defaults = UserDefaults::standard();
    // Anything but an array is stored as an empty array.
    defaults.setObject(kRemoteServersKey, remoteServers.isArray() ? remoteServers : Plist::array());
    // The settings are written before the notification, so listeners read the saved list.
    defaults.synchronize();
    NotificationCenter::defaultCenter().post(kRemoteServersChangedNotification);
}

}  // namespace hv

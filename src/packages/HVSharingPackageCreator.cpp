/*
 * Lists the folders of the media root that can still become sharing packages, writes the
 * placeholder package a new one starts from, and deletes package files. buildCurrentMediaFolders
 * refreshes the package manager and takes its package names. It then lists the root and skips
 * hidden entries, existing packages, the demo folder and anything that is not a folder. Each
 * remaining folder gets a row counting its recursive contents. writePlaceholderPackage gets its
 * path from the manager's file-name check before writing anything.
 */
#include "packages/HVSharingPackageCreator.h"

#include "core/Clock.h"
#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/HVLog.h"
#include "core/NotificationCenter.h"
#include "packages/HVPackageConstants.h"
#include "packages/HVSafePath.h"
#include "packages/HVSharingPackageFile.h"
#include "packages/HVSharingPackageManager.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace hv {
namespace fs = std::filesystem;

std::vector<std::string> HVSharingPackageCreator::getCurrentSharingPackages() {
    auto& manager = HVSharingPackageManager::sharedManager();
    manager.refreshLocalSharingPackages();
    return manager.listOfSyncPackages();
}

// Only 2 or more take the "s", so 0 gives "0 file", 1 gives "1 file" and 3 gives "3 files".
std::string HVSharingPackageCreator::detailsForCount(std::size_t count) {
    return fmt::format("{} file{}", count, count >= 2 ? "s" : "");
}

std::vector<std::string> HVSharingPackageCreator::childrenNodesForParent(const std::string& folder) {
    std::vector<std::string> children;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec);
    // A failed step sets ec and ends the loop. The partial list is then discarded, so a folder
    // that fails half-way shows as "0 file".
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        children.push_back(it->path().lexically_relative(folder).string());
    }
    if (ec) return {};
    return children;
}

std::optional<std::vector<Plist>> HVSharingPackageCreator::buildCurrentMediaFolders(HVError* error) {
    const std::vector<std::string> packages = getCurrentSharingPackages();
    const std::string root = HVAppSettings::mediaRootDirectory();
    std::vector<std::string> names;
    std::error_code ec;
    // All names are gathered before any filtering, so a listing error returns nullopt without any
    // partial rows.
    for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    if (ec) {
        const std::string text = ec.message() + " (" + root + ")";
        HVLog("buildCurrentMediaFolders: reading dir error: {}", text);
        if (error) *error = HVError{"NSCocoaErrorDomain", ec.value(), text};
        return std::nullopt;
    }
    std::vector<Plist> rows;
    for (const std::string& name : names) {
        // Names starting with a dot are hidden entries and are never offered.
        if (name.empty() || name[0] == '.') continue;
        if (std::find(packages.begin(), packages.end(), name) != packages.end()) continue;
        if (name == kDemoMediaFolderName) continue;
        const std::string path = root + "/" + name;
        std::error_code statError;
        // statError is ignored: a path whose type cannot be read counts as not a folder and is
        // skipped.
        if (!fs::is_directory(path, statError)) continue;
        Plist row = Plist::dict();
        row.set("name", name);
        row.set("details", detailsForCount(childrenNodesForParent(path).size()));
        row.set("statusImage", "playlistFolder");
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<Plist> HVSharingPackageCreator::writePlaceholderPackage(const std::string& folderName, HVError* error) {
    // The name becomes a file name in the packages folder: a plain name only.
    const auto path = HVSharingPackageManager::safeFileNameForSyncPackage(folderName, error);
    // When the name is refused, no placeholder file is written.
    if (!path) return std::nullopt;
    Plist placeholder = Plist::dict();
    placeholder.set(kPackageListTitleKey, folderName);
    placeholder.set(kPackageListPathKey, *path);
    placeholder.set(kPackageListLastModifiedKey, Plist(Clock::shared().wallNow()));
    placeholder.set(kPackageTargetRootSmartDirKey, folderName);
    placeholder.set(kPackageShouldAddiOSDatabaseKey, true);
    if (!placeholder.writeFile(*path, error)) {
        HVLog("nextAction: writing {} failed", *path);
        return std::nullopt;
    }
    return placeholder;
}

void HVSharingPackageCreator::deleteSharingPackage(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
    // An empty path is logged as a failure too. The notification and the manager refresh below
    // still run whether or not the removal worked.
    if (ec || path.empty()) {
        HVLog("HVSyncPackageCreatorWindowController: deleteSelectedSharingPackage: delete {} failed: {}", path,
              ec ? ec.message() : std::string("no path"));
    }
    NotificationCenter::defaultCenter().post(kNewSharingPackageNotification, path);
    HVSharingPackageManager::sharedManager().refreshLocalSharingPackages();
}

}  // namespace hv

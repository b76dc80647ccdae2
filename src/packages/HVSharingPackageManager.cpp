/*
 * Builds the paths, URLs and lists for sharing packages in the packages folder. Both lists come
 * from one sorted folder walk, packageFileNames. The advanced walk caches each package's database
 * file name under its stat stamp in readPackages_, so only changed files are parsed again.
 * Finished lists are swapped into the members under mutex_, and the getters copy them out under
 * the same lock. A walk holds walkMutex_ for its whole run and takes mutex_ only at the end, so
 * the lock order is walkMutex_ then mutex_.
 */
#include "packages/HVSharingPackageManager.h"

#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/HVLog.h"
#include "core/HVText.h"
#include "packages/HVPackageConstants.h"
#include "packages/HVSafePath.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace hv {
namespace fs = std::filesystem;
namespace {
// Trailing slashes are trimmed but a lone "/" is kept. For example, "/a//" plus "b" gives "/a/b",
// "/" plus "b" gives "/b", and an empty base returns the component unchanged.
std::string appendPathComponent(std::string base, const std::string& component) {
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base.empty()) return component;
    if (base != "/") base.push_back('/');
    return base + component;
}

std::string packagesFolderBelow(const std::string& root) { return appendPathComponent(root, kPackagesFolderName); }

// Unreserved characters and the sub-delimiters, ":" and "@" stay; everything else
// (including "/", "?", "#", "%" and every non-ASCII byte) is escaped.
std::string percentEscapePathComponent(const std::string& text) {
    return HVText::percentEscaped(text, "!$&'()*+,;=:@");
}

// Package file names in the packages folder, sorted so that lists are stable.
std::vector<std::string> packageFileNames(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // A folder that cannot be opened gives an empty list and is not logged.
    if (ec) return names;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        // An error partway through stops the walk, and the names gathered so far are still sorted
        // and returned.
        if (ec) {
            HVLog("HVSharingPackageManager: listing {}: {}", folder, ec.message());
            break;
        }
        const std::string name = it->path().filename().string();
        // The test is only on the extension's text, not on a dot before it, so a name ending in
        // the bare extension passes too.
        if (name.starts_with('.') || !name.ends_with(kSyncPackageExtension)) continue;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string packageNameOf(const std::string& fileName) {
    const std::string extension = std::string(".") + kSyncPackageExtension;
    // For example, "Trip." plus the extension gives "Trip". A name that is only ".", the extension
    // or anything else without the dotted extension comes back unchanged.
    if (fileName.ends_with(extension) && fileName.size() > extension.size()) {
        return fileName.substr(0, fileName.size() - extension.size());
    }
    return fileName;
}
}  // namespace

namespace {
// This is set only after the first refresh has finished, so existingSharedManager never returns a
// manager with unfilled lists.
std::atomic<HVSharingPackageManager*> gSharedManager{nullptr};
}  // namespace

HVSharingPackageManager& HVSharingPackageManager::sharedManager() {
    // The function-local static runs this once even when several threads call it first, and the
    // others wait until the lists are filled.
    static HVSharingPackageManager* const manager = [] {
        auto* m = new HVSharingPackageManager();
        m->refreshLocalSharingPackages();
        gSharedManager = m;
        return m;
    }();
    return *manager;
}

HVSharingPackageManager* HVSharingPackageManager::existingSharedManager() { return gSharedManager.load(); }

std::string HVSharingPackageManager::fileNameForSyncPackage(const std::string& name) {
    std::string path = appendPathComponent(packagesFolderBelow(HVAppSettings::rootDirectory()), name);
    // The extension is appended only when absent, so "Trip" and "Trip." plus the extension give
    // the same path.
    if (!name.ends_with(kSyncPackageExtension)) path += std::string(".") + kSyncPackageExtension;
    return path;
}

std::string HVSharingPackageManager::fileNameForSyncPackage(const std::string& name, const std::string& rootFolder) {
    return appendPathComponent(packagesFolderBelow(rootFolder), name) + "." + kSyncPackageExtension;
}

std::optional<std::string> HVSharingPackageManager::safeFileNameForSyncPackage(const std::string& name,
                                                                               HVError* error) {
    const std::string folder = packagesFolderBelow(HVAppSettings::rootDirectory());
    // A "/" is refused here with EPERM before HVSafePath sees the name, so the name cannot reach
    // outside the packages folder.
    if (name.find('/') != std::string::npos) {
        if (error) {
            *error = HVError{kSafePathErrorDomain, EPERM,
                             "Refusing unsafe package name \"" + name + "\": it contains a \"/\""};
        }
        return std::nullopt;
    }
    // The joined path is only a check. The returned path is built exactly as
    // fileNameForSyncPackage(name) builds it.
    if (!HVSafePath::join(folder, name, error)) return std::nullopt;
    return fileNameForSyncPackage(name);
}

std::string HVSharingPackageManager::URLForSyncPackage(const std::string& name, const std::string& baseURL) {
    std::string url = baseURL;
    // A base URL with or without a trailing "/" gives the same result, and an empty base gives a
    // path starting with "/".
    if (url.empty() || url.back() != '/') url.push_back('/');
    return url + kPackagesFolderName + "/" + percentEscapePathComponent(name + "." + kSyncPackageExtension);
}

void HVSharingPackageManager::refreshLocalSharingPackages() {
    generateListOfSyncPackages();
    generateListOfAdvancedSyncPackages();
}

void HVSharingPackageManager::generateListOfSyncPackages() {
    std::vector<std::string> list;
    // The list is built without the lock, so readers wait only for the swap.
    for (const auto& fileName : packageFileNames(HVAppSettings::packagesDirectory())) {
        list.push_back(packageNameOf(fileName));
    }
    std::lock_guard lock(mutex_);
    listOfSyncPackages_ = std::move(list);
}

void HVSharingPackageManager::generateListOfAdvancedSyncPackages() {
    const std::string folder = HVAppSettings::packagesDirectory();
    std::vector<Plist> list;
    // This lock serialises whole walks, because each walk reads readPackages_ and then replaces
    // it.
    std::lock_guard walk(walkMutex_);
    std::unordered_map<std::string, ReadPackage> seen;
    for (const auto& fileName : packageFileNames(folder)) {
        const std::string path = appendPathComponent(folder, fileName);
        struct stat st {};
        // A file that cannot be stat'ed is left out of the list and also out of the new cache.
        if (::stat(path.c_str(), &st) != 0) {
            HVLog("generateListOfAdvancedSyncPackages: error: {}", posixError(errno, path).description);
            continue;
        }
        const auto modified =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        const HVSharingPackageFile::Stamp stamp = HVSharingPackageFile::stampOf(st);
        ReadPackage read{stamp, std::nullopt};
        bool keep = true;
        // The file is parsed again only if it is new to the cache or its stamp changed. A cached
        // entry still gets a fresh databaseFileExists check below.
        if (const auto known = readPackages_.find(path); known != readPackages_.end() && known->second.stamp == stamp) {
            read.databaseFileName = known->second.databaseFileName;
        } else {
            HVError error;
            read.databaseFileName =
                HVSharingPackageFile::lastDatabaseFileName(HVSharingPackageFile::read(path, &error));
            // A file that could not be read this time (rather than one that is no
            // package) is tried again by the next walk.
            keep = error.domain != "NSPOSIXErrorDomain";
        }
        // The same answer as doesSharingPackageContainiOSDatabase, from the package as last read.
        const bool withDatabase =
            read.databaseFileName && HVSharingPackageFile::databaseFileExists(*read.databaseFileName);
        // Only kept packages go into the cache, but every package gets a list entry.
        if (keep) seen.insert_or_assign(path, std::move(read));
        Plist entry = Plist::dict();
        entry.set(kPackageListTitleKey, packageNameOf(fileName));
        entry.set(kPackageListPathKey, path);
        entry.set(kPackageListLastModifiedKey, Plist(modified));
        entry.set(kPackageListStatusImageKey, withDatabase ? kStatusImageWithDatabase : kStatusImageWithoutDatabase);
        list.push_back(std::move(entry));
    }
    // The cache is replaced rather than merged, so packages that left the folder are forgotten.
    readPackages_ = std::move(seen);
    std::lock_guard lock(mutex_);
    listOfAdvancedSyncPackages_ = std::move(list);
}

std::vector<std::string> HVSharingPackageManager::listOfSyncPackages() const {
    std::lock_guard lock(mutex_);
    return listOfSyncPackages_;
}

std::vector<Plist> HVSharingPackageManager::listOfAdvancedSyncPackages() const {
    std::lock_guard lock(mutex_);
    return listOfAdvancedSyncPackages_;
}

}  // namespace hv

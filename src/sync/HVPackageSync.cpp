#include "sync/HVPackageSync.h"

#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/HVFileIO.h"
#include "core/HVLog.h"
#include "core/UserDefaults.h"
#include "database/HViOSDatabaseGeneratorUtil.h"
#include "packages/HVPackageConstants.h"
#include "packages/HVSafePath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace hv {
namespace {

std::string lastComponent(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

HVError refusal(const std::string& text) { return HVError{kSafePathErrorDomain, EPERM, text}; }

// The folder as it is on disk, links resolved as far as it exists; lexically
// normal beyond that.
fs::path resolved(const std::string& path) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) out = fs::absolute(path, ec).lexically_normal();
    return out;
}

bool isWithin(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

std::string xdgFolder(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value && *value == '/') return std::string(value) + "/Halvena";
    return HVAppSettings::homeDirectory() + "/" + fallback + "/Halvena";
}

}  // namespace

HVSyncFolders HVSyncFolders::current() {
    HVSyncFolders folders;
    folders.mediaRoot = HVAppSettings::mediaRootDirectory();
    folders.databases = HVAppSettings::databasesDirectory();
    folders.protectedFolders = {
        HVAppSettings::packagesDirectory(),
        folders.databases,
        fs::path(UserDefaults::preferencesPath()).parent_path().string(),
        HVAppSettings::applicationSupportDirectory(),
        xdgFolder("XDG_STATE_HOME", ".local/state"),
    };
    for (const auto& folder : folders.protectedFolders) {
        if (!folder.empty()) folders.resolvedProtectedFolders.push_back(resolved(folder).string());
    }
    return folders;
}

std::optional<std::string> HVPackageSync::refusalReason(std::string_view name) {
    if (auto reason = HVSafePath::refusalReason(name)) return reason;
    for (std::size_t start = 0; start < name.size();) {
        if (name[start] == '.') return "it has a component beginning with \".\"";
        const auto slash = name.find('/', start);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::nullopt;
}

bool HVPackageSync::isDatabaseEntry(const Plist& entry, HVDatabaseEntryRule rule) {
    if (rule == HVDatabaseEntryRule::ByFlag) {
        const Plist* flag = entry.get(kFileiOSDatabaseKey);
        return flag && flag->boolValue();
    }
    const Plist* name = entry.get(kFileNameKey);
    return name && name->isString() && endsWith(name->stringValue(), std::string(".") + kiOSDatabaseExtension);
}

std::optional<HVSyncDestination> HVPackageSync::destinationFor(const Plist& entry, HVDatabaseEntryRule rule,
                                                               const HVSyncFolders& folders, HVError* error) {
    HVError ignored;
    HVError& err = error ? *error : ignored;
    const Plist* nameValue = entry.get(kFileNameKey);
    const std::string name = nameValue && nameValue->isString() ? nameValue->stringValue() : std::string();
    if (const auto reason = refusalReason(name)) {
        // The safe-path text (with its escaping of control characters) for every refusal of a name.
        if (!HVSafePath::join(folders.mediaRoot.empty() ? "/" : folders.mediaRoot, name, &err)) return std::nullopt;
        err = refusal("Refusing unsafe file name \"" + name + "\": " + *reason);
        return std::nullopt;
    }
    HVSyncDestination destination;
    destination.database = isDatabaseEntry(entry, rule);
    if (destination.database) {
        const std::string file = lastComponent(name);
        const std::string suffix = std::string(".") + kiOSDatabaseExtension;
        if (file.size() <= suffix.size() || !endsWith(file, suffix)) {
            err = refusal("Refusing database entry \"" + name + "\": it does not name a ." + kiOSDatabaseExtension +
                          " file");
            return std::nullopt;
        }
        const auto path = HVSafePath::join(folders.databases, file, &err);
        if (!path) return std::nullopt;
        destination.path = *path;
        return destination;
    }
    const auto path = HVSafePath::join(folders.mediaRoot, name, &err);
    if (!path) return std::nullopt;
    // The media folder may lie anywhere, even around our own folders: what counts
    // is where the file would really land, links on the way included.
    const fs::path landing = resolved(*path);
    const bool known = !folders.resolvedProtectedFolders.empty();
    for (std::size_t i = 0; i < (known ? folders.resolvedProtectedFolders : folders.protectedFolders).size(); ++i) {
        const std::string& folder = known ? folders.resolvedProtectedFolders[i] : folders.protectedFolders[i];
        if (folder.empty()) continue;
        if (isWithin(landing, known ? fs::path(folder) : resolved(folder))) {
            err =
                refusal("Refusing \"" + name + "\": it would land in " + folder + ", which holds Halvena's own files");
            return std::nullopt;
        }
    }
    destination.path = *path;
    return destination;
}

bool HVPackageSync::installReceivedFile(const std::string& staging, const std::string& destination, HVError* error) {
    const auto fail = [&](int err, const std::string& what) {
        if (error) *error = posixError(err, what);
        return false;
    };
    const int fd = ::open(staging.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(errno, staging);
    // The data reaches the disk before the name does, so a crash never leaves a
    // complete-looking file of the wrong contents; the mode is a new file's.
    const bool ok = ::fsync(fd) == 0 && ::fchmod(fd, newFileMode()) == 0;
    const int err = errno;
    ::close(fd);
    if (!ok) return fail(err, staging);
    struct stat st {};
    if (::lstat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (error) *error = HVError{kSafePathErrorDomain, EISDIR, "A folder is in the way: " + destination};
        return false;
    }
    if (::rename(staging.c_str(), destination.c_str()) != 0) return fail(errno, destination);
    syncFolderOf(destination);
    return true;
}

void HVPackageSync::registerReceivedDatabase(const std::string& path, HVDatabaseHost* host) {
    HViOSDatabaseGeneratorUtil::addNewDatabase(lastComponent(path));
    if (!host) return;
    // The coordinator opens the load list when it is next built.
    host->unloadAllDatabases();
    host->reloadSourceListFromCoreData();
}

bool HVPackageSync::hasRoomFor(const std::string& folder, std::uint64_t bytes, HVError* error) {
    fs::path probe(folder);
    std::error_code ec;
    while (!probe.empty() && !fs::exists(probe, ec) && probe != probe.root_path()) probe = probe.parent_path();
    struct statvfs vfs {};
    if (::statvfs(probe.empty() ? "." : probe.c_str(), &vfs) != 0) return true;  // cannot tell: let the write say
    const auto available = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    if (available >= bytes) return true;
    if (error) {
        const auto missing = bytes - available;
        *error = HVError{
            "NSPOSIXErrorDomain", ENOSPC,
            "Not enough room on the disk: it needs " + std::to_string((missing + 999'999) / 1'000'000) + " MB more"};
    }
    return false;
}

}  // namespace hv

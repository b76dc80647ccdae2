#include "sync/HVPackageSync.h"

#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/HVFileIO.h"
#include "core/HVLog.h"
#include "core/HVUtil.h"
#include "core/MainQueue.h"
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

HVError refusal(const std::string& text) { return HVError{kSafePathErrorDomain, EPERM, text}; }

// The folder as it is on disk, links resolved as far as it exists; lexically
// normal beyond that.
fs::path resolved(const std::string& path) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) out = fs::absolute(path, ec).lexically_normal();
    return out;
}

// Where path lands, links followed: its folder as resolved before in this pass, and
// its own name looked at (a link there is resolved in full, as is anything else).
fs::path landingOf(const std::string& path, HVLandingCache* cache, bool* absent) {
    if (!cache) return resolved(path);
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return resolved(path);
    const std::string folder = path.substr(0, slash);
    auto known = cache->resolvedFolders.find(folder);
    if (known == cache->resolvedFolders.end())
        known = cache->resolvedFolders.emplace(folder, resolved(folder).string()).first;
    fs::path landing = fs::path(known->second) / path.substr(slash + 1);
    struct stat st {};
    if (::lstat(landing.c_str(), &st) != 0) {
        if (absent) *absent = errno == ENOENT;
    } else if (S_ISLNK(st.st_mode)) {
        return resolved(path);
    }
    return landing;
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
    return name && name->isString() && name->stringValue().ends_with(std::string(".") + kiOSDatabaseExtension);
}

std::optional<HVSyncDestination> HVPackageSync::destinationFor(const Plist& entry, HVDatabaseEntryRule rule,
                                                               const HVSyncFolders& folders, HVError* error,
                                                               HVLandingCache* cache) {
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
        // A name ending in "/" names a folder, never a database file.
        const std::string file = name.ends_with('/') ? std::string() : HVUtil::lastPathComponent(name);
        const std::string suffix = std::string(".") + kiOSDatabaseExtension;
        if (file.size() <= suffix.size() || !file.ends_with(suffix)) {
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
    const fs::path landing = landingOf(*path, cache, &destination.absent);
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
    if (!installReceivedFileUnsynced(staging, destination, newFileMode(), error)) return false;
    syncFolderOf(destination);
    return true;
}

bool HVPackageSync::installReceivedFileUnsynced(const std::string& staging, const std::string& destination, mode_t mode,
                                                HVError* error) {
    const auto fail = [&](int err, const std::string& what) {
        if (error) *error = posixError(err, what);
        return false;
    };
    const int fd = ::open(staging.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(errno, staging);
    // The data (and the mode, a new file's) reach the disk before the name does, so a
    // crash never leaves a complete-looking file of the wrong contents.
    const bool ok = ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!ok) return fail(err, staging);
    // A file is never renamed over a folder (the system refuses it too).
    if (::rename(staging.c_str(), destination.c_str()) != 0) {
        struct stat st {};
        if (errno == EISDIR || (::lstat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
            if (error) *error = HVError{kSafePathErrorDomain, EISDIR, "A folder is in the way: " + destination};
            return false;
        }
        return fail(errno, destination);
    }
    return true;
}

void HVPackageSync::registerReceivedDatabase(const std::string& path, HVDatabaseHost* host) {
    HViOSDatabaseGeneratorUtil::addNewDatabase(HVUtil::lastPathComponent(path));
    if (!host) return;
    // The coordinator opens the load list when it is next built.
    host->unloadAllDatabases();
    host->reloadSourceListFromCoreData();
}

bool HVPackageSync::hasRoomFor(const std::string& folder, std::uint64_t bytes, HVError* error) {
    const auto available = availableBytes(folder);
    if (!available || *available >= bytes) return true;  // cannot tell: let the write say
    if (error) *error = noRoomError(bytes - *available);
    return false;
}

std::optional<std::uint64_t> HVPackageSync::availableBytes(const std::string& folder) {
    fs::path probe(folder);
    std::error_code ec;
    while (!probe.empty() && !fs::exists(probe, ec) && probe != probe.root_path()) probe = probe.parent_path();
    struct statvfs vfs {};
    if (::statvfs(probe.empty() ? "." : probe.c_str(), &vfs) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

HVError HVPackageSync::noRoomError(std::uint64_t missing) {
    return HVError{
        "NSPOSIXErrorDomain", ENOSPC,
        "Not enough room on the disk: it needs " + std::to_string((missing + 999'999) / 1'000'000) + " MB more"};
}

// ---------------------------------------------------------------- HVFileInstaller

HVFileInstaller::HVFileInstaller(std::size_t threads) : threadCount_(std::max<std::size_t>(threads, 1)) {}

HVFileInstaller::~HVFileInstaller() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void HVFileInstaller::install(const std::string& staging, const std::string& destination, mode_t mode, Done done) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(Job{staging, destination, mode, std::move(done)});
        urgent_ = false;
        // The threads start with the first files and stay for the installer's life.
        if (threads_.size() < threadCount_ && threads_.size() < jobs_.size() + busy_)
            threads_.emplace_back([this] { work(); });
    }
    wake_.notify_one();
}

void HVFileInstaller::flushNow() {
    {
        std::lock_guard lock(mutex_);
        urgent_ = true;
    }
    wake_.notify_all();
}

void HVFileInstaller::wait() {
    flushNow();
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return jobs_.empty() && busy_ == 0 && flushing_ == 0 && renamed_.empty(); });
}

void HVFileInstaller::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, and everything given is done
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        ++busy_;
        lock.unlock();
        // Flushed, then renamed: side by side with the other threads' files.
        HVError error;
        const bool ok = HVPackageSync::installReceivedFileUnsynced(job.staging, job.destination, job.mode, &error);
        if (!ok) {
            MainQueue::async([done = std::move(job.done), error] {
                if (done) done(error);
            });
        }
        lock.lock();
        if (ok) {
            const auto slash = job.destination.rfind('/');
            renamed_[slash == std::string::npos ? "." : job.destination.substr(0, slash)].push_back(std::move(job));
        }
        --busy_;
        // A folder goes to the disk once for many of its files: when it has a batch of
        // them, or when no file is left to flush and none came for a moment (or the
        // caller has no more to give). The thread that finds the work drained waits
        // for that moment; the others leave the folders to it.
        for (;;) {
            bool drained = jobs_.empty() && busy_ == 0;
            if (drained && !renamed_.empty() && !urgent_ && !stopping_) {
                if (delaying_) break;
                delaying_ = true;
                wake_.wait_for(lock, kFolderDelay, [&] { return !jobs_.empty() || urgent_ || stopping_; });
                delaying_ = false;
                drained = jobs_.empty() && busy_ == 0;
            }
            std::vector<std::vector<Job>> batches;
            for (auto it = renamed_.begin(); it != renamed_.end();) {
                if (drained || it->second.size() >= kFolderBatch) {
                    batches.push_back(std::move(it->second));
                    it = renamed_.erase(it);
                } else {
                    ++it;
                }
            }
            if (batches.empty()) break;
            ++flushing_;
            lock.unlock();
            // Every rename of the batch is in the folder's flush: then its files are in place.
            std::vector<Done> dones;
            for (auto& batch : batches) {
                syncFolderOf(batch.front().destination);
                for (auto& done : batch) dones.push_back(std::move(done.done));
            }
            MainQueue::async([dones = std::move(dones)] {
                for (const auto& done : dones)
                    if (done) done(std::nullopt);
            });
            lock.lock();
            --flushing_;
        }
        if (jobs_.empty() && busy_ == 0 && flushing_ == 0 && renamed_.empty()) idle_.notify_all();
    }
}

}  // namespace hv

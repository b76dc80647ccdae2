#include "sync/HVHardDriveSyncEngine.h"

#include "packages/HVPackageVerifier.h"
#include "sync/HVPackageSync.h"

#include "core/Clock.h"
#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/HVFileIO.h"
#include "core/HVFolderHandle.h"
#include "core/HVLog.h"
#include "core/HVText.h"
#include "core/HVUtil.h"
#include "core/KDUtility.h"
#include "core/MainQueue.h"
#include "core/MainThreadGate.h"
#include "core/UserDefaults.h"
#include "packages/HVFileComparator.h"
#include "packages/HVPackageConstants.h"
#include "packages/HVSafePath.h"
#include "packages/HVSharingPackageFile.h"
#include "packages/HVSharingPackageManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace hv {
namespace fs = std::filesystem;

// Lives as long as the engine or the copy, whichever is longer: the copy reaches
// the page only through it, and stops waiting for the main thread once the
// engine has gone.
struct HVHardDriveSyncEngine::Shared {
    MainThreadGate gate;
    // Work for the main thread, run in order in batches: a copy of many small
    // files must not wake the main thread for every file.
    struct Work {
        std::function<void()> work;
        bool mayBeReplaced;
    };
    std::mutex queueMutex;
    std::vector<Work> queued;
    bool drainPosted = false;
    Clock::TimePoint lastDrainPosted{};
};

namespace {
// How long interface updates that later ones may replace wait for them.
constexpr auto kCoalescing = std::chrono::milliseconds(40);
}  // namespace

// Everything a copy needs, fixed when it starts so the page may change meanwhile.
struct HVHardDriveSyncEngine::Job {
    bool toHardDrive = true;
    std::string sourcePackage;
    std::string targetPackage;
    std::string packageRefusal;  // why the target package name was refused, if it was
    std::string sourceRoot;
    std::string targetRoot;
    std::string mediaRoot;
    std::string databaseFolder;
    // Where files from the drive may land here (the rules both transports share).
    HVSyncFolders folders;
    // Import: files of the right size are digested too, and those of other content replaced.
    bool compareContents = false;
    // Export: the package file below the drive's folder. Import: the chosen
    // package file below the drive's folder.
    std::string packageOnDrive;
    std::shared_ptr<std::atomic<bool>> isSyncing;
    std::shared_ptr<Shared> shared;
    HVDatabaseHost* host = nullptr;
};

namespace {

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string parentFolder(const std::string& path) {
    return fs::path(withoutTrailingSlashes(path)).parent_path().string();
}

// The path's segments keep the sub-delimiters, ":" and "@"; the slashes between them stay.
std::string fileURLForPath(const std::string& path) {
    std::string url = "file://" + HVText::percentEscaped(path, "/!$&'()*+,;=:@");
    if (url.back() != '/') url.push_back('/');
    return url;
}

std::string pathForFileURL(const std::string& url) {
    constexpr std::string_view scheme = "file://";
    if (url.compare(0, scheme.size(), scheme) != 0) return url;
    std::string rest = url.substr(scheme.size());
    if (rest.starts_with("localhost/")) rest.erase(0, 9);
    return percentDecode(rest);
}

HVError refusal(const std::string& description) { return HVError{kSafePathErrorDomain, EPERM, description}; }

std::string dirPart(const std::string& relative) {
    const auto slash = relative.rfind('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

std::string errorText(int error) { return std::generic_category().message(error); }

// A folder of this machine, made with every missing folder above it when asked
// (as the copy routine does); links here are the user's own and are followed.
std::optional<HVFolderHandle> openLocalFolder(const std::string& path, bool create, int* error) {
    if (create) {
        std::error_code ec;
        fs::create_directories(path, ec);
    }
    return HVFolderHandle::open(path, false, false, error);
}

// Where an entry's file is read and written: below one of the run's folders.
enum class Side { Media, Databases, Drive };

struct EntryPaths {
    std::string name;
    bool database = false;
    Side sourceSide = Side::Media;
    std::string sourceRelative;
    Side targetSide = Side::Drive;
    std::string targetRelative;
    // Whole paths, for messages only.
    std::string source;
    std::string target;
};

// A database entry names "<databases folder>/<file>.halvena"; only the last part
// decides where it lands here, and it must be a store file, never the load list.
bool refuseDatabaseName(const std::string& name, HVError* error) {
    const std::string file = HVUtil::lastPathComponent(name);
    const std::string suffix = std::string(".") + kiOSDatabaseExtension;
    if (file.size() <= suffix.size() || file.front() == '.' ||
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
        *error =
            refusal("Refusing database entry \"" + name + "\": it does not name a ." + kiOSDatabaseExtension + " file");
        return true;
    }
    return false;
}

// Where an entry is read and where it lands, or why it may not be copied at all.
// The names are only checked here; the folders are walked when the file is copied.
std::optional<EntryPaths> pathsForEntry(const Plist& entry, bool toHardDrive, const std::string& sourceRoot,
                                        const std::string& targetRoot, const std::string& databaseFolder,
                                        const HVSyncFolders& folders, HVError* error) {
    // What comes from a drive lands here only where a file from a peer may:
    // one set of rules for both transports.
    if (!toHardDrive && !HVPackageSync::destinationFor(entry, HVDatabaseEntryRule::ByFlag, folders, error)) {
        return std::nullopt;
    }
    EntryPaths paths;
    paths.name = HVSharingPackageFile::stringValue(entry, kFileNameKey).value_or("");
    paths.database = HVSharingPackageFile::flagValue(entry, kFileiOSDatabaseKey);
    const std::string& name = paths.name;
    if (HVSafePath::refusalReason(name)) {
        HVSafePath::join(sourceRoot, name, error);
        return std::nullopt;
    }
    const std::string media = std::string(HVHardDriveSyncEngine::kMediaFolderName) + "/";
    if (paths.database) {
        if (refuseDatabaseName(name, error)) return std::nullopt;
        if (toHardDrive) {
            // The local store must lie directly in the databases folder.
            const std::string folder = HVUtil::lastPathComponent(databaseFolder);
            if (name != folder + "/" + HVUtil::lastPathComponent(name)) {
                *error =
                    refusal("Refusing database entry \"" + name + "\": it is not in the folder \"" + folder + "\"");
                return std::nullopt;
            }
            paths.sourceSide = Side::Databases;
            paths.sourceRelative = HVUtil::lastPathComponent(name);
            paths.targetSide = Side::Drive;
            paths.targetRelative = name;
        } else {
            paths.sourceSide = Side::Drive;
            paths.sourceRelative = name;
            paths.targetSide = Side::Databases;
            paths.targetRelative = HVUtil::lastPathComponent(name);
        }
    } else if (toHardDrive) {
        paths.sourceSide = Side::Media;
        paths.sourceRelative = name;
        paths.targetSide = Side::Drive;
        paths.targetRelative = media + name;
    } else {
        paths.sourceSide = Side::Drive;
        paths.sourceRelative = media + name;
        paths.targetSide = Side::Media;
        paths.targetRelative = name;
    }
    const auto rootOf = [&](Side side) {
        if (side == Side::Databases) return databaseFolder;
        return (side == Side::Drive) == toHardDrive ? targetRoot : sourceRoot;
    };
    const auto source = HVSafePath::join(rootOf(paths.sourceSide), paths.sourceRelative, error);
    const auto target = source ? HVSafePath::join(rootOf(paths.targetSide), paths.targetRelative, error) : std::nullopt;
    if (!source || !target) return std::nullopt;
    paths.source = *source;
    paths.target = *target;
    return paths;
}

std::optional<std::int64_t> declaredSize(const Plist& entry) { return HVFileComparator::packageSize(entry); }

std::string linkRefusal(const std::string& name, const std::string& root, const std::string& link) {
    return "Refusing \"" + name + "\": the drive has a symbolic link at " + root + "/" + link;
}

// The bytes of source into out, at most limit of them; the count in *copied.
bool copyBytes(int source, int out, std::uint64_t limit, std::uint64_t* copied) {
    // The kernel copies within and between most file systems without the data
    // passing through here; where it cannot (FUSE drives, across some mounts) a
    // plain loop goes on from where it stopped.
    bool kernelCopy = true;
    std::vector<char> buffer;
    while (*copied < limit) {
        const std::uint64_t want = std::min<std::uint64_t>(limit - *copied, std::uint64_t{1} << 30);
        if (kernelCopy) {
            const ssize_t n = ::copy_file_range(source, nullptr, out, nullptr, want, 0);
            if (n > 0) {
                *copied += static_cast<std::uint64_t>(n);
                continue;
            }
            // The end of the file, once the kernel has copied from it (the copy asks one
            // byte past the size the package says, and gets none).
            if (n == 0 && *copied > 0) break;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL &&
                errno != EBADF && errno != EPERM) {
                return false;
            }
            // 0 at the start may also mean "not here" (files that claim to be empty): the loop below tells.
            kernelCopy = false;
            buffer.resize(std::size_t{1} << 20);
        }
        const ssize_t n = ::read(source, buffer.data(), std::min<std::uint64_t>(buffer.size(), want));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        if (!writeAll(out, buffer.data(), static_cast<std::size_t>(n))) return false;
        *copied += static_cast<std::uint64_t>(n);
    }
    return true;
}

// A new file beside name in folder, filled and of the size the package says, not
// flushed nor renamed yet; why not when it could not be made (none is left then).
struct WrittenCopy {
    UniqueFd out;
    std::string temp;
};
std::optional<std::string> writeBeside(const HVFolderHandle& folder, const std::string& name,
                                       const std::function<bool(int out, std::uint64_t* written)>& fill,
                                       std::optional<std::int64_t> expected, const struct stat* times,
                                       WrittenCopy* copy) {
    int err = 0;
    copy->out = folder.createTemporary(name, &copy->temp, &err);
    if (!copy->out) return errorText(err);
    const auto fail = [&](std::string reason) {
        copy->out.reset();
        folder.remove(copy->temp);
        return std::optional<std::string>(std::move(reason));
    };
    std::uint64_t written = 0;
    if (!fill(copy->out.get(), &written)) return fail(errorText(errno));
    if (expected && written != static_cast<std::uint64_t>(*expected)) {
        return fail(written > static_cast<std::uint64_t>(*expected)
                        ? fmt::format("the file holds more than the {} bytes the package says", *expected)
                        : fmt::format("the file holds {} bytes, the package says {}", written, *expected));
    }
    if (times) {
        // The modification date stays, as a file browser's copy would keep it.
        const timespec both[2] = {times->st_atim, times->st_mtim};
        ::futimens(copy->out.get(), both);
    }
    return std::nullopt;
}

// Gives a written copy its name once its contents are on the disk; the old file (or
// none) stays when that fails, and the copy goes. The folder is the caller's to flush.
std::optional<std::string> nameFlushedCopy(const HVFolderHandle& folder, const std::string& name, WrittenCopy& copy,
                                           bool flushed, int flushError) {
    int err = flushError;
    const auto fail = [&](std::string reason) {
        copy.out.reset();
        folder.remove(copy.temp);
        return std::optional<std::string>(std::move(reason));
    };
    if (!flushed) return fail(errorText(err));
    // A network or FUSE file system may report a failed write only here.
    if (::close(copy.out.release()) != 0) return fail(errorText(errno));
    if (!folder.rename(copy.temp, name, &err)) return fail(errorText(err));
    return std::nullopt;
}

// Writes a new file beside name in folder and gives it that name only once its
// contents are on the disk and of the size the package says; the folder is flushed
// after. The old file (or none) stays when anything fails. Nullopt when it worked,
// else why not.
std::optional<std::string> writeInto(const HVFolderHandle& folder, const std::string& name,
                                     const std::function<bool(int out, std::uint64_t* written)>& fill,
                                     std::optional<std::int64_t> expected, const struct stat* times) {
    WrittenCopy copy;
    if (auto why = writeBeside(folder, name, fill, expected, times, &copy)) return why;
    int err = 0;
    const bool flushed = flushFile(copy.out.get(), &err);
    if (auto why = nameFlushedCopy(folder, name, copy, flushed, err)) return why;
    if (!folder.flush(&err)) return errorText(err);
    return std::nullopt;
}

// Two names that differ only in capitals name one file on a drive that does not
// tell them apart (FAT): the second would find the first in its place. A name
// is another spelling there when the folder finds it but does not list it.
class CaseGuard {
public:
    // The earlier entry whose file this one's drive name reaches, if any.
    // beforeListing: copies not yet named get their names, so that the listing shows them.
    std::optional<std::string> sameFileAs(const HVFolderHandle& drive, const std::string& relative,
                                          const std::string& name, const std::function<void()>& beforeListing) {
        // Folded more widely than any drive folds: the listing below tells for sure.
        std::string folded;
        icu::UnicodeString::fromUTF8(relative).foldCase().toUTF8String(folded);
        const auto [it, inserted] = seen_.emplace(folded, std::make_pair(relative, name));
        if (inserted || it->second.first == relative) return std::nullopt;
        beforeListing();
        if (!reachedByOtherSpelling(drive, relative)) return std::nullopt;
        return it->second.second;
    }

private:
    static bool reachedByOtherSpelling(const HVFolderHandle& drive, const std::string& relative) {
        std::optional<HVFolderHandle> folder = drive.openFolder("", true, false, nullptr);
        std::size_t start = 0;
        while (folder) {
            const std::size_t slash = relative.find('/', start);
            const std::string part = relative.substr(start, slash == std::string::npos ? slash : slash - start);
            const auto listed = folder->names();
            if (std::find(listed.begin(), listed.end(), part) == listed.end()) {
                return folder->statEntry(part, nullptr).has_value();
            }
            if (slash == std::string::npos) return false;
            folder = folder->openFolder(part, true, false, nullptr);
            start = slash + 1;
        }
        return false;
    }
    // Folded drive name -> (drive name, entry name).
    std::unordered_map<std::string, std::pair<std::string, std::string>> seen_;
};

// A whole file read through a folder handle, as far as a package may be long.
std::optional<std::string> readPackageBytes(const HVFolderHandle& folder, const std::string& name, bool noFollow,
                                            struct stat* identity, std::string* why) {
    int err = 0;
    const UniqueFd in = folder.openForReading(name, noFollow, &err);
    if (!in) {
        *why = err == ELOOP ? "it is a symbolic link" : errorText(err);
        return std::nullopt;
    }
    ::fstat(in.get(), identity);
    if (static_cast<std::uint64_t>(identity->st_size) > HVSharingPackageFile::kMaxFileBytes) {
        *why = "it is too large for a package";
        return std::nullopt;
    }
    std::string bytes;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = errorText(errno);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > HVSharingPackageFile::kMaxFileBytes) {
            *why = "it is too large for a package";
            return std::nullopt;
        }
    }
    return bytes;
}

// What the files of one side still need on its file system.
struct RoomNeed {
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
};
constexpr std::uint64_t kMaxNeed = std::uint64_t{1} << 62;

// Only files whose target lacks the package's size count; each may take up to
// a block more than its size. The package file's own need is the caller's.
// *counted: which entries were counted (are missing or of another size).
std::map<Side, RoomNeed> roomNeeded(const std::vector<const Plist*>& entries,
                                    const std::function<std::optional<EntryPaths>(const Plist&)>& pathsOf,
                                    std::vector<char>* counted) {
    std::map<Side, RoomNeed> needs;
    counted->assign(entries.size(), 0);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto paths = pathsOf(*entries[i]);
        const auto size = paths ? declaredSize(*entries[i]) : std::nullopt;
        if (!size || *size < 0) continue;
        struct stat st {};
        if (::lstat(paths->target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == *size) continue;
        (*counted)[i] = 1;
        auto& need = needs[paths->targetSide];
        // (Saturating: a package's sizes may add up to more than 64 bits hold.)
        need.bytes = std::min(need.bytes + static_cast<std::uint64_t>(*size), kMaxNeed);
        need.files += 1;
    }
    return needs;
}

// Why a side cannot take what it needs (read only, too little room), if it cannot.
std::optional<std::string> roomRefusal(const std::map<Side, RoomNeed>& needs,
                                       const std::function<const HVFolderHandle*(Side)>& rootOf) {
    using Engine = HVHardDriveSyncEngine;
    // The media and databases folders may share a file system.
    std::map<unsigned long, std::pair<Side, std::uint64_t>> byFileSystem;
    std::map<unsigned long, struct statvfs> infos;
    for (const auto& [side, need] : needs) {
        const HVFolderHandle* root = rootOf(side);
        const auto info = root ? root->fileSystemInfo() : std::nullopt;
        if (!info) continue;
        if (info->f_flag & ST_RDONLY) {
            return side == Side::Drive ? std::string(Engine::kDriveReadOnly)
                                       : fmt::format(Engine::kFolderReadOnly, root->path());
        }
        // Some FUSE drives (fusefat) report no blocks at all: their room is unknown, not nil.
        if (info->f_blocks == 0) continue;
        const std::uint64_t block = std::max<std::uint64_t>(info->f_frsize, 1);
        auto& sum = byFileSystem.try_emplace(info->f_fsid, side, 0).first->second.second;
        sum = std::min(sum + need.bytes + std::min(need.files, kMaxNeed / 2 / block) * block, kMaxNeed);
        infos[info->f_fsid] = *info;
    }
    for (const auto& [id, sideAndBytes] : byFileSystem) {
        const auto& info = infos[id];
        const std::uint64_t available = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
        if (sideAndBytes.second <= available) continue;
        const std::uint64_t megabytes = (sideAndBytes.second - available + 999'999) / 1'000'000;
        const Side side = sideAndBytes.first;
        return side == Side::Drive ? fmt::format(Engine::kDriveNeedsRoom, megabytes)
                                   : fmt::format(Engine::kFolderNeedsRoom, rootOf(side)->path(), megabytes);
    }
    return std::nullopt;
}

}  // namespace

void HVHardDriveSyncEngine::toMain(const std::shared_ptr<Shared>& shared, std::function<void()> fn,
                                   bool mayBeReplaced) {
    {
        std::lock_guard lock(shared->queueMutex);
        auto& queued = shared->queued;
        if (mayBeReplaced && !queued.empty() && queued.back().mayBeReplaced) {
            queued.back().work = std::move(fn);
        } else {
            queued.push_back({std::move(fn), mayBeReplaced});
        }
        if (shared->drainPosted) return;
        // Replaceable work waits a little for what replaces it.
        const auto now = Clock::shared().now();
        if (mayBeReplaced && now - shared->lastDrainPosted < kCoalescing) return;
        shared->drainPosted = true;
        shared->lastDrainPosted = now;
    }
    shared->gate.post([shared] { drain(shared); });
}

void HVHardDriveSyncEngine::drain(const std::shared_ptr<Shared>& shared) {
    std::vector<Shared::Work> batch;
    {
        std::lock_guard lock(shared->queueMutex);
        batch.swap(shared->queued);
        shared->drainPosted = false;
    }
    for (auto& item : batch) item.work();
}

bool HVHardDriveSyncEngine::onMainAndWait(const std::shared_ptr<Shared>& shared, std::function<void()> fn) {
    if (!MainQueue::isInstalled() || MainQueue::isMainThread()) return shared->gate.sync(fn);
    // After the updates queued before it, in the order they were sent.
    return shared->gate.sync([shared, fn = std::move(fn)] {
        drain(shared);
        fn();
    });
}

HVHardDriveSyncEngine::HVHardDriveSyncEngine(HVHardDriveSyncListener& listener, HVDatabaseHost* host)
    : listener_(listener), host_(host), shared_(std::make_shared<Shared>()) {}

HVHardDriveSyncEngine::~HVHardDriveSyncEngine() {
    // Stop first: a copy released from a wait below must see it after its current file.
    *isSyncing_ = false;
    shared_->gate.close();
    if (thread_.joinable()) thread_.join();
    // Updates queued after the close never run, and each holds the shared state that
    // holds the queue: let them go, or the two keep each other alive.
    std::vector<Shared::Work> left;
    std::lock_guard lock(shared_->queueMutex);
    left.swap(shared_->queued);
}

void HVHardDriveSyncEngine::awakeFromNib() {
    populateSyncPackages();
    // A package made while this page lives must be offered too.
    auto shared = shared_;
    newPackageObserver_ = ScopedObserver(kNewSharingPackageNotification, [this, shared](const Notification&) {
        shared->gate.post([this] { populateSyncPackages(); });
    });
}

void HVHardDriveSyncEngine::setupDirection() {
    HVLog("HVHardDriveSyncViewController: setupDirection: {}", targetAction_);
    targetPath_.clear();
    if (isToHardDrive()) {
        titleText_ = kToTitle;
        explanationText_ = kToExplanation;
        toFromText_ = kToLabel;
        packageMenuHidden_ = false;
        fromSyncPackageHidden_ = true;
        imageName_ = kExportImage;
        if (const auto saved = UserDefaults::standard().objectForKey(kLastUsedTargetURLKey);
            saved && saved->isString() && !saved->stringValue().empty()) {
            const std::string path = withoutTrailingSlashes(pathForFileURL(saved->stringValue()));
            std::error_code ec;
            if (fs::is_directory(path, ec)) targetPath_ = path;
        }
    } else {
        titleText_ = kFromTitle;
        explanationText_ = kFromExplanation;
        toFromText_ = kFromLabel;
        fromSyncPackage_.clear();
        fromSyncPackageHidden_ = false;
        packageMenuHidden_ = true;
        selectTargetButtonHidden_ = true;
        imageName_ = kImportImage;
    }
    listener_.directionChanged();
    listener_.fromSyncPackageChanged(fromSyncPackage_);
    listener_.targetPathChanged(targetPath_);
    setStatus("");
}

void HVHardDriveSyncEngine::populateSyncPackages() {
    auto& manager = HVSharingPackageManager::sharedManager();
    // Only the names are shown here; the detailed list would read every package file.
    manager.generateListOfSyncPackages();
    syncPackages_.clear();
    syncPackages_.push_back(kSelectOne);
    for (auto& name : manager.listOfSyncPackages()) syncPackages_.push_back(name);
    if (std::find(syncPackages_.begin(), syncPackages_.end(), selectedSyncPackage_) == syncPackages_.end()) {
        selectedSyncPackage_ = kSelectOne;
    }
    listener_.syncPackagesChanged();
}

std::string HVHardDriveSyncEngine::targetFolderForChosenFolder(const std::string& chosenFolder) {
    const std::string folder = withoutTrailingSlashes(chosenFolder);
    if (HVUtil::lastPathComponent(folder) == kHalvenaFolderName) return folder;
    return (folder == "/" ? std::string() : folder) + "/" + kHalvenaFolderName;
}

void HVHardDriveSyncEngine::selectTargetPath(const std::string& chosenFolder, bool remember) {
    if (chosenFolder.empty()) return;
    targetPath_ = targetFolderForChosenFolder(chosenFolder);
    HVLog("HVHardDriveSyncViewController: selectTargetPath: {}", targetPath_);
    listener_.targetPathChanged(targetPath_);
    if (remember) {
        UserDefaults::standard().setString(kLastUsedTargetURLKey, fileURLForPath(targetPath_));
        UserDefaults::standard().synchronize();
    }
}

void HVHardDriveSyncEngine::selectFromSyncPackage(const std::string& packageFile) {
    if (packageFile.empty()) return;
    fromSyncPackage_ = packageFile;
    HVLog("HVHardDriveSyncViewController: selectFromSyncPackage: {}", packageFile);
    listener_.fromSyncPackageChanged(fromSyncPackage_);
    // The package sits in "Packages" of the drive's folder.
    targetPath_ = parentFolder(parentFolder(packageFile));
    listener_.targetPathChanged(targetPath_);
}

bool HVHardDriveSyncEngine::areSyncInputsValid() const {
    // A copy that was asked to stop still runs until its current file is done.
    if (running_) return false;
    if (targetPath_.empty()) return false;
    if (packageMenuHidden_) return !fromSyncPackage_.empty();
    return !selectedSyncPackage_.empty() && selectedSyncPackage_ != kSelectOne;
}

void HVHardDriveSyncEngine::startOrStopSync() {
    if (!areSyncInputsValid()) {
        if (running_ && isSyncing_->exchange(false)) HVLog("HVHardDriveSyncViewController: startOrStopSync: stopping");
        *isSyncing_ = false;
        return;
    }
    if (thread_.joinable()) thread_.join();
    auto job = std::make_shared<Job>();
    job->toHardDrive = isToHardDrive();
    job->databaseFolder = withoutTrailingSlashes(HVAppSettings::databasesDirectory());
    job->folders = HVSyncFolders::current();
    job->compareContents = compareContents_ && !job->toHardDrive;
    const std::string mediaRoot = withoutTrailingSlashes(HVAppSettings::mediaRootDirectory());
    job->mediaRoot = mediaRoot;
    if (job->toHardDrive) {
        job->sourcePackage = HVSharingPackageManager::fileNameForSyncPackage(selectedSyncPackage_);
        job->targetPackage = HVSharingPackageManager::fileNameForSyncPackage(selectedSyncPackage_, targetPath_);
        job->sourceRoot = mediaRoot;
        job->targetRoot = withoutTrailingSlashes(targetPath_);
        job->packageOnDrive = std::string(kPackagesFolderName) + "/" + HVUtil::lastPathComponent(job->targetPackage);
    } else {
        job->sourcePackage = fromSyncPackage_;
        HVError error;
        job->targetPackage =
            HVSharingPackageManager::safeFileNameForSyncPackage(HVUtil::lastPathComponent(fromSyncPackage_), &error)
                .value_or("");
        job->packageRefusal = error.description;
        job->sourceRoot = withoutTrailingSlashes(parentFolder(parentFolder(fromSyncPackage_)));
        job->targetRoot = mediaRoot;
        job->packageOnDrive = HVUtil::lastPathComponent(parentFolder(fromSyncPackage_)) + "/" +
                              HVUtil::lastPathComponent(fromSyncPackage_);
    }
    job->isSyncing = isSyncing_;
    job->shared = shared_;
    job->host = host_;
    *isSyncing_ = true;
    running_ = true;
    setStartOrStopTitle(kStop);
    thread_ = std::thread([this, job] { syncSyncPackage(job); });
}

// One copy, run on the engine's thread: the state its steps share, and the steps.
class HVHardDriveSyncRun {
public:
    HVHardDriveSyncRun(HVHardDriveSyncEngine& engine, std::shared_ptr<HVHardDriveSyncEngine::Job> job)
        : engine_(engine), job_(std::move(job)), shared(job_->shared) {}
    void run();

private:
    using Engine = HVHardDriveSyncEngine;
    using Job = HVHardDriveSyncEngine::Job;
    enum class CopyOutcome { Copied, UpToDate, Failed };

    void post(std::function<void()> fn);
    void showProgress(bool mayBeReplaced);
    void reloadDatabases() const;
    void refuse(const std::string& why);
    bool openFolders();
    void readPackage();
    bool checkRoomAndAccess();
    void findDamagedFiles();
    bool copyEntries();
    void readAhead(std::size_t index);
    void endStopped();
    CopyOutcome copyEntry(const EntryPaths& p, const Plist& entry);
    void copyPackageFile();
    std::optional<std::string> writePackageFile();
    void finishRun();
    void installCopies();

    const HVFolderHandle* rootOf(Side side) const {
        const auto& root = side == Side::Drive ? drive : side == Side::Media ? media : databases;
        return root ? &*root : nullptr;
    }

    HVHardDriveSyncEngine& engine_;
    const std::shared_ptr<Job> job_;
    const std::shared_ptr<HVHardDriveSyncEngine::Shared> shared;
    // The status text and the progress bar as the page should show them now.
    std::string shownStatus;
    double done = 0;
    double total = 0;
    HVHardDriveSyncResult result;
    bool databaseReplaced = false;
    // The drive's folder is opened once; every file below it is reached from this
    // handle, folder by folder, without following a link.
    std::optional<HVFolderHandle> drive;
    std::optional<HVFolderHandle> media;
    std::optional<HVFolderHandle> databases;
    int mediaError = 0;
    int databasesError = 0;
    int err = 0;  // the last error of opening the drive, a folder or the package
    // The package is read once; the bytes read are the ones parsed and the ones written.
    struct stat packageIdentity {};
    std::optional<std::string> packageBytes;
    HVError readError;
    Plist package;
    bool readable = false;
    std::vector<const Plist*> entries;
    // Local files of the package's size whose contents differ from it.
    std::set<std::string> damaged;
    // Per entry: missing, of another size or damaged when the run looked before copying.
    std::vector<char> toCopy;
    CaseGuard caseGuard;
    std::string failure;  // why the last entry failed
    // Copies written and waiting for their flush and name: one at a time, each flush
    // took longer than the copy of a small file. They are flushed side by side, then
    // named in order, then each folder once; before the caseGuard reads a listing,
    // before the package file that promises them is written, and before the run ends.
    struct PendingCopy {
        HVFolderHandle folder;
        WrittenCopy copy;
        std::string targetName;
        std::string entryName;   // for the messages
        dev_t folderDevice = 0;  // the folder's identity, to flush each folder once
        ino_t folderInode = 0;
    };
    std::vector<PendingCopy> pending;
    std::uint64_t pendingBytes = 0;
    static constexpr std::size_t kPendingCopies = 64;
    static constexpr std::uint64_t kPendingBytes = 64u << 20;
    // How far ahead of the copy source files are asked for, and how much of each.
    static constexpr std::size_t kReadAheadEntries = 8;
    static constexpr std::uint64_t kReadAheadBytes = 8u << 20;
};

void HVHardDriveSyncRun::run() {
    HVLog("HVHardDriveSyncViewController: syncSyncPackage: {} -> {}", job_->sourcePackage, job_->targetPackage);
    if (!openFolders()) return;
    readPackage();
    result.fileCount = static_cast<int>(entries.size());
    total = static_cast<double>(entries.size());
    showProgress(true);
    if (readable && !checkRoomAndAccess()) return;
    if (readable && job_->compareContents) findDamagedFiles();
    if (!copyEntries()) return;
    copyPackageFile();
    finishRun();
}

// Interface updates go to the main thread in order and are dropped once the page has gone.
void HVHardDriveSyncRun::post(std::function<void()> fn) {
    HVHardDriveSyncEngine::toMain(shared, [shared = shared, fn = std::move(fn)] {
        if (shared->gate.isOpen()) fn();
    });
}

// Each change is handed over whole, so a change may stand in for the one before it
// ("Inspecting" and the bar): a copy of many files that are up to date does not
// wake the main thread per file. A copy's "Copying" text is always shown.
void HVHardDriveSyncRun::showProgress(bool mayBeReplaced) {
    HVHardDriveSyncEngine::toMain(
        shared,
        [&engine = engine_, shared = shared, text = shownStatus, done = done, total = total] {
            if (!shared->gate.isOpen()) return;
            if (engine.status_ != text) engine.setStatus(text);
            engine.progressValue_ = done;
            engine.progressMax_ = total;
            engine.listener_.progressChanged(done, total);
        },
        mayBeReplaced);
}

// The list of the application's stores must see a database that was replaced.
void HVHardDriveSyncRun::reloadDatabases() const {
    if (!databaseReplaced || !job_->host) return;
    HVHardDriveSyncEngine::onMainAndWait(shared, [host = job_->host] {
        host->unloadAllDatabases();
        host->reloadSourceListFromCoreData();
    });
}

// Ends a copy that cannot start: nothing is written, the reason is shown.
void HVHardDriveSyncRun::refuse(const std::string& why) {
    HVLog("HVHardDriveSyncViewController: syncSyncPackage: {}", why);
    result.refusal = why;
    job_->isSyncing->store(false);
    post([&engine = engine_, why] {
        engine.resetProgressIndicator();
        engine.setStatus(why);
        engine.setStartOrStopTitle(Engine::kStart);
    });
    HVHardDriveSyncEngine::onMainAndWait(
        shared, [&engine = engine_, why] { engine.listener_.showAlert(why, Engine::kNothingCopied); });
    post([&engine = engine_, result = result] { engine.finish(result); });
}

// The drive's folder (refusing the copy when it cannot be used), then the local ones.
bool HVHardDriveSyncRun::openFolders() {
    const Job& job = *job_;
    const std::string drivePath = job.toHardDrive ? job.targetRoot : job.sourceRoot;
    drive = HVFolderHandle::open(drivePath, /*noFollow=*/true, /*create=*/job.toHardDrive, &err);
    if (!drive) {
        if (err == ELOOP) {
            refuse(fmt::format(Engine::kDriveFolderIsLink, drivePath));
        } else if (err == EROFS) {
            refuse(Engine::kDriveReadOnly);
        } else {
            refuse(fmt::format(Engine::kDriveFolderUnusable, drivePath, errorText(err)));
        }
        return false;
    }
    media = openLocalFolder(job.mediaRoot, !job.toHardDrive, &mediaError);
    databases = openLocalFolder(job.databaseFolder, !job.toHardDrive, &databasesError);
    return true;
}

void HVHardDriveSyncRun::readPackage() {
    const Job& job = *job_;
    std::string unreadable;
    if (job.toHardDrive) {
        if (const auto folder = openLocalFolder(parentFolder(job.sourcePackage), false, &err)) {
            packageBytes = readPackageBytes(*folder, HVUtil::lastPathComponent(job.sourcePackage), false,
                                            &packageIdentity, &unreadable);
        } else {
            unreadable = errorText(err);
        }
    } else {
        std::string link;
        if (const auto folder = drive->openFolder(dirPart(job.packageOnDrive), true, false, &err, &link)) {
            packageBytes = readPackageBytes(*folder, HVUtil::lastPathComponent(job.packageOnDrive), true,
                                            &packageIdentity, &unreadable);
        } else {
            unreadable =
                err == ELOOP ? "the drive has a symbolic link at " + drive->path() + "/" + link : errorText(err);
        }
    }
    package = packageBytes ? HVSharingPackageFile::fromBytes(*packageBytes, &readError) : Plist::dict();
    if (!packageBytes) readError.description = unreadable;
    readable = packageBytes && readError.code == 0 && readError.description.empty();
    if (!readable) {
        HVLog("HVHardDriveSyncViewController: syncSyncPackage: cannot read {}: {}", job.sourcePackage,
              readError.description);
    }
    entries = HVSharingPackageFile::fileEntries(package);
}

// Room and write access first: a drive that cannot take the copy is said to be
// so before anything is written. False when the copy was refused.
bool HVHardDriveSyncRun::checkRoomAndAccess() {
    const Job& job = *job_;
    const auto pathsOf = [&](const Plist& entry) {
        HVError ignored;
        return pathsForEntry(entry, job.toHardDrive, job.sourceRoot, job.targetRoot, job.databaseFolder, job.folders,
                             &ignored);
    };
    const auto rootOfSide = [this](Side side) { return rootOf(side); };
    auto needs = roomNeeded(entries, pathsOf, &toCopy);
    if (job.toHardDrive) {
        // The package file goes to the drive too.
        needs[Side::Drive].bytes += packageBytes->size();
        needs[Side::Drive].files += 1;
    }
    if (const auto why = roomRefusal(needs, rootOfSide)) {
        refuse(*why);
        return false;
    }
    return true;
}

// Repair: local files of the package's size whose contents differ from it (a bad
// sector, a half-written copy) are copied again like missing ones. Read in
// parallel, trusting no digest kept anywhere.
void HVHardDriveSyncRun::findDamagedFiles() {
    const Job& job = *job_;
    shownStatus = Engine::kComparing;
    showProgress(false);
    std::vector<std::string> targets, hashes;
    std::vector<std::size_t> indices;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        HVError ignored;
        const auto paths = pathsForEntry(*entries[i], job.toHardDrive, job.sourceRoot, job.targetRoot,
                                         job.databaseFolder, job.folders, &ignored);
        const auto size = paths ? declaredSize(*entries[i]) : std::nullopt;
        const auto hash = HVSharingPackageFile::stringValue(*entries[i], kFileHashKey);
        if (!size || !hash || hash->empty()) continue;
        struct stat st {};
        if (::stat(paths->target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != *size) continue;
        targets.push_back(paths->target);
        hashes.push_back(*hash);
        indices.push_back(i);
    }
    const auto digests = HVPackageVerifier::sha256OfFiles(targets);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (digests[i] && *digests[i] != hashes[i]) {
            HVLog("HVHardDriveSyncViewController: syncSyncPackage: other content than the package says: {}",
                  targets[i]);
            damaged.insert(targets[i]);
            if (indices[i] < toCopy.size()) toCopy[indices[i]] = 1;
        }
    }
}

// Asks the kernel to start reading an entry's source file, so that its disk reads run
// while the files before it are copied instead of one file after another.
void HVHardDriveSyncRun::readAhead(std::size_t index) {
    // A file that will not be copied is not read (the copy itself looks again, safely).
    if (index >= toCopy.size() || !toCopy[index]) return;
    const Job& job = *job_;
    HVError ignored;
    const auto paths = pathsForEntry(*entries[index], job.toHardDrive, job.sourceRoot, job.targetRoot,
                                     job.databaseFolder, job.folders, &ignored);
    const HVFolderHandle* root = paths ? rootOf(paths->sourceSide) : nullptr;
    if (!root) return;
    const bool onDrive = paths->sourceSide == Side::Drive;
    int error = 0;
    std::string link;
    const auto folder = root->openFolder(dirPart(paths->sourceRelative), onDrive, false, &error, &link);
    if (!folder) return;
    const UniqueFd in = folder->openForReading(HVUtil::lastPathComponent(paths->sourceRelative), onDrive, &error);
    if (!in) return;
    ::posix_fadvise(in.get(), 0, static_cast<off_t>(kReadAheadBytes), POSIX_FADV_WILLNEED);
}

// Every entry in turn; false when the copy was stopped (and ended) on the way.
bool HVHardDriveSyncRun::copyEntries() {
    const Job& job = *job_;
    std::size_t readAheadTo = 0;  // entries before it have been asked for
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Plist* entry = entries[i];
        for (; readAheadTo < std::min(entries.size(), i + kReadAheadEntries); ++readAheadTo) {
            readAhead(readAheadTo);
        }
        HVError error;
        const auto paths = pathsForEntry(*entry, job.toHardDrive, job.sourceRoot, job.targetRoot, job.databaseFolder,
                                         job.folders, &error);
        if (!paths) {
            HVLog("HVHardDriveSyncViewController: syncSyncPackage: {}", error.description);
            result.failures.push_back(error.description);
        } else {
            if (paths->database && !job.toHardDrive) {
                // In the load list before its copy; the stores reopen once the copies are done.
                HVPackageSync::registerReceivedDatabase(paths->target, nullptr);
                if (job.host)
                    Engine::onMainAndWait(shared, [host = job.host] { host->reloadSourceListFromCoreData(); });
            }
            shownStatus = fmt::format(Engine::kInspecting, paths->name);
            showProgress(true);
            switch (copyEntry(*paths, *entry)) {
                case CopyOutcome::Copied:
                    ++result.copiedCount;
                    if (paths->database && !job.toHardDrive) databaseReplaced = true;
                    break;
                case CopyOutcome::UpToDate:
                    ++result.upToDateCount;
                    break;
                case CopyOutcome::Failed:
                    result.failures.push_back(failure);
                    break;
            }
        }
        ++done;
        showProgress(true);
        if (!job.isSyncing->load()) {
            installCopies();
            endStopped();
            return false;
        }
    }
    installCopies();
    return true;
}

void HVHardDriveSyncRun::installCopies() {
    if (pending.empty()) return;
    // Flushed side by side: the disk takes several at once far faster than in turn.
    std::vector<int> errors(pending.size(), 0);
    std::vector<char> flushed(pending.size(), 0);
    std::atomic<std::size_t> next{0};
    const auto flushSome = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < pending.size();) {
            flushed[i] = flushFile(pending[i].copy.out.get(), &errors[i]) ? 1 : 0;
        }
    };
    std::vector<std::thread> helpers;
    try {
        for (std::size_t t = 1; t < std::min<std::size_t>(4, pending.size()); ++t) helpers.emplace_back(flushSome);
    } catch (const std::system_error&) {
        // No more threads: the ones made and this one flush the rest.
    }
    flushSome();
    for (auto& helper : helpers) helper.join();
    const auto fail = [this](const std::string& name, const std::string& why) {
        HVLog("HVHardDriveSyncViewController: syncSyncPackage: failed: {}: {}", name, why);
        result.failures.push_back(name + ": " + why);
        --result.copiedCount;
    };
    // Named in the package's order; each folder flushed once after its last name.
    struct NamedIn {
        const PendingCopy* first;
        std::vector<std::string> names;
    };
    std::vector<NamedIn> folders;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        PendingCopy& p = pending[i];
        if (const auto why = nameFlushedCopy(p.folder, p.targetName, p.copy, flushed[i] != 0, errors[i])) {
            fail(p.entryName, *why);
            continue;
        }
        const auto same = [&](const NamedIn& f) {
            return f.first->folderDevice == p.folderDevice && f.first->folderInode == p.folderInode;
        };
        if (auto at = std::find_if(folders.begin(), folders.end(), same); at != folders.end()) {
            at->names.push_back(p.entryName);
        } else {
            folders.push_back({&p, {p.entryName}});
        }
    }
    for (const auto& [first, names] : folders) {
        int error = 0;
        if (first->folder.flush(&error)) continue;
        // Named but not known to be on the disk: it failed.
        for (const auto& name : names) fail(name, errorText(error));
    }
    pending.clear();
    pendingBytes = 0;
}

// Without the package file the target keeps its old package: nothing half-copied is offered.
void HVHardDriveSyncRun::endStopped() {
    HVLog("HVHardDriveSyncViewController: syncSyncPackage: stopped");
    if (job_->toHardDrive) drive->flushFileSystem(nullptr);
    reloadDatabases();
    result.stopped = true;
    post([&engine = engine_, result = result] {
        engine.resetProgressIndicator();
        engine.setStartOrStopTitle(Engine::kStart);
        engine.finish(result);
    });
}

// One entry: compared by size, copied when it differs. Every folder is opened
// anew from the run's handles.
HVHardDriveSyncRun::CopyOutcome HVHardDriveSyncRun::copyEntry(const EntryPaths& p, const Plist& entry) {
    const auto failed = [&](const std::string& reason) {
        HVLog("HVHardDriveSyncViewController: syncSyncPackage: failed: {}: {}",
              fmt::format(Engine::kFailureText, p.source, p.target), reason);
        failure = reason.rfind("Refusing", 0) == 0 ? reason : p.name + ": " + reason;
        return CopyOutcome::Failed;
    };
    const HVFolderHandle* sourceRoot = rootOf(p.sourceSide);
    const HVFolderHandle* targetRoot = rootOf(p.targetSide);
    if (!sourceRoot) return failed(errorText(p.sourceSide == Side::Media ? mediaError : databasesError));
    if (!targetRoot) return failed(errorText(p.targetSide == Side::Media ? mediaError : databasesError));
    const bool sourceOnDrive = p.sourceSide == Side::Drive;
    const bool targetOnDrive = p.targetSide == Side::Drive;
    if (const auto other = caseGuard.sameFileAs(*drive, sourceOnDrive ? p.sourceRelative : p.targetRelative, p.name,
                                                [this] { installCopies(); })) {
        return failed(fmt::format(Engine::kSameFileOnDrive, *other));
    }
    int error = 0;
    std::string link;
    const std::string targetName = HVUtil::lastPathComponent(p.targetRelative);
    auto targetFolder = targetRoot->openFolder(dirPart(p.targetRelative), targetOnDrive, false, &error, &link);
    std::optional<struct stat> existing;
    if (targetFolder) {
        existing = targetFolder->statEntry(targetName, &error);
    } else if (error == ELOOP) {
        return failed(linkRefusal(p.name, targetRoot->path(), link));
    } else if (error != ENOENT) {
        return failed(errorText(error));
    }
    if (existing && S_ISLNK(existing->st_mode) && targetOnDrive) {
        return failed(linkRefusal(p.name, targetRoot->path(), p.targetRelative));
    }
    const auto size = declaredSize(entry);
    if (existing && S_ISREG(existing->st_mode) && size && existing->st_size == *size && damaged.count(p.target) == 0) {
        return CopyOutcome::UpToDate;
    }

    shownStatus = fmt::format(Engine::kCopying, p.name);
    showProgress(false);
    // The copy would have to delete the folder to make room; a package never asks for that.
    if (existing && S_ISDIR(existing->st_mode)) return failed(errorText(EISDIR));
    const auto sourceFolder = sourceRoot->openFolder(dirPart(p.sourceRelative), sourceOnDrive, false, &error, &link);
    if (!sourceFolder) {
        return error == ELOOP ? failed(linkRefusal(p.name, sourceRoot->path(), link)) : failed(errorText(error));
    }
    const UniqueFd in =
        sourceFolder->openForReading(HVUtil::lastPathComponent(p.sourceRelative), sourceOnDrive, &error);
    if (!in) {
        return error == ELOOP && sourceOnDrive ? failed(linkRefusal(p.name, sourceRoot->path(), p.sourceRelative))
                                               : failed(errorText(error));
    }
    struct stat sourceStat {};
    ::fstat(in.get(), &sourceStat);
    if (existing && existing->st_dev == sourceStat.st_dev && existing->st_ino == sourceStat.st_ino) {
        HVLog("HVHardDriveSyncViewController: syncSyncPackage: source is the target: {}", p.target);
        return CopyOutcome::Copied;
    }
    if (!targetFolder) {
        targetFolder = targetRoot->openFolder(dirPart(p.targetRelative), targetOnDrive, true, &error, &link);
        if (!targetFolder) {
            return error == ELOOP ? failed(linkRefusal(p.name, targetRoot->path(), link)) : failed(errorText(error));
        }
    }
    // One byte more than the package says is enough to know the file is wrong.
    const std::uint64_t limit = size ? static_cast<std::uint64_t>(*size) + 1 : UINT64_MAX;
    WrittenCopy copy;
    if (const auto why = writeBeside(
            *targetFolder, targetName,
            [&](int out, std::uint64_t* written) { return copyBytes(in.get(), out, limit, written); }, size,
            &sourceStat, &copy)) {
        return failed(*why);
    }
    // Its pages start for the disk now, while the next files are copied.
    ::sync_file_range(copy.out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    pendingBytes += static_cast<std::uint64_t>(sourceStat.st_size);
    struct stat folderStat {};
    ::fstat(targetFolder->fd(), &folderStat);
    pending.push_back(PendingCopy{std::move(*targetFolder), std::move(copy), targetName, p.name, folderStat.st_dev,
                                  folderStat.st_ino});
    if (pending.size() >= kPendingCopies || pendingBytes >= kPendingBytes) installCopies();
    HVLog("HVHardDriveSyncViewController: syncSyncPackage: copied {} to {}", p.source, p.target);
    return CopyOutcome::Copied;
}

// The package file last, and only when it may replace the one on the other side.
void HVHardDriveSyncRun::copyPackageFile() {
    const Job& job = *job_;
    shownStatus = Engine::kCopyingPackage;
    showProgress(false);
    if (!readable) {
        // A damaged package must not replace a good one on the other side.
        result.otherFailures.push_back("Unreadable package " + job.sourcePackage + ": " + readError.description);
    } else if (job.targetPackage.empty()) {
        result.otherFailures.push_back(job.packageRefusal);
    } else if (job.toHardDrive && !result.failures.empty()) {
        // A package on the drive promises every file it lists.
        result.otherFailures.push_back(fmt::format(Engine::kPackageNotCopied, result.failures.size()));
    } else if (const auto why = writePackageFile()) {
        HVLog("HVHardDriveSyncViewController: syncSyncPackage: failed: {}: {}",
              fmt::format(Engine::kFailureText, job.sourcePackage, job.targetPackage), *why);
        result.otherFailures.push_back(fmt::format(Engine::kPackageFailed, *why));
    }
}

// Writes the package's bytes as read over the target package; why not, if it could not.
std::optional<std::string> HVHardDriveSyncRun::writePackageFile() {
    const Job& job = *job_;
    std::string link;
    const auto folder = job.toHardDrive ? drive->openFolder(dirPart(job.packageOnDrive), true, true, &err, &link)
                                        : openLocalFolder(parentFolder(job.targetPackage), true, &err);
    const std::string name = HVUtil::lastPathComponent(job.targetPackage);
    const auto existing = folder ? folder->statEntry(name, nullptr) : std::nullopt;
    if (!folder) {
        return err == ELOOP ? "the drive has a symbolic link at " + drive->path() + "/" + link : errorText(err);
    }
    if (existing && existing->st_dev == packageIdentity.st_dev && existing->st_ino == packageIdentity.st_ino) {
        HVLog("HVHardDriveSyncViewController: syncSyncPackage: source is the target: {}", job.targetPackage);
        return std::nullopt;
    }
    if (existing && (S_ISDIR(existing->st_mode) || (job.toHardDrive && S_ISLNK(existing->st_mode)))) {
        return S_ISDIR(existing->st_mode) ? errorText(EISDIR) : "it is a symbolic link";
    }
    const std::string& bytes = *packageBytes;
    return writeInto(
        *folder, name,
        [&](int out, std::uint64_t* written) {
            if (!writeAll(out, bytes.data(), bytes.size())) return false;
            *written = bytes.size();
            return true;
        },
        std::nullopt, nullptr);
}

void HVHardDriveSyncRun::finishRun() {
    // "Complete" must mean on the drive, not in this machine's memory.
    if (job_->toHardDrive && !drive->flushFileSystem(&err)) {
        result.otherFailures.push_back(fmt::format(Engine::kFlushFailed, errorText(err)));
    }
    job_->isSyncing->store(false);
    reloadDatabases();
    post([&engine = engine_] {
        engine.resetProgressIndicator();
        engine.setStatus(Engine::kComplete);
        engine.setStartOrStopTitle(Engine::kStart);
    });
    if (!result.failures.empty() || !result.otherFailures.empty()) {
        HVHardDriveSyncEngine::onMainAndWait(
            shared, [&engine = engine_, result = result] { engine.reportFailedFiles(result); });
    }
    HVLog("HVHardDriveSyncViewController: syncSyncPackage: done: {} copied, {} up to date, {} failed",
          result.copiedCount, result.upToDateCount, result.failures.size());
    post([&engine = engine_, result = result] { engine.finish(result); });
}

void HVHardDriveSyncEngine::syncSyncPackage(std::shared_ptr<Job> job) {
    HVHardDriveSyncRun(*this, std::move(job)).run();
}

void HVHardDriveSyncEngine::reportFailedFiles(const HVHardDriveSyncResult& result) {
    const auto n = static_cast<int>(result.failures.size());
    HVLog("HVHardDriveSyncViewController: reportFailedFiles: {} of {}: {}", n, result.fileCount,
          arrayDescription(result.failures));
    // The first few reasons, then how many more; what failed besides the files after them.
    std::string reasons;
    for (int i = 0; i < n && i < kFailuresShown; ++i) reasons += (i == 0 ? "" : "\n") + result.failures[i];
    if (n > kFailuresShown) reasons += "\n" + fmt::format(kMoreFailures, n - kFailuresShown);
    for (const auto& other : result.otherFailures) reasons += (reasons.empty() ? "" : "\n") + other;
    if (n == 0) {
        if (result.otherFailures.empty()) return;
        setStatus(kPackageFailedStatus);
        listener_.showAlert(kAllFailedMessage, reasons);
    } else if (n == result.fileCount) {
        setStatus(fmt::format(kAllFailedStatus, n));
        listener_.showAlert(kAllFailedMessage, reasons);
    } else {
        setStatus(fmt::format(kSomeFailedStatus, n, result.fileCount));
        listener_.showAlert(kSomeFailedMessage, fmt::format(kSomeFailedInformative, n, reasons));
    }
}

void HVHardDriveSyncEngine::finish(const HVHardDriveSyncResult& result) {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    listener_.syncEnded(result);
}

void HVHardDriveSyncEngine::resetProgressIndicator() {
    progressValue_ = 0;
    progressMax_ = 100;
    listener_.progressChanged(progressValue_, progressMax_);
    setStatus("");
}

void HVHardDriveSyncEngine::setStatus(const std::string& text) {
    status_ = text;
    listener_.statusChanged(status_);
}

void HVHardDriveSyncEngine::setStartOrStopTitle(const std::string& title) {
    startOrStopTitle_ = title;
    listener_.startOrStopTitleChanged(startOrStopTitle_);
}

std::string HVHardDriveSyncEngine::arrayDescription(const std::vector<std::string>& texts) {
    // Each text quoted, with backslash escapes and non-ASCII characters as \U and four hex digits.
    std::string out = "(";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        out += i == 0 ? "\n    \"" : ",\n    \"";
        const std::string& text = texts[i];
        for (std::size_t p = 0; p < text.size();) {
            const auto c = static_cast<unsigned char>(text[p]);
            if (c == '"' || c == '\\') {
                out.push_back('\\');
                out.push_back(static_cast<char>(c));
                ++p;
                continue;
            }
            if (c == '\n') {
                out += "\\n";
                ++p;
                continue;
            }
            if (c >= 0x20 && c < 0x7f) {
                out.push_back(static_cast<char>(c));
                ++p;
                continue;
            }
            // Decode one UTF-8 sequence (a stray byte stands for itself) into UTF-16 units.
            char32_t cp = c;
            std::size_t len = 1;
            if (c >= 0xc0 && c < 0xe0) {
                cp = c & 0x1f;
                len = 2;
            } else if (c >= 0xe0 && c < 0xf0) {
                cp = c & 0x0f;
                len = 3;
            } else if (c >= 0xf0 && c < 0xf8) {
                cp = c & 0x07;
                len = 4;
            }
            bool valid = len > 1 && p + len <= text.size();
            for (std::size_t k = 1; valid && k < len; ++k) {
                const auto cc = static_cast<unsigned char>(text[p + k]);
                if ((cc & 0xc0) != 0x80) valid = false;
                cp = (cp << 6) | (cc & 0x3f);
            }
            if (!valid) {
                cp = c;
                len = 1;
            }
            char buffer[16];
            if (cp >= 0x10000) {
                const char32_t v = cp - 0x10000;
                std::snprintf(buffer, sizeof buffer, "\\U%04x\\U%04x", static_cast<unsigned>(0xd800 + (v >> 10)),
                              static_cast<unsigned>(0xdc00 + (v & 0x3ff)));
            } else {
                std::snprintf(buffer, sizeof buffer, "\\U%04x", static_cast<unsigned>(cp));
            }
            out += buffer;
            p += len;
        }
        out.push_back('"');
    }
    out += texts.empty() ? ")" : "\n)";
    return out;
}

}  // namespace hv

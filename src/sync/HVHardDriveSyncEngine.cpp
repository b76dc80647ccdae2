#include "HVHardDriveSyncEngine.h"

#include "HVAppSettings.h"
#include "HVConstants.h"
#include "HVFileComparator.h"
#include "HVLog.h"
#include "HVPackageConstants.h"
#include "HVSafePath.h"
#include "HVSharingPackageFile.h"
#include "HVSharingPackageManager.h"
#include "Clock.h"
#include "HVUtil.h"
#include "KDUtility.h"
#include "MainQueue.h"
#include "UserDefaults.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <unordered_set>
#include <utility>

namespace hv {
namespace fs = std::filesystem;

// Lives as long as the engine or the copy, whichever is longer: the copy reaches
// the page only through it, and stops waiting for the main thread once the
// engine has gone.
struct HVHardDriveSyncEngine::Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<bool> alive{true};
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
    std::string databaseFolder;
    std::shared_ptr<std::atomic<bool>> isSyncing;
    std::shared_ptr<Shared> shared;
    HVDatabaseHost* host = nullptr;
};

namespace {

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string lastComponent(const std::string& path) {
    const std::string trimmed = withoutTrailingSlashes(path);
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string parentFolder(const std::string& path) {
    return fs::path(withoutTrailingSlashes(path)).parent_path().string();
}

std::string fileURLForPath(const std::string& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
            std::string_view("/-._~!$&'()*+,;=:@").find(c) != std::string_view::npos) {
            url.push_back(c);
        } else {
            url.push_back('%');
            url.push_back(kHex[u >> 4]);
            url.push_back(kHex[u & 0x0f]);
        }
    }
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

// Where a drive is involved, a symbolic link below its folder could send a read
// or a write anywhere on this machine. The walk stops at the first missing part:
// what the copy creates from there on is a real folder.
// Folders already found to be real ones are not looked at again within a run.
using CheckedFolders = std::unordered_set<std::string>;

std::optional<std::string> linkOnTheWay(const std::string& root, const std::string& relative,
                                        CheckedFolders& checked) {
    std::string path = withoutTrailingSlashes(root);
    std::size_t start = 0;
    while (start <= relative.size()) {
        const std::size_t slash = relative.find('/', start);
        const std::size_t end = slash == std::string::npos ? relative.size() : slash;
        path += "/";
        path.append(relative, start, end - start);
        const bool folder = slash != std::string::npos;
        if (!folder || !checked.contains(path)) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
            if (S_ISLNK(st.st_mode)) return path;
            if (folder && S_ISDIR(st.st_mode)) checked.insert(path);
        }
        if (!folder) break;
        start = slash + 1;
    }
    return std::nullopt;
}

bool refuseLink(const std::string& root, const std::string& relative, CheckedFolders& checked, HVError* error) {
    if (const auto link = linkOnTheWay(root, relative, checked)) {
        *error = refusal("Refusing \"" + relative + "\": the drive has a symbolic link at " + *link);
        return true;
    }
    return false;
}

struct EntryPaths {
    std::string name;
    bool database = false;
    std::string source;
    std::string target;
};

// A database entry names "<databases folder>/<file>.halvena"; only the last part
// decides where it lands here, and it must be a store file, never the load list.
bool refuseDatabaseName(const std::string& name, HVError* error) {
    const std::string file = lastComponent(name);
    const std::string suffix = std::string(".") + kiOSDatabaseExtension;
    if (file.size() <= suffix.size() || file.front() == '.' ||
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0) {
        *error = refusal("Refusing database entry \"" + name + "\": it does not name a ." + kiOSDatabaseExtension +
                         " file");
        return true;
    }
    return false;
}

std::optional<EntryPaths> pathsForEntry(const Plist& entry, bool toHardDrive, const std::string& sourceRoot,
                                        const std::string& targetRoot, const std::string& databaseFolder,
                                        CheckedFolders& checked, HVError* error) {
    EntryPaths paths;
    paths.name = HVSharingPackageFile::stringValue(entry, kFileNameKey).value_or("");
    paths.database = HVSharingPackageFile::flagValue(entry, kFileiOSDatabaseKey);
    const std::string& name = paths.name;
    if (HVSafePath::refusalReason(name)) {
        HVSafePath::join(sourceRoot, name, error);
        return std::nullopt;
    }
    const std::string media = std::string(HVHardDriveSyncEngine::kMediaFolderName) + "/";
    std::optional<std::string> source;
    std::optional<std::string> target;
    if (paths.database) {
        if (refuseDatabaseName(name, error)) return std::nullopt;
        if (toHardDrive) {
            // The local store must lie directly in the databases folder.
            const std::string folder = lastComponent(databaseFolder);
            if (name != folder + "/" + lastComponent(name)) {
                *error = refusal("Refusing database entry \"" + name + "\": it is not in the folder \"" + folder +
                                 "\"");
                return std::nullopt;
            }
            source = HVSafePath::join(databaseFolder, lastComponent(name), error);
            if (source && !refuseLink(targetRoot, name, checked, error)) target = HVSafePath::join(targetRoot, name, error);
        } else {
            if (!refuseLink(sourceRoot, name, checked, error)) source = HVSafePath::join(sourceRoot, name, error);
            if (source) target = HVSafePath::join(databaseFolder, lastComponent(name), error);
        }
    } else if (toHardDrive) {
        source = HVSafePath::join(sourceRoot, name, error);
        if (source && !refuseLink(targetRoot, media + name, checked, error)) {
            target = HVSafePath::join(targetRoot, media + name, error);
        }
    } else {
        if (!refuseLink(sourceRoot, media + name, checked, error)) source = HVSafePath::join(sourceRoot, media + name, error);
        if (source) target = HVSafePath::join(targetRoot, name, error);
    }
    if (!source || !target) return std::nullopt;
    paths.source = *source;
    paths.target = *target;
    return paths;
}

enum class CopyOutcome { Copied, Failed };

// One file over another through the copy routine, which writes beside the target
// and renames, so a failed copy leaves the old file (or none) in place.
CopyOutcome copyOver(const std::string& source, const std::string& target) {
    struct stat sourceStat {};
    if (::stat(source.c_str(), &sourceStat) != 0 || !S_ISREG(sourceStat.st_mode)) {
        HVLog("HVHardDriveSyncViewController: syncSyncPackage: not a file: {}", source);
        return CopyOutcome::Failed;
    }
    struct stat targetStat {};
    if (::lstat(target.c_str(), &targetStat) == 0) {
        if (S_ISDIR(targetStat.st_mode)) {
            // The copy routine would delete the folder to make room; a package never asks for that.
            HVLog("HVHardDriveSyncViewController: syncSyncPackage: a folder is in the way: {}", target);
            return CopyOutcome::Failed;
        }
        struct stat followed {};
        if (::stat(target.c_str(), &followed) == 0 && followed.st_dev == sourceStat.st_dev &&
            followed.st_ino == sourceStat.st_ino) {
            HVLog("HVHardDriveSyncViewController: syncSyncPackage: source is the target: {}", target);
            return CopyOutcome::Copied;
        }
    }
    return HVUtil::copyFile(source, target) ? CopyOutcome::Copied : CopyOutcome::Failed;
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
    MainQueue::async([shared] {
        std::vector<Shared::Work> batch;
        {
            std::lock_guard lock(shared->queueMutex);
            batch.swap(shared->queued);
            shared->drainPosted = false;
        }
        for (auto& item : batch) item.work();
    });
}

bool HVHardDriveSyncEngine::onMainAndWait(const std::shared_ptr<Shared>& shared, std::function<void()> fn) {
    if (!shared->alive) return false;
    if (!MainQueue::isInstalled() || MainQueue::isMainThread()) {
        fn();
        return true;
    }
    auto done = std::make_shared<bool>(false);
    toMain(shared, [shared, done, fn = std::move(fn)] {
        if (shared->alive) fn();
        std::lock_guard lock(shared->mutex);
        *done = true;
        shared->cv.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    shared->cv.wait(lock, [&] { return *done || !shared->alive; });
    return *done;
}

HVHardDriveSyncEngine::HVHardDriveSyncEngine(HVHardDriveSyncListener& listener, HVDatabaseHost* host)
    : listener_(listener), host_(host), shared_(std::make_shared<Shared>()) {}

HVHardDriveSyncEngine::~HVHardDriveSyncEngine() {
    // Stop first: a copy released from a wait below must see it after its current file.
    *isSyncing_ = false;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->alive = false;
    }
    shared_->cv.notify_all();
    if (thread_.joinable()) thread_.join();
}

void HVHardDriveSyncEngine::awakeFromNib() {
    populateSyncPackages();
    // A package made while this page lives must be offered too.
    auto shared = shared_;
    newPackageObserver_ = ScopedObserver(kNewSharingPackageNotification, [this, shared](const Notification&) {
        MainQueue::async([this, shared] {
            if (shared->alive) populateSyncPackages();
        });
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
    if (lastComponent(folder) == kHalvenaFolderName) return folder;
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
    const std::string mediaRoot = withoutTrailingSlashes(HVAppSettings::mediaRootDirectory());
    if (job->toHardDrive) {
        job->sourcePackage = HVSharingPackageManager::fileNameForSyncPackage(selectedSyncPackage_);
        job->targetPackage = HVSharingPackageManager::fileNameForSyncPackage(selectedSyncPackage_, targetPath_);
        job->sourceRoot = mediaRoot;
        job->targetRoot = withoutTrailingSlashes(targetPath_);
    } else {
        job->sourcePackage = fromSyncPackage_;
        HVError error;
        job->targetPackage =
            HVSharingPackageManager::safeFileNameForSyncPackage(lastComponent(fromSyncPackage_), &error).value_or("");
        job->packageRefusal = error.description;
        job->sourceRoot = withoutTrailingSlashes(parentFolder(parentFolder(fromSyncPackage_)));
        job->targetRoot = mediaRoot;
    }
    job->isSyncing = isSyncing_;
    job->shared = shared_;
    job->host = host_;
    *isSyncing_ = true;
    running_ = true;
    setStartOrStopTitle(kStop);
    thread_ = std::thread([this, job] { syncSyncPackage(job); });
}

void HVHardDriveSyncEngine::syncSyncPackage(std::shared_ptr<Job> job) {
    HVLog("HVHardDriveSyncViewController: syncSyncPackage: {} -> {}", job->sourcePackage, job->targetPackage);
    auto shared = job->shared;
    // Interface updates go to the main thread in order and are dropped once the page has gone.
    const auto post = [shared](std::function<void()> fn) {
        toMain(shared, [shared, fn = std::move(fn)] {
            if (shared->alive) fn();
        });
    };
    // The status text and the progress bar as the page should show them now. Each
    // change is handed over whole, so a change may stand in for the one before it
    // ("Inspecting" and the bar): a copy of many files that are up to date does not
    // wake the main thread per file. A copy's "Copying" text is always shown.
    std::string shownStatus;
    double done = 0;
    double total = 0;
    const auto show = [&](bool mayBeReplaced) {
        toMain(
            shared,
            [this, shared, text = shownStatus, done, total] {
                if (!shared->alive) return;
                if (status_ != text) setStatus(text);
                progressValue_ = done;
                progressMax_ = total;
                listener_.progressChanged(done, total);
            },
            mayBeReplaced);
    };

    HVHardDriveSyncResult result;
    CheckedFolders checked;
    bool databaseReplaced = false;
    // The list of the application's stores must see a database that was replaced.
    const auto reloadDatabases = [&] {
        if (!databaseReplaced || !job->host) return;
        onMainAndWait(shared, [host = job->host] {
            host->unloadAllDatabases();
            host->reloadSourceListFromCoreData();
        });
    };

    HVError readError;
    const Plist package = HVSharingPackageFile::read(job->sourcePackage, &readError);
    const bool readable = readError.code == 0 && readError.description.empty();
    if (!readable) {
        HVLog("HVHardDriveSyncViewController: syncSyncPackage: cannot read {}: {}", job->sourcePackage,
              readError.description);
    }
    const auto entries = HVSharingPackageFile::fileEntries(package);
    result.fileCount = static_cast<int>(entries.size());
    total = static_cast<double>(entries.size());
    show(true);

    for (const Plist* entry : entries) {
        HVError error;
        const auto paths =
            pathsForEntry(*entry, job->toHardDrive, job->sourceRoot, job->targetRoot, job->databaseFolder, checked, &error);
        if (!paths) {
            HVLog("HVHardDriveSyncViewController: syncSyncPackage: {}", error.description);
            result.failures.push_back(error.description);
        } else {
            if (paths->database && !job->toHardDrive) {
                HViOSDatabaseGeneratorUtil::addNewDatabase(lastComponent(paths->name));
                if (job->host) onMainAndWait(shared, [host = job->host] { host->reloadSourceListFromCoreData(); });
            }
            shownStatus = fmt::format(kInspecting, paths->name);
            show(true);
            if (HVFileComparator::doesFileNeedUpdating(paths->target, *entry)) {
                shownStatus = fmt::format(kCopying, paths->name);
                show(false);
                if (copyOver(paths->source, paths->target) == CopyOutcome::Copied) {
                    ++result.copiedCount;
                    if (paths->database && !job->toHardDrive) databaseReplaced = true;
                } else {
                    result.failures.push_back(fmt::format(kFailureText, paths->source, paths->target));
                }
            } else {
                ++result.upToDateCount;
            }
        }
        ++done;
        show(true);
        if (!job->isSyncing->load()) {
            // Without the package file the target keeps its old package: nothing half-copied is offered.
            HVLog("HVHardDriveSyncViewController: syncSyncPackage: stopped");
            reloadDatabases();
            result.stopped = true;
            post([this, result] {
                resetProgressIndicator();
                setStartOrStopTitle(kStart);
                finish(result);
            });
            return;
        }
    }

    shownStatus = kCopyingPackage;
    show(false);
    if (!readable) {
        // A damaged package must not replace a good one on the other side.
        result.failures.push_back("Unreadable package " + job->sourcePackage + ": " + readError.description);
    } else if (job->targetPackage.empty()) {
        result.failures.push_back(job->packageRefusal);
    } else {
        HVError error;
        const bool refused = job->toHardDrive &&
                             refuseLink(job->targetRoot,
                                        std::string(kPackagesFolderName) + "/" + lastComponent(job->targetPackage),
                                        checked, &error);
        if (refused) {
            result.failures.push_back(error.description);
        } else if (copyOver(job->sourcePackage, job->targetPackage) != CopyOutcome::Copied) {
            result.failures.push_back(fmt::format(kFailureText, job->sourcePackage, job->targetPackage));
        }
    }
    job->isSyncing->store(false);
    reloadDatabases();
    post([this] {
        resetProgressIndicator();
        setStatus(kComplete);
        setStartOrStopTitle(kStart);
    });
    if (!result.failures.empty()) {
        onMainAndWait(shared, [this, failures = result.failures, count = result.fileCount] {
            reportFailedFiles(failures, count);
        });
    }
    HVLog("HVHardDriveSyncViewController: syncSyncPackage: done: {} copied, {} up to date, {} failed",
          result.copiedCount, result.upToDateCount, result.failures.size());
    post([this, result] { finish(result); });
}

void HVHardDriveSyncEngine::reportFailedFiles(const std::vector<std::string>& failures, int fileCount) {
    const auto n = static_cast<int>(failures.size());
    HVLog("HVHardDriveSyncViewController: reportFailedFiles: {} of {}", n, fileCount);
    if (n == 0) return;
    if (n == fileCount) {
        setStatus(fmt::format(kAllFailedStatus, n));
        listener_.showAlert(kAllFailedMessage, kAllFailedInformative);
    } else {
        setStatus(fmt::format(kSomeFailedStatus, n, fileCount));
        listener_.showAlert(kSomeFailedMessage, fmt::format(kSomeFailedInformative, n, arrayDescription(failures)));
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

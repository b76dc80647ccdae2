#include "database/HViOSDatabaseGeneratorUtil.h"
#include "packages/HVDesktopUtil+Packages.h"

#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/HVDesktopUtil.h"
#include "core/HVLog.h"
#include "core/HVText.h"
#include "core/KDUtility.h"
#include "core/MainQueue.h"
#include "core/UserDefaults.h"
#include "database/HVMediaCategories.h"
#include "media/HVPictureFile.h"
#include "media/HVQTMetaData.h"
#include "media/KDQTHelper.h"
#include "media/MovieFile.h"
#include "media/MovieReadAhead.h"
#include "packages/HVSharingPackageManager.h"
#include "store/HVChapterMarker.h"
#include "store/HVDatabaseStores.h"
#include "store/HVMediaModel.h"
#include "store/HVMediaModule.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace hv {
namespace fs = std::filesystem;

namespace {
// Rows are written every this many titles while the movies are read.
constexpr int kFilesPerSave = 64;

bool isPictureName(const std::string& name) { return name.ends_with(".png") || name.ends_with(".jpg"); }

bool isAcceptedName(const std::string& name) {
    return name.ends_with(".m4v") || name.ends_with(".mp4") || name.ends_with(".mov") || isPictureName(name);
}

/// Entries the run looks at; the others are passed over without a progress step.
bool isUsedName(const std::string& name) { return !name.ends_with(".DS_Store") && isAcceptedName(name); }

std::optional<std::int64_t> sizeOf(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return static_cast<std::int64_t>(size);
}

/// The media path of a package entry, or none when the name climbs out of the
/// media folder (names come from a package file).
std::optional<std::string> mediaPathFor(const std::string& mediaRoot, const std::string& fileName) {
    if (fileName.starts_with('/')) return std::nullopt;
    for (std::size_t start = 0; start <= fileName.size();) {
        const std::size_t end = std::min(fileName.find('/', start), fileName.size());
        if (std::string_view(fileName).substr(start, end - start) == "..") return std::nullopt;
        start = end + 1;
    }
    std::string path = mediaRoot;
    if (!path.empty() && !path.ends_with('/')) path += '/';
    return path + fileName;
}

void onMainThreadAndWait(const std::function<void()>& fn) { MainQueue::sync(fn); }

void sortForReading(std::vector<std::string>& fileNames) {
    HVFileNameOrder order;
    std::stable_sort(fileNames.begin(), fileNames.end(), std::ref(order));
}

// The media path of every entry the run uses (none for the others and for names
// that leave the media folder), worked out once for the reader and the loop.
std::vector<std::optional<std::string>> mediaPathsOf(const std::string& mediaRoot,
                                                     const std::vector<std::string>& fileNames) {
    std::vector<std::optional<std::string>> mediaPaths(fileNames.size());
    for (size_t i = 0; i < fileNames.size(); ++i) {
        if (isUsedName(fileNames[i])) mediaPaths[i] = mediaPathFor(mediaRoot, fileNames[i]);
    }
    return mediaPaths;
}

// What the read-ahead reads: the path of each movie, empty for every other entry.
std::vector<std::string> moviePathsOf(const std::vector<std::string>& fileNames,
                                      const std::vector<std::optional<std::string>>& mediaPaths) {
    std::vector<std::string> moviePaths(fileNames.size());
    for (size_t i = 0; i < fileNames.size(); ++i) {
        if (mediaPaths[i] && !isPictureName(fileNames[i])) moviePaths[i] = *mediaPaths[i];
    }
    return moviePaths;
}

// Whether the titles sit more than one folder deep: a file two components down
// that is itself a folder, or the first two components of a longer name that are.
bool isInDeepFolders(const std::string& mediaRoot, const std::string& fileName, bool statted,
                     const struct stat& fileStat) {
    const fs::path relative(fileName);
    auto it = relative.begin();
    const auto components = std::distance(relative.begin(), relative.end());
    if (components == 2) return statted && S_ISDIR(fileStat.st_mode);
    if (components > 2) {
        const fs::path first = *it++;
        const fs::path second = *it;
        std::error_code ec;
        return fs::is_directory(fs::path(mediaRoot) / first / second, ec);
    }
    return false;
}

const char* unreadableReason(const std::string& fileName, bool missing) {
    if (missing) return "not found";
    return isPictureName(fileName) ? "not a picture this program can read" : "not a movie this program can read";
}
}  // namespace

HViOSDatabaseGeneratorUtil::HViOSDatabaseGeneratorUtil() = default;

std::string HViOSDatabaseGeneratorUtil::databasesDirectory() { return HVAppSettings::databasesDirectory(); }

std::string HViOSDatabaseGeneratorUtil::databasePathForPackage(const std::string& packageName) {
    return (fs::path(databasesDirectory()) / (packageName + "." + kiOSDatabaseExtension)).string();
}

Plist::ArrayItems HViOSDatabaseGeneratorUtil::databasesToLoad() { return HVDatabaseStores::databasesToLoad(); }

void HViOSDatabaseGeneratorUtil::setStatus(const std::string& text) {
    if (progressIndicator) progressIndicator->setStatus(text);
}

void HViOSDatabaseGeneratorUtil::resetProgressIndicator() {
    if (progressIndicator) {
        progressIndicator->reset();
        progressIndicator->setStatus("");
    }
}

void HViOSDatabaseGeneratorUtil::prepareDatabase(const std::string& packageName) {
    if (host) onMainThreadAndWait([this] { host->unloadAllDatabases(); });
    deleteOldDatabase(packageName);
}

// The package's files as the run reads them: names in reading order, the media
// path of each entry the run uses, and the movies read ahead on a helper thread.
struct HViOSDatabaseGeneratorUtil::RunFiles {
    std::vector<std::string> names;
    std::vector<std::optional<std::string>> mediaPaths;
    std::optional<MovieReadAhead> readAhead;
};

// The store a run writes: its coordinator, the last error and the first reason
// the store could not be written (the run then ends failed).
struct HViOSDatabaseGeneratorUtil::StoreRun {
    std::shared_ptr<PersistentStoreCoordinator> coordinator;
    HVError error;
    std::string failure;
};

void HViOSDatabaseGeneratorUtil::addHVMediasToiOSDatabase(const std::string& packageName) {
    HVLog("addHVMediasToiOSDatabase: Is Main Thread? {}", yesNo(MainQueue::isMainThread()));
    clearRunResults();
    // The package name becomes file names and a load-list entry.
    if (!HVText::isCleanName(packageName)) {
        return endFailed("Failed: the package name is not valid text: " + HVText::escaped(packageName));
    }
    const std::string mediaRoot = HVAppSettings::mediaRootDirectory();
    HVError packageError;
    const std::string packagePath = HVSharingPackageManager::fileNameForSyncPackage(packageName);
    // Taken before the read: while the package keeps this stamp, adding the
    // database to it can start from what is read here.
    const auto packageStamp = HVSharingPackageFile::stampOf(packagePath);
    Plist package = HVSharingPackageFile::read(packagePath, &packageError);
    // A missing package gives a module without media; a damaged one ends the run,
    // before an empty database could stand in for it.
    if (!packageError.description.empty() && packageError.code != ENOENT) {
        return endFailed("Failed: cannot read the package: " + packageError.description);
    }
    packageExists_ = packageError.code != ENOENT;
    RunFiles files;
    files.names = cleanFileNames(package);
    const std::vector<std::string> roots{packageName};
    // The movies are read on a helper thread, a window of files ahead of this one
    // and in the order below; it starts before the store opens, so that opening
    // the store and writing its rows overlap the reading.
    sortForReading(files.names);
    files.mediaPaths = mediaPathsOf(mediaRoot, files.names);
    if (!packageName.starts_with('.')) files.readAhead.emplace(moviePathsOf(files.names, files.mediaPaths));

    StoreRun run = openStore(databasePathForPackage(packageName));
    if (progressIndicator) progressIndicator->setMaxValue(static_cast<double>(roots.size()));
    for (size_t rootIndex = 0; rootIndex < roots.size(); ++rootIndex) {
        const std::string& root = roots[rootIndex];
        if (root.starts_with('.')) continue;
        addModuleForRoot(root, rootIndex, mediaRoot, files, run);
    }
    files.readAhead.reset();
    resetProgressIndicator();

    if (!shouldStop && run.failure.empty()) commitStore(run);
    if (shouldStop || !run.failure.empty()) {
        discardStore(packageName, run);
    } else {
        closeStore(run);
        offerNewDatabase(packageName, package, packageStamp);
    }
    // Told once, also when the database went into its package.
    if (delegate) delegate->doneWithAction();
}

void HViOSDatabaseGeneratorUtil::clearRunResults() {
    added_ = 0;
    ignored_ = 0;
    failure_.clear();
    skippedNames_.clear();
    unreadable_.clear();
}

void HViOSDatabaseGeneratorUtil::endFailed(const std::string& why) {
    failure_ = why;
    HVLog("addHVMediasToiOSDatabase: {}", why);
    setStatus(why);
    if (delegate) delegate->doneWithAction();
}

// The file names of the package's entries, less those that are not clean text.
std::vector<std::string> HViOSDatabaseGeneratorUtil::cleanFileNames(const Plist& package) {
    std::vector<std::string> fileNames;
    for (const Plist* entry : HVSharingPackageFile::fileEntries(package)) {
        auto name = HVSharingPackageFile::stringValue(*entry, "fileName");
        if (!name) continue;
        // Such a name would make the store and any list written from it unreadable elsewhere.
        if (!HVText::isCleanName(*name)) {
            HVLog("addHVMediasToiOSDatabase: Ignoring this file, its name is not valid text: {}", *name);
            skippedNames_.push_back(HVText::escaped(*name));
            ++ignored_;
            continue;
        }
        fileNames.push_back(*name);
    }
    return fileNames;
}

// The whole run is one transaction; rows are written every few files on the way.
HViOSDatabaseGeneratorUtil::StoreRun HViOSDatabaseGeneratorUtil::openStore(const std::string& databasePath) {
    StoreRun run;
    run.coordinator = std::make_shared<PersistentStoreCoordinator>(HVMediaModel::loadModel());
    if (!run.coordinator->addPersistentStore(databasePath, {}, &run.error)) {
        HVLog("addHVMediasToiOSDatabase: failed to load store. error: {}", run.error.description);
        run.failure = run.error.description;
    }
    store_ = run.coordinator->persistentStoreForPath(databasePath);
    managedObjectContext_.setPersistentStoreCoordinator(run.coordinator);
    if (store_ && !store_->beginBatch(&run.error)) {
        HVLog("addHVMediasToiOSDatabase: error saving managedObjectContext: {}", run.error.description);
        run.failure = run.error.description;
    }
    return run;
}

void HViOSDatabaseGeneratorUtil::saveOnTheWay(StoreRun& run) {
    if (!managedObjectContext_.save(&run.error)) {
        HVLog("addHVMediasToiOSDatabase: error saving managedObjectContext: {}", run.error.description);
        if (run.failure.empty()) run.failure = run.error.description;
    }
}

void HViOSDatabaseGeneratorUtil::addModuleForRoot(const std::string& root, std::size_t rootIndex,
                                                  const std::string& mediaRoot, RunFiles& files, StoreRun& run) {
    HVLog("addHVMediasToiOSDatabase: adding root: {}", root);
    HVMediaModule module = HVMediaModule::insertNewObject(managedObjectContext_);
    module.setTitle(root);
    module.setSortIndex(HVMediaModule::sortIndexForTitle(root));
    module.setSectionName(std::string(HVMediaModule::kLibrarySectionName));
    if (store_) managedObjectContext_.assignObject(module, store_);

    if (progressIndicator) {
        progressIndicator->setMaxValue(progressIndicator->maxValue() + static_cast<double>(files.names.size()));
    }
    bool deepFolders = false;
    for (size_t i = 0; i < files.names.size(); ++i) {
        if (shouldStop || !run.failure.empty()) break;
        const std::string& fileName = files.names[i];
        if (!isUsedName(fileName)) continue;
        if (!files.mediaPaths[i]) {
            HVLog("addHVMediasToiOSDatabase: Ignoring this file: {}", fileName);
            ++ignored_;
            unreadable_.emplace_back(HVText::escaped(fileName), "its name leaves the media folder");
            continue;
        }
        const std::string& path = *files.mediaPaths[i];
        // One stat answers the folder test and the size when both name the file itself.
        struct stat fileStat {};
        const bool statted = ::stat(path.c_str(), &fileStat) == 0;
        if (!deepFolders) deepFolders = isInDeepFolders(mediaRoot, fileName, statted, fileStat);
        const int label = KDUtility::finderLabelForPath(path);
        if (label == 3 || label == 6) continue;

        setStatus(fileName);
        HVLog("addHVMediasToiOSDatabase: File: {} {} sortIndex: {}", rootIndex, fileName, i);
        const auto sortIndex = static_cast<std::int64_t>(i);
        const std::optional<std::int64_t> fileSize =
            statted && S_ISREG(fileStat.st_mode) ? std::optional<std::int64_t>(fileStat.st_size) : std::nullopt;
        HVMedia media;
        if (isPictureName(fileName)) {
            media = HVMedia(makeHVPictureFromFile(path, fileName, root, sortIndex));
        } else {
            HVLog("makeHVMediaFromFile: Is Main Thread? {}", yesNo(MainQueue::isMainThread()));
            auto reading = files.readAhead->take(i);
            media = makeHVMedia(reading, path, fileName, root, sortIndex, fileSize);
            files.readAhead->giveBack(std::move(reading));
        }
        if (!media) {
            HVLog("addHVMediasToiOSDatabase: Ignoring this file: {}", fileName);
            ++ignored_;
            // Said in the status too: a log line alone tells the user nothing.
            const bool missing = !statted || !S_ISREG(fileStat.st_mode);
            unreadable_.emplace_back(HVText::escaped(fileName), unreadableReason(fileName, missing));
        } else {
            module.addMediasObject(media);
            if (++added_ % kFilesPerSave == 0) saveOnTheWay(run);
        }
        if (progressIndicator) progressIndicator->incrementBy(1);
    }
    if (!deepFolders && !module.useTwoLevelsOnly().value_or(false)) module.setUseTwoLevelsOnly(true);
}

void HViOSDatabaseGeneratorUtil::commitStore(StoreRun& run) {
    if (!managedObjectContext_.save(&run.error) || (store_ && store_->inBatch() && !store_->commitBatch(&run.error))) {
        HVLog("addHVMediasToiOSDatabase: error saving managedObjectContext: {}", run.error.description);
        run.failure = run.error.description;
    }
}

// A partial store is not offered to anyone: not listed, not packaged, removed.
void HViOSDatabaseGeneratorUtil::discardStore(const std::string& packageName, StoreRun& run) {
    if (store_ && store_->inBatch()) store_->cancelBatch();
    managedObjectContext_.setPersistentStoreCoordinator(nullptr);
    store_.reset();
    run.coordinator.reset();
    deleteOldDatabase(packageName);
    if (shouldStop) {
        setStatus(kCanceledStatus);
    } else {
        failure_ = "Failed: cannot write the database: " + run.failure;
        setStatus(failure_);
    }
}

// Close the new store before others open it.
void HViOSDatabaseGeneratorUtil::closeStore(StoreRun& run) {
    managedObjectContext_.setPersistentStoreCoordinator(nullptr);
    store_.reset();
    run.coordinator.reset();
}

// Lists the new database and, when the settings ask for it, adds it to its package.
void HViOSDatabaseGeneratorUtil::offerNewDatabase(const std::string& packageName, Plist& package,
                                                  std::optional<HVSharingPackageFile::Stamp> packageStamp) {
    const std::string databaseName = packageName + "." + kiOSDatabaseExtension;
    HVError listError;
    if (!addNewDatabase(databaseName, &listError)) {
        failure_ = "Failed: cannot add the database to the load list: " + listError.description;
        setStatus(failure_);
    } else if (UserDefaults::standard().boolForKey(kAddiOSDatabaseToPackageKey)) {
        HVError packageWriteError;
        if (!packageExists_) {
            setStatus(std::string(kCompleteStatus) + " There is no package to add the database to.");
        } else if (!addNewDatabaseToSharingPackage(databaseName, &packageWriteError, packageStamp ? &package : nullptr,
                                                   packageStamp)) {
            failure_ = "Failed: cannot add the database to the package: " + packageWriteError.description;
            setStatus(failure_);
        } else {
            setStatus(completeStatus());
        }
        if (host) host->reloadSourceListFromCoreData();
    } else if (!skippedNames_.empty() || !unreadable_.empty()) {
        setStatus(completeStatus());
    }
}

HVMedia HViOSDatabaseGeneratorUtil::makeHVMediaFromFile(const std::string& path, const std::string& relativePath,
                                                        const std::string& root, std::int64_t sortIndex) {
    HVLog("makeHVMediaFromFile: Is Main Thread? {}", yesNo(MainQueue::isMainThread()));
    return makeHVMedia(MovieReadAhead::read(path), path, relativePath, root, sortIndex, sizeOf(path));
}

HVMedia HViOSDatabaseGeneratorUtil::makeHVMedia(const MovieReadAhead::Reading& reading, const std::string& path,
                                                const std::string& relativePath, const std::string& root,
                                                std::int64_t sortIndex, std::optional<std::int64_t> fileSize) {
    const HVQTMetaData& metadata = reading.metadata;
    if (!metadata.isValidFile()) return {};

    HVMedia media = HVMedia::insertNewObject(managedObjectContext_);
    if (store_) managedObjectContext_.assignObject(media, store_);
    media.setSortIndex(sortIndex);
    media.setFileName(relativePath);
    media.setFileSize(fileSize);

    const auto filed = HVMediaCategories::forMovie(root, path, relativePath, metadata.title(), metadata.year(), sUtil_);
    media.setTitle(filed.title);
    media.setSubTitle(metadata.comment());
    media.setSectionName(filed.sectionName);
    media.setMainCategory(filed.mainCategory);
    media.setSubCategory(filed.subCategory);

    if (reading.opened) {
        const auto& chapters = reading.chapters;
        for (size_t k = 0; k < chapters.size(); ++k) {
            const MovieTime start = chapters[k].startTime;
            const MovieTime end = k + 1 < chapters.size() ? chapters[k + 1].startTime : reading.duration;
            HVChapterMarker marker = HVChapterMarker::insertNewObject(managedObjectContext_);
            marker.setTitle(chapters[k].name);
            marker.setIndex(static_cast<std::int64_t>(k + 1));
            marker.setStartTime(start.seconds());
            marker.setNiceDuration(KDQTHelper::niceiOSStringFromTime(MovieTime::subtract(end, start)));
            marker.setEndTime(end.seconds());
            marker.setHvMedia(media);
        }
        media.setFileDuration(reading.duration.seconds());
        media.setNiceDuration(KDQTHelper::niceiOSStringFromTime(reading.duration));
    } else {
        media.setFileDuration(0.0);
        media.setNiceDuration(KDQTHelper::niceiOSStringFromTime(MovieTime::make(0, 600)));
    }
    return media;
}

HVPicture HViOSDatabaseGeneratorUtil::makeHVPictureFromFile(const std::string& path, const std::string& relativePath,
                                                            const std::string& /*root*/, std::int64_t sortIndex) {
    if (!HVPictureFile::isValidPicture(path)) return {};
    HVPicture picture = HVPicture::insertNewObject(managedObjectContext_);
    if (store_) managedObjectContext_.assignObject(picture, store_);
    const auto filed = HVMediaCategories::forPicture(relativePath);
    picture.setTitle(filed.title);
    picture.setPlayDuration(5.0);
    picture.setSortIndex(sortIndex);
    picture.setFileName(relativePath);
    picture.setFileSize(sizeOf(path));
    picture.setSubCategory(filed.subCategory);
    picture.setSectionName(filed.sectionName);
    picture.setMainCategory(filed.mainCategory);
    return picture;
}

std::string HViOSDatabaseGeneratorUtil::completeStatus() const {
    std::string status = kCompleteStatus;
    if (skippedNames_.size() == 1) {
        status += " Skipped 1 file whose name is not valid text: " + skippedNames_.front();
    } else if (skippedNames_.size() > 1) {
        status += fmt::format(" Skipped {} files whose names are not valid text, the first: {}", skippedNames_.size(),
                              skippedNames_.front());
    }
    if (!unreadable_.empty()) {
        // The first few by name and why; the rest counted.
        constexpr std::size_t kNamed = 3;
        status += fmt::format(
            " Skipped {} {}:", unreadable_.size(),
            unreadable_.size() == 1 ? "file that is not in the database" : "files that are not in the database");
        for (std::size_t i = 0; i < unreadable_.size() && i < kNamed; ++i) {
            status += fmt::format("{} {} ({})", i == 0 ? "" : ";", unreadable_[i].first, unreadable_[i].second);
        }
        if (unreadable_.size() > kNamed) status += fmt::format("; and {} more", unreadable_.size() - kNamed);
        status += ".";
    }
    return status;
}

bool HViOSDatabaseGeneratorUtil::addNewDatabase(const std::string& databaseName, HVError* error) {
    Plist::ArrayItems entries = databasesToLoad();
    for (const auto& entry : entries) {
        if (const Plist* name = entry.get(HVDatabaseStores::kDatabaseNameKey);
            name && name->stringValue() == databaseName) {
            return true;
        }
    }
    Plist entry = Plist::dict();
    entry.set(HVDatabaseStores::kDatabaseNameKey, databaseName);
    entry.set(HVDatabaseStores::kShouldLoadKey, true);
    entries.push_back(std::move(entry));
    HVError writeError;
    if (!HVDatabaseStores::writeDatabasesToLoad(entries, &writeError)) {
        HVLog("HViOSDatabaseGeneratorUtil: addNewDatabase: error adding: {}", writeError.description);
        if (error) *error = writeError;
        return false;
    }
    return true;
}

void HViOSDatabaseGeneratorUtil::deleteOldDatabase(const std::string& packageName) {
    if (packageName.empty()) return;
    const std::string path = databasePathForPackage(packageName);
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (!fs::exists(status)) return;
    // Only a store file is ours to remove; a folder in its place stays as it is.
    if (fs::is_directory(status)) {
        HVLog("deleteOldDatabase: Removing file error: {} is a folder", path);
        return;
    }
    if (!fs::remove(path, ec) && ec) HVLog("deleteOldDatabase: Removing file error: {}", ec.message());
    // SQLite's journal files belong to the store file.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) fs::remove(path + suffix, ec);
}

void HViOSDatabaseGeneratorUtil::unloadDatabase(const std::string& path,
                                                PersistentStoreCoordinator* applicationCoordinator) {
    if (!applicationCoordinator) return;
    const auto store = applicationCoordinator->persistentStoreForPath(path);
    if (!store) return;
    HVError error;
    if (!applicationCoordinator->removePersistentStore(store, &error)) {
        HVLog("unloadDatabase: error removePersistentStore: {} error: {}", path, error.description);
    }
}

bool HViOSDatabaseGeneratorUtil::addNewDatabaseToSharingPackage(const std::string& databaseName, HVError* error) {
    return addNewDatabaseToSharingPackage(databaseName, error, nullptr, std::nullopt);
}

bool HViOSDatabaseGeneratorUtil::addNewDatabaseToSharingPackage(const std::string& databaseName, HVError* error,
                                                                Plist* readBefore,
                                                                std::optional<HVSharingPackageFile::Stamp> stamp) {
    HVLog("HViOSDatabaseGeneratorUtil: addNewDatabaseToSharingPackage: newDatabaseName: {}", databaseName);
    const std::string absolutePath = (fs::path(databasesDirectory()) / databaseName).string();
    const std::string relativePath = HVDesktopUtil::trimAbsolutePath(absolutePath);
    const std::string packagePath =
        HVSharingPackageManager::fileNameForSyncPackage(fs::path(databaseName).stem().string());
    HVError readError;
    Plist package;
    if (readBefore && stamp && HVSharingPackageFile::stampOf(packagePath) == stamp) {
        package = std::move(*readBefore);
    } else {
        package = HVSharingPackageFile::read(packagePath, &readError);
    }
    // Writing over a package that could not be read would keep only the database
    // entry; every other entry would be lost.
    if (!readError.description.empty()) {
        HVLog("HViOSDatabaseGeneratorUtil: addNewDatabaseToSharingPackage: not writing over {}: {}", packagePath,
              readError.description);
        if (error) *error = readError;
        return false;
    }
    Plist::ArrayItems files;
    if (const Plist* existing = package.get("files"); existing && existing->arrayItems()) {
        files = *existing->arrayItems();
    }
    const auto same = std::find_if(files.begin(), files.end(), [&](const Plist& entry) {
        return HVSharingPackageFile::stringValue(entry, "fileName") == relativePath;
    });
    if (same != files.end()) files.erase(same);
    files.insert(files.begin(), HVDesktopUtil::buildFileDictionary(absolutePath, nullptr));
    package.set("files", Plist(std::move(files)));
    HVError writeError;
    const bool written = HVSharingPackageFile::write(packagePath, package, &writeError);
    if (!written) {
        HVLog("HViOSDatabaseGeneratorUtil: addNewDatabaseToSharingPackage: error writing {}: {}", packagePath,
              writeError.description);
        if (error) *error = writeError;
    }
    // A manager not made yet lists the packages afresh when it is; making it here
    // would read every package in the folder.
    if (auto* manager = HVSharingPackageManager::existingSharedManager()) manager->refreshLocalSharingPackages();
    return written;
}

}  // namespace hv

#include "HViOSDatabaseGeneratorUtil.h"

#include "HVAppSettings.h"
#include "HVChapterMarker.h"
#include "HVConstants.h"
#include "HVDatabaseStores.h"
#include "HVDesktopUtil.h"
#include "HVLog.h"
#include "HVMediaCategories.h"
#include "HVMediaModel.h"
#include "HVMediaModule.h"
#include "HVPictureFile.h"
#include "HVQTMetaData.h"
#include "HVSharingPackageFile.h"
#include "HVSharingPackageManager.h"
#include "KDQTHelper.h"
#include "KDUtility.h"
#include "MainQueue.h"
#include "MovieFile.h"
#include "UserDefaults.h"

#include <algorithm>
#include <filesystem>

namespace hv {
namespace fs = std::filesystem;

namespace {
bool endsWith(const std::string& s, const char* suffix) { return s.ends_with(suffix); }

bool isPictureName(const std::string& name) { return endsWith(name, ".png") || endsWith(name, ".jpg"); }

bool isAcceptedName(const std::string& name) {
    return endsWith(name, ".m4v") || endsWith(name, ".mp4") || endsWith(name, ".mov") || isPictureName(name);
}

std::optional<std::int64_t> sizeOf(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    return static_cast<std::int64_t>(size);
}

void onMainThreadAndWait(const std::function<void()>& fn) { MainQueue::sync(fn); }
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

void HViOSDatabaseGeneratorUtil::addHVMediasToiOSDatabase(const std::string& packageName) {
    HVLog("addHVMediasToiOSDatabase: Is Main Thread? {}", yesNo(MainQueue::isMainThread()));
    added_ = 0;
    ignored_ = 0;
    const std::string databasePath = databasePathForPackage(packageName);
    auto coordinator = std::make_shared<PersistentStoreCoordinator>(HVMediaModel::loadModel());
    HVError error;
    if (!coordinator->addPersistentStore(databasePath, {}, &error)) {
        HVLog("addHVMediasToiOSDatabase: failed to load store. error: {}", error.description);
    }
    store_ = coordinator->persistentStoreForPath(databasePath);
    managedObjectContext_.setPersistentStoreCoordinator(coordinator);

    const Plist package = HVSharingPackageFile::read(HVSharingPackageManager::fileNameForSyncPackage(packageName));
    std::vector<std::string> fileNames;
    for (const Plist* entry : HVSharingPackageFile::fileEntries(package)) {
        if (auto name = HVSharingPackageFile::stringValue(*entry, "fileName")) fileNames.push_back(*name);
    }

    const std::vector<std::string> roots{packageName};
    if (progressIndicator) progressIndicator->setMaxValue(static_cast<double>(roots.size()));
    const std::string mediaRoot = HVAppSettings::mediaRootDirectory();
    for (size_t rootIndex = 0; rootIndex < roots.size(); ++rootIndex) {
        const std::string& root = roots[rootIndex];
        if (root.starts_with('.')) continue;
        HVLog("addHVMediasToiOSDatabase: adding root: {}", root);
        HVMediaModule module = HVMediaModule::insertNewObject(managedObjectContext_);
        module.setTitle(root);
        module.setSortIndex(HVMediaModule::sortIndexForTitle(root));
        module.setSectionName(std::string(HVMediaModule::kLibrarySectionName));
        if (store_) managedObjectContext_.assignObject(module, store_);

        HVFileNameOrder order;
        std::stable_sort(fileNames.begin(), fileNames.end(), std::ref(order));
        if (progressIndicator) {
            progressIndicator->setMaxValue(progressIndicator->maxValue() + static_cast<double>(fileNames.size()));
        }
        bool deepFolders = false;
        for (size_t i = 0; i < fileNames.size(); ++i) {
            if (shouldStop) break;
            const std::string& fileName = fileNames[i];
            if (endsWith(fileName, ".DS_Store") || !isAcceptedName(fileName)) continue;
            // Names come from a package file: never look outside the media folder.
            const fs::path relative(fileName);
            if (relative.is_absolute() ||
                std::any_of(relative.begin(), relative.end(), [](const fs::path& c) { return c == ".."; })) {
                HVLog("addHVMediasToiOSDatabase: Ignoring this file: {}", fileName);
                ++ignored_;
                continue;
            }
            const std::string path = (fs::path(mediaRoot) / relative).string();
            if (!deepFolders) {
                auto it = relative.begin();
                if (std::distance(relative.begin(), relative.end()) >= 2) {
                    const fs::path first = *it++;
                    const fs::path second = *it;
                    std::error_code ec;
                    deepFolders = fs::is_directory(fs::path(mediaRoot) / first / second, ec);
                }
            }
            const int label = KDUtility::finderLabelForPath(path);
            if (label == 3 || label == 6) continue;

            setStatus(fileName);
            HVLog("addHVMediasToiOSDatabase: File: {} {} sortIndex: {}", rootIndex, fileName, i);
            HVMedia media = isPictureName(fileName)
                                ? HVMedia(makeHVPictureFromFile(path, fileName, root, static_cast<std::int64_t>(i)))
                                : makeHVMediaFromFile(path, fileName, root, static_cast<std::int64_t>(i));
            if (!media) {
                HVLog("addHVMediasToiOSDatabase: Ignoring this file: {}", fileName);
                ++ignored_;
            } else {
                module.addMediasObject(media);
                ++added_;
            }
            if (progressIndicator) progressIndicator->incrementBy(1);
        }
        if (!deepFolders && !module.useTwoLevelsOnly().value_or(false)) module.setUseTwoLevelsOnly(true);
    }
    resetProgressIndicator();

    if (shouldStop) {
        managedObjectContext_.setPersistentStoreCoordinator(nullptr);
        store_.reset();
        coordinator.reset();
        setStatus(kCanceledStatus);
        deleteOldDatabase(packageName);
    } else {
        if (!managedObjectContext_.save(&error)) {
            HVLog("addHVMediasToiOSDatabase: error saving managedObjectContext: {}", error.description);
        }
        // Close the new store before others open it.
        managedObjectContext_.setPersistentStoreCoordinator(nullptr);
        store_.reset();
        coordinator.reset();
        const std::string databaseName = packageName + "." + kiOSDatabaseExtension;
        addNewDatabase(databaseName);
        if (UserDefaults::standard().boolForKey(kAddiOSDatabaseToPackageKey)) {
            addNewDatabaseToSharingPackage(databaseName);
            setStatus(kCompleteStatus);
            if (host) host->reloadSourceListFromCoreData();
        }
    }
    // Told once, also when the database went into its package.
    if (delegate) delegate->doneWithAction();
}

HVMedia HViOSDatabaseGeneratorUtil::makeHVMediaFromFile(const std::string& path, const std::string& relativePath,
                                                        const std::string& root, std::int64_t sortIndex) {
    HVLog("makeHVMediaFromFile: Is Main Thread? {}", yesNo(MainQueue::isMainThread()));
    HVQTMetaData metadata(path);
    metadata.fetchQTMetaData();
    if (!metadata.isValidFile()) return {};

    HVMedia media = HVMedia::insertNewObject(managedObjectContext_);
    if (store_) managedObjectContext_.assignObject(media, store_);
    media.setSortIndex(sortIndex);
    media.setFileName(relativePath);
    media.setFileSize(sizeOf(path));

    const auto filed =
        HVMediaCategories::forMovie(root, path, relativePath, metadata.title(), metadata.year(), sUtil_);
    media.setTitle(filed.title);
    media.setSubTitle(metadata.comment());
    media.setSectionName(filed.sectionName);
    media.setMainCategory(filed.mainCategory);
    media.setSubCategory(filed.subCategory);

    const auto movie = MovieFile::openFile(path);
    if (movie) {
        const auto& chapters = movie->chapters();
        for (size_t k = 0; k < chapters.size(); ++k) {
            const MovieTime start = chapters[k].startTime;
            const MovieTime end = k + 1 < chapters.size() ? chapters[k + 1].startTime : movie->duration();
            HVChapterMarker marker = HVChapterMarker::insertNewObject(managedObjectContext_);
            marker.setTitle(chapters[k].name);
            marker.setIndex(static_cast<std::int64_t>(k + 1));
            marker.setStartTime(start.seconds());
            marker.setNiceDuration(KDQTHelper::niceiOSStringFromTime(MovieTime::subtract(end, start)));
            marker.setEndTime(end.seconds());
            marker.setHvMedia(media);
        }
        media.setFileDuration(movie->duration().seconds());
        media.setNiceDuration(KDQTHelper::niceiOSStringFromTime(movie->duration()));
    } else {
        media.setFileDuration(0.0);
        media.setNiceDuration(KDQTHelper::niceiOSStringFromTime(MovieTime::make(0, 600)));
    }
    return media;
}

HVPicture HViOSDatabaseGeneratorUtil::makeHVPictureFromFile(const std::string& path,
                                                            const std::string& relativePath,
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

void HViOSDatabaseGeneratorUtil::addNewDatabase(const std::string& databaseName) {
    Plist::ArrayItems entries = databasesToLoad();
    for (const auto& entry : entries) {
        if (const Plist* name = entry.get(HVDatabaseStores::kDatabaseNameKey); name && name->stringValue() == databaseName) {
            return;
        }
    }
    Plist entry = Plist::dict();
    entry.set(HVDatabaseStores::kDatabaseNameKey, databaseName);
    entry.set(HVDatabaseStores::kShouldLoadKey, true);
    entries.push_back(std::move(entry));
    HVError error;
    if (!HVDatabaseStores::writeDatabasesToLoad(entries, &error)) {
        HVLog("HViOSDatabaseGeneratorUtil: addNewDatabase: error adding: {}", error.description);
    }
}

void HViOSDatabaseGeneratorUtil::deleteOldDatabase(const std::string& packageName) {
    if (packageName.empty()) return;
    const std::string path = databasePathForPackage(packageName);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return;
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

void HViOSDatabaseGeneratorUtil::addNewDatabaseToSharingPackage(const std::string& databaseName) {
    HVLog("HViOSDatabaseGeneratorUtil: addNewDatabaseToSharingPackage: newDatabaseName: {}", databaseName);
    const std::string absolutePath = (fs::path(databasesDirectory()) / databaseName).string();
    const std::string relativePath = HVDesktopUtil::trimAbsolutePath(absolutePath);
    const std::string packagePath =
        HVSharingPackageManager::fileNameForSyncPackage(fs::path(databaseName).stem().string());
    HVError error;
    Plist package = HVSharingPackageFile::read(packagePath, &error);
    if (!package.isDict()) package = Plist::dict();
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
    if (!HVSharingPackageFile::write(packagePath, package, &error)) {
        HVLog("HViOSDatabaseGeneratorUtil: addNewDatabaseToSharingPackage: error writing {}: {}", packagePath,
              error.description);
    }
    HVSharingPackageManager::sharedManager().refreshLocalSharingPackages();
}

}  // namespace hv

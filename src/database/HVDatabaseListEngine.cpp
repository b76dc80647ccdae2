/*
 * Holds the page's copy of the load list from HVDatabaseStores, with unsaved switch changes kept
 * by database name and applied over each fresh read. It also holds the package pop-up entries and
 * a generator run on its own thread. Notifications and generator callbacks reach the listener only
 * through gate_, which runs them on the main thread. Closing gate_ makes queued callbacks do
 * nothing once the engine is going away. Delete and save rebuild the list from disk plus the
 * pending switches before writing, so entries added elsewhere survive.
 */
#include "database/HVDatabaseListEngine.h"

#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/HVLog.h"
#include "core/MainQueue.h"
#include "packages/HVSharingPackageManager.h"
#include "store/HVDatabaseStores.h"

#include <filesystem>

namespace hv {
namespace fs = std::filesystem;

HVDatabaseListEngine::HVDatabaseListEngine(HVDatabaseListListener& listener, HVDatabaseHost* host)
    : listener_(listener), host_(host) {}

// The gate is closed first, so callbacks from the run do nothing while this waits. The stop flag
// then lets the join return.
HVDatabaseListEngine::~HVDatabaseListEngine() {
    gate_.close();
    if (generator_) generator_->shouldStop = true;
    if (runThread_.joinable()) runThread_.join();
}

void HVDatabaseListEngine::awakeFromNib() {
    checkMainThread("HVDatabaseListEngine::awakeFromNib");
    reloadDatabasesToLoad();
    listener_.statusChanged("");
    populateSyncPackages();
    // Each handler only posts through the gate, so the real work runs on the main thread and only
    // while the engine lives.
    newDatabaseObserver_ = ScopedObserver(kNewDatabaseNotification, [this](const Notification& note) {
        const auto* path = std::any_cast<std::string>(&note.object);
        const std::string file = path ? *path : std::string();
        gate_.post([this, file] { handleNewDatabaseNotification(file); });
    });
    newPackageObserver_ = ScopedObserver(kNewSharingPackageNotification, [this](const Notification&) {
        gate_.post([this] { populateSyncPackages(); });
    });
    // The package editor, a download or this page wrote the list: show what is there now.
    listChangedObserver_ = ScopedObserver(kDatabasesToLoadChangedNotification, [this](const Notification&) {
        gate_.post([this] { reloadDatabasesToLoad(); });
    });
}

std::string HVDatabaseListEngine::nameOf(const Plist& entry) {
    const Plist* name = entry.get(HVDatabaseStores::kDatabaseNameKey);
    return name ? name->stringValue() : std::string();
}

// A pending switch whose name is no longer on disk is simply not applied; it stays in the map.
Plist::ArrayItems HVDatabaseListEngine::currentList() const {
    Plist::ArrayItems entries = HVDatabaseStores::databasesToLoad();
    for (auto& entry : entries) {
        if (const auto edit = unsavedShouldLoad_.find(nameOf(entry)); edit != unsavedShouldLoad_.end()) {
            entry.set(HVDatabaseStores::kShouldLoadKey, edit->second);
        }
    }
    return entries;
}

void HVDatabaseListEngine::reloadDatabasesToLoad() {
    databasesToLoad_ = currentList();
    listener_.databasesToLoadChanged();
}

void HVDatabaseListEngine::setShouldLoad(std::size_t row, bool shouldLoad) {
    // An out-of-range row is ignored.
    if (row >= databasesToLoad_.size()) return;
    databasesToLoad_[row].set(HVDatabaseStores::kShouldLoadKey, shouldLoad);
    // The change is also kept by name, so a later reload or reordering on disk does not lose it.
    unsavedShouldLoad_[nameOf(databasesToLoad_[row])] = shouldLoad;
}

void HVDatabaseListEngine::populateSyncPackages() {
    syncPackages_.clear();
    Plist selectOne = Plist::dict();
    // The placeholder stays first, so "Select One" always heads the pop-up.
    selectOne.set("title", kSelectOne);
    syncPackages_.push_back(selectOne);
    auto& manager = HVSharingPackageManager::sharedManager();
    manager.refreshLocalSharingPackages();
    for (auto& entry : manager.listOfAdvancedSyncPackages()) syncPackages_.push_back(entry);
    listener_.syncPackagesChanged();
}

void HVDatabaseListEngine::generateiOSDatabase(const std::string& selectedTitle) {
    checkMainThread("HVDatabaseListEngine::generateiOSDatabase");
    // The placeholder or an empty selection does nothing, whether a run is going or not.
    if (selectedTitle.empty() || selectedTitle == kSelectOne) return;
    if (startOrStopTitle_ == kStart) {
        startOrStopTitle_ = kStop;
        listener_.startOrStopTitleChanged(startOrStopTitle_);
        // A previous run's thread is joined before generator_ is replaced, because that thread
        // uses generator_.
        if (runThread_.joinable()) runThread_.join();
        generator_ = std::make_unique<HViOSDatabaseGeneratorUtil>();
        generator_->delegate = this;
        generator_->host = host_;
        generator_->progressIndicator = this;
        runThread_ = std::thread(&HVDatabaseListEngine::newAddHVMediasToiOSDatabase, this, selectedTitle);
    } else if (generator_) {
        // A stop request only sets the flag; the title returns to Start when the run calls
        // doneWithAction.
        generator_->shouldStop = true;
    }
}

// Runs on runThread_: the database is prepared first, then the media are added.
void HVDatabaseListEngine::newAddHVMediasToiOSDatabase(std::string packageName) {
    generator_->prepareDatabase(packageName);
    generator_->addHVMediasToiOSDatabase(packageName);
}

// Called on the run's thread. The join is posted to the main thread, because a thread cannot join
// itself.
void HVDatabaseListEngine::doneWithAction() {
    gate_.post([this] {
        HVLog("doneWithAction:");
        startOrStopTitle_ = kStart;
        listener_.startOrStopTitleChanged(startOrStopTitle_);
        if (runThread_.joinable()) runThread_.join();
        generator_.reset();
        // A new database may have been listed by the run.
        reloadDatabasesToLoad();
        populateSyncPackages();
    });
}

void HVDatabaseListEngine::writeList(const Plist::ArrayItems& entries) {
    HVError error;
    if (!HVDatabaseStores::writeDatabasesToLoad(entries, &error)) {
        HVLog("HViOSDatabaseGeneratorViewController: could not write the load list: {}", error.description);
    }
}

void HVDatabaseListEngine::deleteClickedRow(std::size_t row) {
    checkMainThread("HVDatabaseListEngine::deleteClickedRow");
    if (row >= databasesToLoad_.size()) return;
    const std::string name = nameOf(databasesToLoad_[row]);
    HVLog("deleteClickedRow {}:", name);
    // The file path is built from the name before that name is checked further down. The unload
    // call receives it either way.
    const std::string path = (fs::path(HVAppSettings::databasesDirectory()) / name).string();
    HVLog("deleteClickedRow: deleting: {}", path);
    // Only this entry leaves the list as it is on disk now; what others added stays.
    unsavedShouldLoad_.erase(name);
    Plist::ArrayItems entries = currentList();
    // Only the entry with this name is dropped from the fresh list, together with any pending
    // switch for it.
    std::erase_if(entries, [&](const Plist& entry) { return nameOf(entry) == name; });
    databasesToLoad_ = entries;
    listener_.databasesToLoadChanged();
    writeList(entries);
    if (host_) {
        HViOSDatabaseGeneratorUtil::unloadDatabase(path, host_->applicationCoordinator().get());
        host_->reloadSourceListFromCoreData();
    }
    std::error_code ec;
    // A name from the list never reaches outside the databases folder.
    const bool plainName = !name.empty() && fs::path(name).filename() == fs::path(name) && name != "..";
    if (plainName && fs::exists(fs::symlink_status(path, ec))) {
        HVLog("deleteClickedRow: deleting: {}", path);
        // remove returns false with no error when nothing was there, and that case is not logged.
        if (!fs::remove(path, ec) && ec) HVLog("deleteClickedRow: Removing file error: {}", ec.message());
    }
    HVLog("deleteClickedRow: done");
}

void HVDatabaseListEngine::saveChanges() {
    // The switches shown go onto the list as it is on disk now, so an entry added
    // elsewhere since the page last read it is never dropped.
    const Plist::ArrayItems entries = currentList();
    // The pending switches are already applied to `entries`, so they are cleared before the write.
    unsavedShouldLoad_.clear();
    databasesToLoad_ = entries;
    listener_.databasesToLoadChanged();
    writeList(entries);
    if (host_) {
        // Unloading is done synchronously on the main queue before the source list reloads.
        MainQueue::sync([this] { host_->unloadAllDatabases(); });
        host_->reloadSourceListFromCoreData();
    }
}

void HVDatabaseListEngine::handleNewDatabaseNotification(const std::string& path) {
    if (path.empty()) return;
    // Only the file name goes into the list, not the directory that came with the notification.
    HViOSDatabaseGeneratorUtil::addNewDatabase(fs::path(path).filename().string());
    reloadDatabasesToLoad();
    if (host_) host_->reloadSourceListFromCoreData();
}

void HVDatabaseListEngine::reportProgress() {
    // Both values are read on the run's thread and copied into the posted closure.
    const double value = value_.load();
    const double max = max_.load();
    gate_.post([this, value, max] { listener_.progressChanged(value, max); });
}

void HVDatabaseListEngine::setMaxValue(double max) {
    max_ = max;
    reportProgress();
}

void HVDatabaseListEngine::incrementBy(double delta) {
    value_ = value_.load() + delta;
    reportProgress();
}

// Progress restarts at 0 out of 100.
void HVDatabaseListEngine::reset() {
    value_ = 0;
    max_ = 100;
    reportProgress();
}

void HVDatabaseListEngine::setStatus(const std::string& text) {
    gate_.post([this, text] { listener_.statusChanged(text); });
}

}  // namespace hv

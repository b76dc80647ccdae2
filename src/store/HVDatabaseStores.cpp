/*
 * Builds the model, the coordinator and the context lazily, over the database files named in the
 * databases-to-load list, and tears them down again. managedObjectContext asks for the
 * coordinator, which asks for the model. Each is cached in a member, so later calls return the
 * same objects until unloadAllDatabases clears the coordinator and the context. The list is read
 * each time a coordinator is built; an empty list is seeded with the default database. Every
 * successful write of the list posts a change notification.
 */
#include "store/HVDatabaseStores.h"

#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/HVLog.h"
#include "core/MainQueue.h"
#include "core/NotificationCenter.h"
#include "store/HVMediaModel.h"

#include <filesystem>

namespace hv {
namespace fs = std::filesystem;

namespace {
// A list entry names a file directly inside the databases folder; anything that
// could lead elsewhere is not opened.
bool isPlainFileName(const std::string& name) {
    // This rejects "", ".", "..", any name containing "/" such as "a/b", and names with an
    // embedded NUL, which a std::string can hold.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}
}  // namespace

HVDatabaseStores::HVDatabaseStores(ModelLoader loader) : loader_(std::move(loader)) {
    // A null loader is replaced with the media model's loader, so loader_ is never empty
    // afterwards.
    if (!loader_) loader_ = [] { return HVMediaModel::loadModel(); };
}

HVDatabaseStores::~HVDatabaseStores() {
    // The context is reset before the stores are removed, in the same order unloadAllDatabases
    // uses.
    if (context_) context_->reset();
    if (coordinator_) coordinator_->removeAllPersistentStores();
}

std::string HVDatabaseStores::databasesToLoadPath() {
    return (fs::path(HVAppSettings::databasesDirectory()) / kDatabasesToLoadFileName).string();
}

Plist::ArrayItems HVDatabaseStores::databasesToLoad() {
    HVLog("databasesToLoad:");
    Plist::ArrayItems entries;
    if (auto list = Plist::readFile(databasesToLoadPath()); list && list->arrayItems()) entries = *list->arrayItems();
    // An empty or unreadable list is replaced by a single entry that loads the default database,
    // and that entry is written back. If the write fails, it is only logged and the entry is still
    // returned.
    if (entries.empty()) {
        entries.push_back(Plist::dict({{kDatabaseNameKey, kDefaultDatabaseName}, {kShouldLoadKey, true}}));
        HVError error;
        if (!writeDatabasesToLoad(entries, &error)) HVLog("databasesToLoad: error writing: {}", error.description);
    }
    return entries;
}

bool HVDatabaseStores::writeDatabasesToLoad(const Plist::ArrayItems& entries, HVError* error) {
    if (!Plist::array(entries).writeFile(databasesToLoadPath(), error)) return false;
    // The notification is posted only after the file was written.
    NotificationCenter::defaultCenter().post(kDatabasesToLoadChangedNotification);
    return true;
}

std::shared_ptr<const ManagedObjectModel> HVDatabaseStores::managedObjectModel() {
    // A flag is used instead of a null check on model_, so a loader that returns null is not
    // called again and the missing model stays missing.
    if (!modelLoaded_) {
        model_ = loader_();
        modelLoaded_ = true;
    }
    return model_;
}

std::shared_ptr<PersistentStoreCoordinator> HVDatabaseStores::persistentStoreCoordinator() {
    if (coordinator_) return coordinator_;
    auto model = managedObjectModel();
    // Without a model, no coordinator is cached, so every later request tries again and returns
    // null.
    if (!model) {
        HVLog("persistentStoreCoordinator: No model to generate a store");
        return nullptr;
    }
    coordinator_ = std::make_shared<PersistentStoreCoordinator>(model);
    StoreOptions options;
    options.migratePersistentStoresAutomatically = true;
    options.inferMappingModelAutomatically = true;
    const fs::path folder = HVAppSettings::databasesDirectory();
    for (const Plist& entry : databasesToLoad()) {
        const Plist* name = entry.get(kDatabaseNameKey);
        const Plist* shouldLoad = entry.get(kShouldLoadKey);
        // Entries without a string name, or without a true shouldLoad, are skipped.
        if (!name || !name->isString() || !shouldLoad || !shouldLoad->boolValue()) continue;
        if (!isPlainFileName(name->stringValue())) {
            HVLog("persistentStoreCoordinator: Skipping unsafe file name: {}", name->stringValue());
            continue;
        }
        const std::string path = (folder / name->stringValue()).string();
        std::error_code ec;
        // A listed file that does not exist, or whose existence cannot be checked, is skipped
        // without a log line.
        if (!fs::exists(path, ec)) continue;
        HVLog("persistentStoreCoordinator: Opening file: {}", path);
        HVError error;
        // A store that fails to open is only logged. The coordinator is still cached, possibly
        // with no stores, and that store is not tried again until an unload.
        if (!coordinator_->addPersistentStore(path, options, &error)) {
            HVLog("persistentStoreCoordinator: Couldn't open file: {} Error: {}", path, error.description);
        }
    }
    return coordinator_;
}

std::shared_ptr<ManagedObjectContext> HVDatabaseStores::managedObjectContext() {
    if (context_) return context_;
    auto coordinator = persistentStoreCoordinator();
    if (!coordinator) {
        const HVError error{kStoreErrorDomain, kStoreErrorCode, kStoreErrorDescription};
        // The presenter is optional; without one, the only sign of failure is the null return.
        if (presenter_) presenter_(error, kStoreErrorFailureReason);
        return nullptr;
    }
    HVLog("managedObjectContext: Creating new MOC");
    context_ = std::make_shared<ManagedObjectContext>(coordinator);
    return context_;
}

void HVDatabaseStores::unloadAllDatabases() {
    HVLog("unloadAllDatabases: Is Main Thread? {}", yesNo(MainQueue::isMainThread()));
    // Close the files now, even if someone still holds the old context: the caller
    // is about to delete or rebuild a store file.
    if (context_) context_->reset();
    if (coordinator_) coordinator_->removeAllPersistentStores();
    // Clearing the cached pointers makes the next managedObjectContext call read the list again
    // and reopen the files.
    context_.reset();
    coordinator_.reset();
}

void HVDatabaseStores::saveAction() {
    HVLog("HalvenaAppDelegate: saveAction:");
    try {
        auto context = managedObjectContext();
        // A null context means managedObjectContext has already reported the failure through the
        // presenter.
        if (!context) return;
        // A failed commit is only logged, and the save goes ahead anyway.
        if (!context->commitEditing()) HVLog("HalvenaAppDelegate: saveAction: unable to commit editing before saving");
        HVError error;
        if (!context->save(&error)) {
            HVLog("HalvenaAppDelegate: saveAction: error: {}", error.description);
            if (presenter_) presenter_(error, {});
        }
    } catch (const std::exception& e) {
        HVLog("HalvenaAppDelegate: saveAction: exception: {}", e.what());
    }
}

}  // namespace hv

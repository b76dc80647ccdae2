#pragma once
// The application's iOS databases: the load list ".DatabasesToLoad.plist" in the
// databases folder, the model, the one coordinator over the listed stores and the
// one context through which the application reads them all, unloading and saving.
// The application delegate forwards to it. Belongs to the main thread.
#include "core/HVError.h"
#include "core/Plist.h"
#include "store/ManagedObjectContext.h"
#include "store/ManagedObjectModel.h"
#include "store/PersistentStoreCoordinator.h"

#include <functional>
#include <memory>
#include <string>

namespace hv {

class HVDatabaseStores {
public:
    /// Load-list keys and the default entry.
    static constexpr const char* kDatabaseNameKey = "databaseName";
    static constexpr const char* kShouldLoadKey = "shouldLoad";
    static constexpr const char* kDefaultDatabaseName = "Playlists.halvena";
    /// The error shown when there is no store to work with.
    static constexpr const char* kStoreErrorDomain = "YOUR_ERROR_DOMAIN";
    static constexpr int kStoreErrorCode = 9999;
    static constexpr const char* kStoreErrorDescription = "Failed to initialize the store";
    static constexpr const char* kStoreErrorFailureReason = "There was an error building up the data file.";

    using ModelLoader = std::function<std::shared_ptr<const ManagedObjectModel>()>;
    /// Shows an error to the user (the GUI puts up an alert); failureReason may be empty.
    using ErrorPresenter = std::function<void(const HVError& error, const std::string& failureReason)>;

    /// The model comes from `loader` (by default the bundled "Halvena" model).
    explicit HVDatabaseStores(ModelLoader loader = {});
    ~HVDatabaseStores();

    void setErrorPresenter(ErrorPresenter presenter) { presenter_ = std::move(presenter); }

    /// Path of the load list in the databases folder.
    static std::string databasesToLoadPath();
    /// A copy of the load list's entries. When the file is missing, unreadable or
    /// empty, the list becomes the one default entry and is written back at once.
    static Plist::ArrayItems databasesToLoad();
    /// Writes the list whole and atomically.
    static bool writeDatabasesToLoad(const Plist::ArrayItems& entries, HVError* error = nullptr);

    /// Loaded on the first call and kept (also when there is none).
    std::shared_ptr<const ManagedObjectModel> managedObjectModel();
    /// Built on first use from the load list on disk: every entry with "shouldLoad"
    /// true whose file exists is opened, migrating older stores; a store that cannot
    /// be opened is logged and skipped. None when there is no model.
    std::shared_ptr<PersistentStoreCoordinator> persistentStoreCoordinator();
    /// Built on first use on the coordinator; without one the "Failed to initialize
    /// the store" error is presented and none returned.
    std::shared_ptr<ManagedObjectContext> managedObjectContext();
    /// True while a context exists (the stores are open).
    bool isLoaded() const { return context_ != nullptr; }

    /// Closes the stores and forgets context and coordinator; objects fetched before
    /// become invalid. The next managedObjectContext() opens the list on disk then.
    void unloadAllDatabases();
    /// Commits pending edits and saves the context; failures are logged and presented.
    void saveAction();

private:
    ModelLoader loader_;
    ErrorPresenter presenter_;
    bool modelLoaded_ = false;
    std::shared_ptr<const ManagedObjectModel> model_;
    std::shared_ptr<PersistentStoreCoordinator> coordinator_;
    std::shared_ptr<ManagedObjectContext> context_;
};

}  // namespace hv

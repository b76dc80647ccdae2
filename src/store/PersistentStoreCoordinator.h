#pragma once
// A model and the SQLite stores opened with it. A context on the coordinator sees
// all its stores together. A coordinator, its stores and its contexts belong to
// one thread at a time; another thread builds its own coordinator.
#include "core/HVError.h"
#include "store/ManagedObjectModel.h"
#include "store/PersistentStore.h"
#include "store/StoreSchema.h"

#include <memory>
#include <string>
#include <vector>

namespace hv {

class PersistentStoreCoordinator {
public:
    explicit PersistentStoreCoordinator(std::shared_ptr<const ManagedObjectModel> model);
    ~PersistentStoreCoordinator();
    PersistentStoreCoordinator(const PersistentStoreCoordinator&) = delete;
    PersistentStoreCoordinator& operator=(const PersistentStoreCoordinator&) = delete;

    const std::shared_ptr<const ManagedObjectModel>& managedObjectModel() const { return model_; }

    /// Opens the SQLite store at path (creating an empty store when no file is
    /// there). None with the reason when the file cannot be opened, is damaged or
    /// not a store, was written by a newer model, needs a migration the options do
    /// not allow, or is already open here; the other stores stay open.
    std::shared_ptr<PersistentStore> addPersistentStore(const std::string& path, const StoreOptions& options = {},
                                                        HVError* error = nullptr);
    /// The open store of that file (paths compare in absolute, normalised form).
    std::shared_ptr<PersistentStore> persistentStoreForPath(const std::string& path) const;
    /// Closes the store and takes it out. Objects read from it can no longer be used.
    bool removePersistentStore(const std::shared_ptr<PersistentStore>& store, HVError* error = nullptr);
    /// Closes every store.
    void removeAllPersistentStores();
    /// The open stores in the order they were added.
    const std::vector<std::shared_ptr<PersistentStore>>& persistentStores() const { return stores_; }

    const StoreSchema& schema() const { return *schema_; }

private:
    std::shared_ptr<const ManagedObjectModel> model_;
    std::shared_ptr<const StoreSchema> schema_;
    std::vector<std::shared_ptr<PersistentStore>> stores_;
};

}  // namespace hv

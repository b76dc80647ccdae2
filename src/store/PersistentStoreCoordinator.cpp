/*
 * Keeps the list of open stores for one model. addPersistentStore refuses when there is no model
 * or the path is already open; otherwise PersistentStore::open does the opening, and a store is
 * appended only when that succeeds. Removing a store closes it before taking it out of the list.
 * Paths are matched by their absolute, weakly canonical form against each store's canonicalPath,
 * so two spellings of the same file count as one store.
 */
#include "store/PersistentStoreCoordinator.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

namespace hv {
namespace fs = std::filesystem;

PersistentStoreCoordinator::PersistentStoreCoordinator(std::shared_ptr<const ManagedObjectModel> model)
    : model_(std::move(model)) {
    // With no model, schema_ stays null, and addPersistentStore then refuses every path before
    // anything reaches the schema.
    if (model_) schema_ = std::make_shared<const StoreSchema>(*model_);
}

// Closes every store, so no connection outlives the coordinator; other holders of the shared
// pointers then see isOpen() false.
PersistentStoreCoordinator::~PersistentStoreCoordinator() { removeAllPersistentStores(); }

std::shared_ptr<PersistentStore> PersistentStoreCoordinator::addPersistentStore(const std::string& path,
                                                                                const StoreOptions& options,
                                                                                HVError* error) {
    if (!model_) {
        if (error) *error = HVError{kObjectStoreErrorDomain, kStoreOpenError, "no model to open a store with"};
        return nullptr;
    }
    if (persistentStoreForPath(path)) {
        if (error) *error = HVError{kObjectStoreErrorDomain, kStoreAlreadyAddedError, path + ": store already added"};
        return nullptr;
    }
    auto store = PersistentStore::open(path, model_, schema_, options, error);
    if (store) stores_.push_back(store);
    return store;
}

std::shared_ptr<PersistentStore> PersistentStoreCoordinator::persistentStoreForPath(const std::string& path) const {
    std::error_code ec;
    // weakly_canonical normalises the path even when the file does not exist yet, so a second add
    // of a new path is still caught.
    const std::string canonical = fs::weakly_canonical(fs::absolute(path, ec), ec).string();
    for (const auto& store : stores_) {
        if (store->canonicalPath() == canonical) return store;
    }
    return nullptr;
}

bool PersistentStoreCoordinator::removePersistentStore(const std::shared_ptr<PersistentStore>& store, HVError* error) {
    const auto it = std::find(stores_.begin(), stores_.end(), store);
    if (!store || it == stores_.end()) {
        if (error) {
            *error = HVError{kObjectStoreErrorDomain, kStoreOpenError,
                             fmt::format("{}: not a store of this coordinator", store ? store->path() : "nil")};
        }
        return false;
    }
    // The store is closed before it leaves the list, so a caller still holding the pointer keeps
    // an object whose connection is gone.
    store->close();
    stores_.erase(it);
    return true;
}

void PersistentStoreCoordinator::removeAllPersistentStores() {
    for (auto& store : stores_) store->close();
    stores_.clear();
}

}  // namespace hv

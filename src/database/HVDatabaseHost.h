#pragma once
// What a run that writes store files asks of the application: its stores must
// close before a store file is replaced, and the navigation list reloads after.
#include <memory>

namespace hv {

class PersistentStoreCoordinator;

class HVDatabaseHost {
public:
    virtual ~HVDatabaseHost() = default;
    virtual void unloadAllDatabases() = 0;
    virtual void reloadSourceListFromCoreData() = 0;
    /// The application's coordinator, when its stores are open (for unloadDatabase).
    virtual std::shared_ptr<PersistentStoreCoordinator> applicationCoordinator() = 0;
};

}  // namespace hv

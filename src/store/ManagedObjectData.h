#pragma once
// The state behind a ManagedObject handle. Owned by its context while registered;
// handles keep it alive, and a context that forgets it (reset, destruction)
// clears its context pointer so stale handles read nothing.
#include "store/EntityDescription.h"
#include "store/PersistentStore.h"
#include "store/StoreValue.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace hv {

class ManagedObjectContext;

struct ManagedObjectData : std::enable_shared_from_this<ManagedObjectData> {
    struct Relationship {
        // To-one: the target, or the key of a target not looked up yet.
        ManagedObjectData* target = nullptr;
        std::int64_t targetKey = 0;
        bool faulted = false;
        // To-many: the members, read from the store on first use.
        bool loaded = false;
        std::vector<ManagedObjectData*> members;
    };

    ManagedObjectContext* context = nullptr;
    const EntityDescription* entity = nullptr;
    /// The store it was read from, or the one it was assigned to (none until then).
    std::shared_ptr<PersistentStore> store;
    /// Z_PK; 0 while the object is not yet saved.
    std::int64_t key = 0;
    std::int64_t opt = 0;
    /// Order of insertion, for temporary identities.
    std::uint64_t sequence = 0;
    bool inserted = false;
    bool updated = false;
    std::vector<StoreValue> values;
    std::vector<Relationship> relationships;
};

}  // namespace hv

#pragma once
// Inside of ManagedObjectContext, shared with ManagedObject.
#include "store/ManagedObjectContext.h"
#include "store/ManagedObjectData.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace hv {

struct ManagedObjectContext::Impl {
    using NewKeys = std::unordered_map<ManagedObjectData*, std::int64_t>;
    using RegistryKey = std::tuple<const PersistentStore*, int, std::int64_t>;  // store, root entity, Z_PK

    ManagedObjectContext* owner = nullptr;
    std::shared_ptr<PersistentStoreCoordinator> coordinator;
    /// Objects read from stores (and new ones once saved).
    std::map<RegistryKey, std::shared_ptr<ManagedObjectData>> registry;
    /// New objects, in insertion order.
    std::vector<std::shared_ptr<ManagedObjectData>> inserted;
    /// Saved objects with unsaved changes.
    std::vector<ManagedObjectData*> updated;
    /// Explicit store assignments of new objects.
    std::unordered_map<ManagedObjectData*, std::shared_ptr<PersistentStore>> assigned;
    std::vector<std::function<bool()>> editors;
    std::uint64_t sequence = 0;

    ManagedObject handle(ManagedObjectData* object) const { return ManagedObject(object->shared_from_this()); }
    ManagedObjectData* lookup(const PersistentStore* store, const EntityDescription& root, std::int64_t key) const;
    ManagedObjectData* materialize(const std::shared_ptr<PersistentStore>& store, const StoreSchema::Table& table,
                                   PersistentStore::Row&& row);
    ManagedObjectData* resolveToOne(ManagedObjectData* object, int index);
    const std::vector<ManagedObjectData*>& loadToMany(ManagedObjectData* object, int index);
    void markUpdated(ManagedObjectData* object);
    bool setToOne(ManagedObjectData* object, int index, ManagedObjectData* target);
    bool setValue(ManagedObjectData* object, int index, const StoreValue& value);
    void forgetAll();

    bool validateKeys(const EntityDescription& entity, const FetchRequest& request, HVError* error) const;
    bool matchesInMemory(ManagedObjectData* object, const std::optional<Predicate>& predicate);
    /// The SQL condition for a store; false when no row of that store can match.
    bool conditionFor(const PersistentStore& store, const EntityDescription& entity,
                      const std::optional<Predicate>& predicate, std::string& sql,
                      std::vector<StoreValue>& binds) const;
    std::optional<std::vector<ManagedObjectData*>> fetch(const FetchRequest& request, HVError* error);

    std::shared_ptr<PersistentStore> destinationStore(ManagedObjectData* object, int depth);
    /// The row of an object (its store set) into `row`, whose storage is reused.
    void fillRow(ManagedObjectData* object, std::int64_t key, const NewKeys& newKeys, PersistentStore::Row& row);
    bool save(HVError* error);
};

}  // namespace hv

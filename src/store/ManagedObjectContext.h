#pragma once
// A scratch pad of objects over all stores of one coordinator: insert, assign to a
// store, change values and relationships (inverses kept in step), fetch with
// predicates and sort orders (unsaved changes included), and save (one transaction
// per store). Belongs to one thread, like its coordinator.
#include "core/HVError.h"
#include "store/FetchRequest.h"
#include "store/ManagedObject.h"
#include "store/PersistentStoreCoordinator.h"
#include "store/Predicate.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hv {

/// Raised by fetchObjectsForEntityName when a fetch fails; what() is the error's description.
class ObjectStoreException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ManagedObjectContext {
public:
    explicit ManagedObjectContext(std::shared_ptr<PersistentStoreCoordinator> coordinator = nullptr);
    ~ManagedObjectContext();
    ManagedObjectContext(const ManagedObjectContext&) = delete;
    ManagedObjectContext& operator=(const ManagedObjectContext&) = delete;

    const std::shared_ptr<PersistentStoreCoordinator>& persistentStoreCoordinator() const;
    /// Replaces the coordinator; the context forgets all its objects first.
    void setPersistentStoreCoordinator(std::shared_ptr<PersistentStoreCoordinator> coordinator);

    /// A new object of the entity, with every attribute none; an empty handle for an
    /// unknown entity or without a coordinator.
    ManagedObject insertNewObjectForEntityForName(const std::string& entityName);
    /// Puts a new object into that store when saved. False for a saved object, a store
    /// of another coordinator, or an object of another context. A new object left
    /// unassigned is saved with the object its to-one relationships lead to, else
    /// into the first store.
    bool assignObject(const ManagedObject& object, const std::shared_ptr<PersistentStore>& store);

    /// Objects of the request's entity and sub-entities in every store, with unsaved
    /// changes taken into account; none with the reason (unknown entity or key, store error).
    std::optional<std::vector<ManagedObject>> executeFetchRequest(const FetchRequest& request,
                                                                  HVError* error = nullptr);
    /// The same fetch, giving one dictionary of `propertiesToFetch` per object (or per
    /// distinct set of values, in the order of their first object).
    std::optional<std::vector<StoreDictionary>> executeDictionaryFetchRequest(const FetchRequest& request,
                                                                              HVError* error = nullptr);

    /// Objects of the entity matching the predicate in all stores, in no defined order.
    /// Throws ObjectStoreException when the fetch fails.
    std::vector<ManagedObject> fetchObjectsForEntityName(const std::string& entityName);
    std::vector<ManagedObject> fetchObjectsForEntityName(const std::string& entityName, const Predicate& predicate);
    template <typename... Args>
    std::vector<ManagedObject> fetchObjectsForEntityName(const std::string& entityName, std::string_view format,
                                                         Args&&... args) {
        return fetchObjectsForEntityNameWithFormat(entityName, format,
                                                   {PredicateArgument(std::forward<Args>(args))...});
    }
    std::vector<ManagedObject> fetchObjectsForEntityNameWithFormat(const std::string& entityName,
                                                                   std::string_view format,
                                                                   std::vector<PredicateArgument> arguments);

    bool hasChanges() const;
    /// Asks every registered editor to commit what it holds; false when one refuses.
    bool commitEditing();
    /// Registers an editor (a GUI field with pending text) that commitEditing asks.
    void addEditor(std::function<bool()> commit);
    /// Writes new and changed objects, one transaction per store. On failure the
    /// stores already written stay written and the rest stays unsaved.
    bool save(HVError* error = nullptr);
    /// Forgets every object; handles held elsewhere become invalid.
    void reset();

    /// The inside, shared with ManagedObject only.
    struct Impl;

private:
    friend struct ManagedObjectAccess;
    std::unique_ptr<Impl> impl_;
};

}  // namespace hv

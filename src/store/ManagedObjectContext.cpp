/*
 * Keeps an in-memory object graph over the coordinator's stores. Each row read through selectRows
 * is built once into a ManagedObjectData and registered by store, root entity number and primary
 * key, so later reads of the same row return the same object. To-one links start as faults that
 * hold a key and are resolved on first use. To-many links are loaded on demand from the
 * destination's inverse column and then merged with unsaved links held in memory. Fetches combine
 * store rows with inserted and updated objects, judging changed objects by their current values;
 * save checks placement first, then writes one transaction per store.
 */
#include "store/ManagedObjectContext.h"

#include "core/HVLog.h"
#include "store/ManagedObjectContextImpl.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

namespace hv {

namespace {
// Writes the error only when the caller passed somewhere to put it, and always returns false so
// failure paths can return its result directly.
bool fail(HVError* error, int code, const std::string& text) {
    if (error) *error = HVError{kObjectStoreErrorDomain, code, text};
    return false;
}
}  // namespace

// ---------------------------------------------------------------------------
// Registry and faults

ManagedObjectData* ManagedObjectContext::Impl::lookup(const PersistentStore* store, const EntityDescription& root,
                                                      std::int64_t key) const {
    // The key uses the root entity's number, so rows of sub-entities sharing one root table find
    // the same entry; returns null for a row not yet built.
    const auto it = registry.find({store, root.entityNumber(), key});
    return it == registry.end() ? nullptr : it->second.get();
}

// Returns the single registered object for a row, building it on first sight. Returns null for a
// row of an unknown entity, of another inheritance tree than the table's, or with a non-positive
// key. When a new object is built, attribute columns are moved out of the row, so the row must not
// be read afterwards.
ManagedObjectData* ManagedObjectContext::Impl::materialize(const std::shared_ptr<PersistentStore>& store,
                                                           const StoreSchema::Table& table,
                                                           PersistentStore::Row&& row) {
    const EntityDescription* entity = store->model().entityForNumber(row.entityNumber);
    // Rows of unknown entities or of another tree are not ours to read.
    if (!entity || &entity->rootEntity() != table.root || row.pk <= 0) return nullptr;
    // An already-registered object keeps its in-memory values and the row's columns are dropped,
    // so unsaved edits survive a refetch.
    if (auto* existing = lookup(store.get(), *table.root, row.pk)) return existing;
    auto data = std::make_shared<ManagedObjectData>();
    data->context = owner;
    data->entity = entity;
    data->store = store;
    data->key = row.pk;
    data->opt = row.opt;
    // The counter is shared with insertNewObjectForEntityForName, so every object of the context
    // gets a distinct, increasing number.
    data->sequence = ++sequence;
    const StoreSchema& schema = store->schema();
    for (std::size_t a = 0; a < entity->attributes().size(); ++a) {
        const int column = schema.attributeColumn(*entity, static_cast<int>(a));
        // An attribute with no column in the schema (a negative index) starts as an empty value.
        data->values.push_back(column >= 0 ? std::move(row.columns[column]) : StoreValue());
    }
    data->relationships.resize(entity->relationships().size());
    for (std::size_t r = 0; r < entity->relationships().size(); ++r) {
        // To-many links have no column in this row; they stay unloaded until loadToMany fills
        // them.
        if (entity->relationships()[r].toMany) continue;
        const int column = schema.relationshipColumn(*entity, static_cast<int>(r));
        const auto key = column >= 0 ? row.columns[column].integerValue() : std::nullopt;
        auto& state = data->relationships[r];
        state.targetKey = key.value_or(0);
        // A positive key makes the link a fault for resolveToOne. A null or zero column means no
        // target: for example, column value 7 gives targetKey 7 and faulted true, while NULL gives
        // targetKey 0, faulted false and a null target.
        state.faulted = state.targetKey > 0;
    }
    ManagedObjectData* raw = data.get();
    // Registered under the table's root, matching the key that lookup builds.
    registry.emplace(RegistryKey{store.get(), table.root->entityNumber(), row.pk}, std::move(data));
    return raw;
}

// Turns a to-one fault into an object pointer once, and later calls return the cached target. The
// fault is cleared before any store access, so a closed store or a failed select leaves the link
// empty for good instead of retrying.
ManagedObjectData* ManagedObjectContext::Impl::resolveToOne(ManagedObjectData* object, int index) {
    auto& state = object->relationships[index];
    if (!state.faulted) return state.target;
    state.faulted = false;
    const auto& rel = object->entity->relationships()[index];
    const EntityDescription& root = rel.destination->rootEntity();
    const std::int64_t key = state.targetKey;
    state.targetKey = 0;
    // With no open store the key has already been dropped, so the link reads as empty from now on.
    if (!object->store || !object->store->isOpen()) return nullptr;
    ManagedObjectData* target = lookup(object->store.get(), root, key);
    if (!target) {
        const auto& table = object->store->schema().tableFor(root);
        std::vector<int> numbers;
        // Every entity number in the destination's sub-tree is selected, because the target may be
        // a sub-entity stored in the same root table.
        for (const auto* e : rel.destination->selfAndSubentities()) numbers.push_back(e->entityNumber());
        HVError error;
        const bool ok = object->store->selectRows(
            table, numbers, "Z_PK = ?", {StoreValue(key)},
            [&](PersistentStore::Row&& row) { target = materialize(object->store, table, std::move(row)); }, &error);
        // A failed select is only logged, and the link then resolves to null.
        if (!ok) HVLog("ManagedObjectContext: relationship {}: {}", rel.name, error.description);
    }
    // A row of the right table that belongs to an entity outside the declared destination is not
    // accepted as the target.
    if (target && !target->entity->isKindOfEntity(*rel.destination)) target = nullptr;
    state.target = target;
    return target;
}

// Builds the member list of a to-many link once. Members come from store rows whose inverse column
// holds this object's key, and from unsaved objects whose inverse to-one points here. Later calls
// return the cached list, which setToOne keeps in step.
const std::vector<ManagedObjectData*>& ManagedObjectContext::Impl::loadToMany(ManagedObjectData* object, int index) {
    auto& state = object->relationships[index];
    if (state.loaded) return state.members;
    state.loaded = true;
    const auto& rel = object->entity->relationships()[index];
    // The destination's inverse at inverseIndex must be a to-one link, because its column is what
    // the rows are selected by.
    const int inverse = rel.inverseIndex;
    // Members can be found both among rows and among updated objects, so each is added only once.
    auto addMember = [&](ManagedObjectData* member) {
        if (std::find(state.members.begin(), state.members.end(), member) == state.members.end()) {
            state.members.push_back(member);
        }
    };
    // An unsaved object (key zero) has no rows pointing at it, so only the in-memory pass below
    // runs for it.
    if (object->key > 0 && object->store && object->store->isOpen()) {
        const StoreSchema& schema = object->store->schema();
        const auto& table = schema.tableFor(*rel.destination);
        const int column = schema.relationshipColumn(*rel.destination, inverse);
        std::vector<int> numbers;
        for (const auto* e : rel.destination->selfAndSubentities()) numbers.push_back(e->entityNumber());
        HVError error;
        const bool ok = object->store->selectRows(
            table, numbers, table.columns[column].name + " = ?", {StoreValue(object->key)},
            [&](PersistentStore::Row&& row) {
                ManagedObjectData* member = materialize(object->store, table, std::move(row));
                if (!member || !member->entity->isKindOfEntity(*rel.destination)) return;
                auto& back = member->relationships[inverse];
                // Resolving the member's fault straight to this object spares resolveToOne a
                // second query for the same row.
                if (back.faulted) {
                    // The row says so and nothing changed it here.
                    back.faulted = false;
                    back.targetKey = 0;
                    back.target = object;
                    addMember(member);
                } else if (back.target == object) {
                    addMember(member);
                }
            },
            &error);
        if (!ok) HVLog("ManagedObjectContext: relationship {}: {}", rel.name, error.description);
    }
    // Unsaved links to this object.
    auto consider = [&](ManagedObjectData* candidate) {
        if (!candidate->entity->isKindOfEntity(*rel.destination)) return;
        const auto& back = candidate->relationships[inverse];
        if (!back.faulted && back.target == object) addMember(candidate);
    };
    // Only inserted and updated objects can carry links not yet written, so only those two lists
    // are scanned.
    for (const auto& data : inserted) consider(data.get());
    for (ManagedObjectData* data : updated) consider(data);
    return state.members;
}

// Inserted objects are written whole on save anyway, and the flag keeps each object in updated at
// most once.
void ManagedObjectContext::Impl::markUpdated(ManagedObjectData* object) {
    if (object->inserted || object->updated) return;
    object->updated = true;
    updated.push_back(object);
}

// Sets one to-one link and keeps any loaded to-many list on the target side in step. Returns false
// without changing anything when the target belongs to another context or to an entity outside the
// destination; a null target clears the link. The old value is resolved first, so even a faulted
// old target is removed from its list.
bool ManagedObjectContext::Impl::setToOne(ManagedObjectData* object, int index, ManagedObjectData* target) {
    const auto& rel = object->entity->relationships()[index];
    if (target && (target->context != owner || !target->entity->isKindOfEntity(*rel.destination))) return false;
    ManagedObjectData* old = resolveToOne(object, index);
    // Setting the same target again is a no-op and does not mark the object updated.
    if (old == target) return true;
    const int inverse = rel.inverseIndex;
    if (old) {
        // Erasing from an unloaded list does no harm, since loadToMany rebuilds it later.
        auto& members = old->relationships[inverse].members;
        members.erase(std::remove(members.begin(), members.end(), object), members.end());
    }
    auto& state = object->relationships[index];
    state.target = target;
    state.targetKey = 0;
    state.faulted = false;
    if (target) {
        auto& back = target->relationships[inverse];
        // An unloaded list is left alone, because loadToMany will find this object among the
        // inserted or updated ones.
        if (back.loaded && std::find(back.members.begin(), back.members.end(), object) == back.members.end()) {
            back.members.push_back(object);
        }
    }
    markUpdated(object);
    return true;
}

// Converts the value to the attribute's declared type and stores it. A value of the wrong kind
// returns false and keeps the old value, while a none value clears the attribute. An unchanged
// value returns true without marking the object updated.
bool ManagedObjectContext::Impl::setValue(ManagedObjectData* object, int index, const StoreValue& value) {
    const auto type = object->entity->attributes()[index].type;
    StoreValue converted;
    if (!value.isNone()) {
        switch (type) {
            case AttributeType::Integer16:
            case AttributeType::Integer32:
            case AttributeType::Integer64:
                // A number is accepted only when integerValue yields a value, and it is stored in
                // that integer form.
                if (!value.isNumber() || !value.integerValue()) return false;
                converted = StoreValue(*value.integerValue());
                break;
            case AttributeType::Boolean:
                if (!value.isNumber()) return false;
                // Any number is accepted for a Boolean and stored as its bool value.
                converted = StoreValue(*value.boolValue());
                break;
            case AttributeType::Double:
                if (!value.isNumber()) return false;
                converted = StoreValue(*value.doubleValue());
                break;
            case AttributeType::String:
                if (!value.stringPtr()) return false;
                // Strings and dates are stored as given once their kind has been checked.
                converted = value;
                break;
            case AttributeType::Date:
                if (!value.dateValue()) return false;
                converted = value;
                break;
        }
    }
    if (object->values[index] == converted) return true;
    object->values[index] = std::move(converted);
    markUpdated(object);
    return true;
}

// Cuts every object loose from this context. Each object's context pointer is cleared and its link
// states dropped, so no object keeps pointers into the others. Then all bookkeeping is emptied,
// which discards unsaved inserts and edits without writing them.
void ManagedObjectContext::Impl::forgetAll() {
    auto detach = [](ManagedObjectData* data) {
        data->context = nullptr;
        data->relationships.clear();
    };
    for (auto& [key, data] : registry) detach(data.get());
    for (auto& data : inserted) detach(data.get());
    registry.clear();
    inserted.clear();
    updated.clear();
    assigned.clear();
}

// ---------------------------------------------------------------------------
// Fetching

bool ManagedObjectContext::Impl::validateKeys(const EntityDescription& entity, const FetchRequest& request,
                                              HVError* error) const {
    // Predicate keys may name an attribute or a to-one link, while sort keys must be attributes
    // because sorting compares attribute values; to-many keys are rejected in both.
    auto known = [&](const std::string& key, bool allowToOne) {
        if (entity.attributeIndex(key)) return true;
        const auto rel = entity.relationshipIndex(key);
        return allowToOne && rel && !entity.relationships()[*rel].toMany;
    };
    if (request.predicate) {
        for (const auto& c : request.predicate->comparisons()) {
            if (!known(c.key, true)) {
                return fail(error, kStoreFetchError,
                            fmt::format("keypath {} not found in entity {}", c.key, entity.name()));
            }
        }
    }
    for (const auto& s : request.sortDescriptors) {
        if (!known(s.key, false)) {
            return fail(error, kStoreFetchError,
                        fmt::format("sort key {} is not an attribute of entity {}", s.key, entity.name()));
        }
    }
    return true;
}

// Evaluates the predicate against the object's current values and links, for cases where the
// store's row may be stale or absent. Every comparison is an equality, and all of them must hold.
bool ManagedObjectContext::Impl::matchesInMemory(ManagedObjectData* object, const std::optional<Predicate>& predicate) {
    if (!predicate) return true;
    const EntityDescription& entity = *object->entity;
    for (const auto& c : predicate->comparisons()) {
        if (const auto a = entity.attributeIndex(c.key)) {
            const auto* value = std::get_if<StoreValue>(&c.value);
            // An attribute compared with an object argument never matches.
            if (!value || !StoreValue::predicateEqual(object->values[*a], *value)) return false;
            continue;
        }
        const auto r = entity.relationshipIndex(c.key);
        if (!r) return false;
        // Resolving a faulted link here may read the store.
        ManagedObjectData* target = resolveToOne(object, *r);
        if (const auto* arg = std::get_if<ManagedObject>(&c.value)) {
            const ManagedObjectData* wanted = arg->data().get();
            if (!target || !wanted) return false;
            if (target == wanted) continue;
            // Two distinct in-memory objects count as the same when they stand for one saved row,
            // that is, the same positive key, store and root entity.
            if (target->key > 0 && target->key == wanted->key && target->store == wanted->store &&
                &target->entity->rootEntity() == &wanted->entity->rootEntity()) {
                continue;
            }
            return false;
        }
        // Otherwise the argument is a plain value, and only a none value matches, and only when
        // the link is empty.
        if (!std::get<StoreValue>(c.value).isNone() || target) return false;
    }
    return true;
}

// Builds the WHERE text and bind list for one store by joining one term per comparison with AND;
// an empty string means no condition. Returns false when no row of this store can match, so fetch
// skips the store without a query. For example, a name equal to "a" and an empty owner yield
// "<name column> = ? AND <owner column> IS NULL" with the single bind "a".
bool ManagedObjectContext::Impl::conditionFor(const PersistentStore& store, const EntityDescription& entity,
                                              const std::optional<Predicate>& predicate, std::string& sql,
                                              std::vector<StoreValue>& binds) const {
    if (!predicate) return true;
    const StoreSchema& schema = store.schema();
    const auto& table = schema.tableFor(entity);
    for (const auto& c : predicate->comparisons()) {
        std::string term;
        if (const auto a = entity.attributeIndex(c.key)) {
            const auto& column = table.columns[schema.attributeColumn(entity, *a)];
            const auto* value = std::get_if<StoreValue>(&c.value);
            if (!value) return false;
            const auto type = entity.attributes()[*a].type;
            if (value->isNone()) {
                term = column.name + " IS NULL";
            } else if ((type == AttributeType::String && value->stringPtr()) ||
                       (type == AttributeType::Date && value->dateValue()) ||
                       (type != AttributeType::String && type != AttributeType::Date && value->isNumber())) {
                term = column.name + " = ?";
                binds.push_back(*value);
            } else {
                return false;  // a value of another type never equals
            }
        } else {
            // validateKeys has already ensured the key is an attribute or a to-one link, so this
            // dereference holds.
            const int r = *entity.relationshipIndex(c.key);
            const auto& rel = entity.relationships()[r];
            const auto& column = table.columns[schema.relationshipColumn(entity, r)];
            if (const auto* arg = std::get_if<ManagedObject>(&c.value)) {
                const ManagedObjectData* wanted = arg->data().get();
                // Only saved objects of this very store can be pointed to by its rows.
                if (!wanted || wanted->key <= 0 || wanted->store.get() != &store ||
                    !wanted->entity->isKindOfEntity(*rel.destination)) {
                    return false;
                }
                term = column.name + " = ?";
                binds.push_back(StoreValue(wanted->key));
            } else if (std::get<StoreValue>(c.value).isNone()) {
                // An empty link is stored as NULL in its column.
                term = column.name + " IS NULL";
            } else {
                // A non-none plain value never equals a link, the same rule matchesInMemory
                // applies.
                return false;
            }
        }
        sql += (sql.empty() ? "" : " AND ") + term;
    }
    return true;
}

// Returns the matching objects of every store plus unsaved ones, each at most once, and sorts them
// if asked. Without sort descriptors the order is: stores in coordinator order with rows as each
// store returns them, then updated objects not yet found, then inserted objects in insertion
// order.
std::optional<std::vector<ManagedObjectData*>> ManagedObjectContext::Impl::fetch(const FetchRequest& request,
                                                                                 HVError* error) {
    if (!coordinator || !coordinator->managedObjectModel()) {
        fail(error, kStoreFetchError, "the context has no coordinator");
        return std::nullopt;
    }
    const EntityDescription* entity = coordinator->managedObjectModel()->entityNamed(request.entityName);
    if (!entity) {
        fail(error, kStoreFetchError, fmt::format("no entity named {}", request.entityName));
        return std::nullopt;
    }
    if (!validateKeys(*entity, request, error)) return std::nullopt;
    std::vector<int> numbers;
    for (const auto* e : entity->selfAndSubentities()) numbers.push_back(e->entityNumber());

    std::vector<ManagedObjectData*> results;
    std::unordered_set<ManagedObjectData*> seen;
    for (const auto& store : coordinator->persistentStores()) {
        std::string condition;
        std::vector<StoreValue> binds;
        // A false result means no row of this store can match, so it is skipped rather than
        // queried.
        if (!conditionFor(*store, *entity, request.predicate, condition, binds)) continue;
        const auto& table = store->schema().tableFor(*entity);
        std::vector<ManagedObjectData*> rows;
        const bool ok = store->selectRows(
            table, numbers, condition, binds,
            [&](PersistentStore::Row&& row) {
                if (auto* object = materialize(store, table, std::move(row))) rows.push_back(object);
            },
            error);
        // A failed select aborts the whole fetch with the store's error; objects built before the
        // failure stay registered.
        if (!ok) return std::nullopt;
        for (ManagedObjectData* object : rows) {
            // A changed object is judged by its values here, not by its row.
            if (object->updated && !matchesInMemory(object, request.predicate)) continue;
            if (seen.insert(object).second) results.push_back(object);
        }
    }
    auto consider = [&](ManagedObjectData* object) {
        // Updated objects whose stored row no longer matches still count through their current
        // values; seen drops the ones already returned.
        if (!object->entity->isKindOfEntity(*entity) || seen.count(object)) return;
        // Objects of a closed store are left out, while new objects with no store yet are
        // included.
        if (object->store && !object->store->isOpen()) return;
        if (matchesInMemory(object, request.predicate) && seen.insert(object).second) results.push_back(object);
    };
    for (ManagedObjectData* object : std::vector<ManagedObjectData*>(updated)) consider(object);
    std::vector<ManagedObjectData*> news;
    for (const auto& data : inserted) news.push_back(data.get());
    for (ManagedObjectData* object : news) consider(object);

    if (!request.sortDescriptors.empty()) {
        // Sub-entities inherit attributes at the same index, so one lookup serves all.
        std::vector<std::pair<int, bool>> keys;
        // validateKeys has already checked that each sort key is an attribute, so the dereference
        // holds.
        for (const auto& s : request.sortDescriptors) keys.emplace_back(*entity->attributeIndex(s.key), s.ascending);
        // The stable sort keeps the order above among ties, and later keys only break ties left by
        // earlier ones.
        std::stable_sort(results.begin(), results.end(), [&](ManagedObjectData* a, ManagedObjectData* b) {
            for (const auto& [index, ascending] : keys) {
                const int c = StoreValue::compare(a->values[index], b->values[index]);
                if (c != 0) return ascending ? c < 0 : c > 0;
            }
            return false;
        });
    }
    return results;
}

// ---------------------------------------------------------------------------
// Saving

std::shared_ptr<PersistentStore> ManagedObjectContext::Impl::destinationStore(ManagedObjectData* object, int depth) {
    // Saved objects, and new ones given a store by assignObject, keep their store. Otherwise the
    // store comes from the first to-one target, searched depth-first in relationship order, that
    // has one. The depth cap of 64 ends the search on cycles among new objects.
    if (object->store) return object->store;
    if (depth < 64) {
        for (std::size_t r = 0; r < object->relationships.size(); ++r) {
            if (object->entity->relationships()[r].toMany) continue;
            if (ManagedObjectData* target = object->relationships[r].target) {
                if (auto store = destinationStore(target, depth + 1)) return store;
            }
        }
    }
    return nullptr;
}

// Writes the object's full row into the buffer: every attribute value, and for each to-one link
// the target's key plus the target's entity number where the schema has a column for it.
void ManagedObjectContext::Impl::fillRow(ManagedObjectData* object, std::int64_t key, const NewKeys& newKeys,
                                         PersistentStore::Row& row) {
    const StoreSchema& schema = object->store->schema();
    const EntityDescription& entity = *object->entity;
    const auto& table = schema.tableFor(entity);
    row.pk = key;
    row.entityNumber = entity.entityNumber();
    // The optimistic-lock counter is written one above the in-memory value, and save raises the
    // object's value to match after commit.
    row.opt = object->opt + 1;
    // The buffer holds rows of this one entity only, again and again: every column
    // the entity writes is assigned each time (reusing the strings' storage), and
    // the columns of other entities in its table stay empty.
    row.columns.resize(table.columns.size());
    for (std::size_t a = 0; a < entity.attributes().size(); ++a) {
        row.columns[schema.attributeColumn(entity, static_cast<int>(a))] = object->values[a];
    }
    for (std::size_t r = 0; r < entity.relationships().size(); ++r) {
        if (entity.relationships()[r].toMany) continue;
        // Resolving a fault here may read the store inside the open transaction.
        ManagedObjectData* target = resolveToOne(object, static_cast<int>(r));
        const int column = schema.relationshipColumn(entity, static_cast<int>(r));
        const int entityColumn = schema.relationshipEntityColumn(entity, static_cast<int>(r));
        if (!target) {
            row.columns[column] = StoreValue();
            if (entityColumn >= 0) row.columns[entityColumn] = StoreValue();
            continue;
        }
        const auto found = newKeys.find(target);
        // Targets saved earlier keep their key, and new ones saved in this pass take the key
        // reserved for them.
        const std::int64_t targetKey = found != newKeys.end() ? found->second : target->key;
        row.columns[column] = StoreValue(targetKey);
        if (entityColumn >= 0) row.columns[entityColumn] = StoreValue(target->entity->entityNumber());
    }
}

// Writes all pending inserts and updates, or stops at the first failure. Placement and open stores
// are checked for every object before anything is written, then each store gets its own
// transaction. A failure at a later store leaves earlier stores committed and their objects marked
// saved, while the failing store's objects stay pending.
bool ManagedObjectContext::Impl::save(HVError* error) {
    if (inserted.empty() && updated.empty()) return true;
    if (!coordinator) return fail(error, kStoreSaveError, "the context has no coordinator");
    const auto& stores = coordinator->persistentStores();

    // Where each new object goes.
    std::unordered_map<ManagedObjectData*, std::shared_ptr<PersistentStore>> placement;
    placement.reserve(inserted.size());
    for (const auto& data : inserted) {
        auto store = destinationStore(data.get(), 0);
        // A new object with no store of its own or through its links goes to the coordinator's
        // first store.
        if (!store && !stores.empty()) store = stores.front();
        if (!store) return fail(error, kStoreSaveError, "no store to save new objects into");
        placement[data.get()] = store;
    }
    auto storeOf = [&](ManagedObjectData* object) {
        const auto it = placement.find(object);
        return it != placement.end() ? it->second : object->store;
    };
    // Every store must be open here, and links stay inside one store.
    std::vector<ManagedObjectData*> dirty;
    for (const auto& data : inserted) dirty.push_back(data.get());
    dirty.insert(dirty.end(), updated.begin(), updated.end());
    for (ManagedObjectData* object : dirty) {
        const auto store = storeOf(object);
        // A store no longer held by the coordinator also counts as not open.
        if (!store || !store->isOpen() || std::find(stores.begin(), stores.end(), store) == stores.end()) {
            return fail(error, kStoreSaveError,
                        fmt::format("{} belongs to a store that is not open", object->entity->name()));
        }
        for (std::size_t r = 0; r < object->relationships.size(); ++r) {
            if (object->entity->relationships()[r].toMany) continue;
            ManagedObjectData* target = resolveToOne(object, static_cast<int>(r));
            // New targets are judged by their placement, so a link between two new objects is
            // checked as well.
            if (target && storeOf(target) != store) {
                return fail(error, kStoreSaveError,
                            fmt::format("{}.{} links objects of two stores", object->entity->name(),
                                        object->entity->relationships()[r].name));
            }
        }
    }

    for (const auto& store : stores) {
        std::vector<ManagedObjectData*> news, changes;
        for (const auto& data : inserted) {
            if (placement[data.get()] == store) news.push_back(data.get());
        }
        for (ManagedObjectData* object : updated) {
            // Updated objects are always saved ones and therefore already have a store.
            if (object->store == store) changes.push_back(object);
        }
        if (news.empty() && changes.empty()) continue;
        if (!store->beginTransaction(error)) return false;
        NewKeys newKeys;
        newKeys.reserve(news.size());
        bool ok = true;
        // Keys first, so links between new objects can be written.
        std::map<const EntityDescription*, std::vector<ManagedObjectData*>> byRoot;
        for (ManagedObjectData* object : news) byRoot[&object->entity->rootEntity()].push_back(object);
        for (auto& [root, objects] : byRoot) {
            const auto first = store->reservePrimaryKeys(*root, static_cast<std::int64_t>(objects.size()), error);
            if (!first) {
                ok = false;
                break;
            }
            for (std::size_t i = 0; i < objects.size(); ++i)
                newKeys[objects[i]] = *first + static_cast<std::int64_t>(i);
        }
        // One reusable row buffer per entity, as fillRow expects.
        std::unordered_map<const EntityDescription*, PersistentStore::Row> rows;
        for (ManagedObjectData* object : news) {
            if (!ok) break;
            // The store must be set before fillRow, which reads the schema through object->store.
            object->store = store;
            const auto& table = store->schema().tableFor(*object->entity);
            auto& row = rows[object->entity];
            fillRow(object, newKeys[object], newKeys, row);
            ok = store->insertRow(table, row, error);
        }
        for (ManagedObjectData* object : changes) {
            if (!ok) break;
            const auto& table = store->schema().tableFor(*object->entity);
            auto& row = rows[object->entity];
            fillRow(object, object->key, newKeys, row);
            ok = store->updateRow(table, row, error);
        }
        if (!ok || !store->commitTransaction(error)) {
            store->rollbackTransaction();
            // Keep explicit assignments for another try.
            for (ManagedObjectData* object : news) object->store = assigned.count(object) ? assigned[object] : nullptr;
            // The reserved keys are discarded, and the next save reserves fresh ones.
            return false;
        }
        // Written: the new objects get their keys and join the registry.
        for (ManagedObjectData* object : news) {
            object->key = newKeys[object];
            object->opt = 1;
            object->inserted = false;
            assigned.erase(object);
            // shared_from_this needs the object to be owned by a shared_ptr, which the inserted
            // list guarantees until the erase below.
            registry.emplace(RegistryKey{store.get(), object->entity->rootEntity().entityNumber(), object->key},
                             object->shared_from_this());
        }
        // Only this store's new objects were cleared, so the rest stay for the stores still to
        // come in the loop.
        inserted.erase(std::remove_if(inserted.begin(), inserted.end(), [](const auto& d) { return !d->inserted; }),
                       inserted.end());
        for (ManagedObjectData* object : changes) {
            ++object->opt;
            object->updated = false;
        }
        updated.erase(std::remove_if(updated.begin(), updated.end(), [](auto* o) { return !o->updated; }),
                      updated.end());
    }
    return true;
}

// ---------------------------------------------------------------------------
// Public face

ManagedObjectContext::ManagedObjectContext(std::shared_ptr<PersistentStoreCoordinator> coordinator)
    : impl_(std::make_unique<Impl>()) {
    // materialize copies this pointer into every object it builds, and setToOne compares against
    // it.
    impl_->owner = this;
    impl_->coordinator = std::move(coordinator);
}

// Objects that outlive the context are detached, so none keeps a pointer to it.
ManagedObjectContext::~ManagedObjectContext() { impl_->forgetAll(); }

const std::shared_ptr<PersistentStoreCoordinator>& ManagedObjectContext::persistentStoreCoordinator() const {
    return impl_->coordinator;
}

void ManagedObjectContext::setPersistentStoreCoordinator(std::shared_ptr<PersistentStoreCoordinator> coordinator) {
    // Objects and pending changes belong to the old stores, so they are dropped before the
    // coordinator is switched.
    impl_->forgetAll();
    impl_->coordinator = std::move(coordinator);
}

// Returns an empty handle when there is no model or no such entity. The new object has no store or
// key until save, unless assignObject gives it a store.
ManagedObject ManagedObjectContext::insertNewObjectForEntityForName(const std::string& entityName) {
    if (!impl_->coordinator || !impl_->coordinator->managedObjectModel()) return {};
    const EntityDescription* entity = impl_->coordinator->managedObjectModel()->entityNamed(entityName);
    if (!entity) return {};
    auto data = std::make_shared<ManagedObjectData>();
    data->context = this;
    data->entity = entity;
    data->inserted = true;
    data->sequence = ++impl_->sequence;
    data->values.resize(entity->attributes().size());
    data->relationships.resize(entity->relationships().size());
    for (std::size_t r = 0; r < entity->relationships().size(); ++r) {
        // A new object has no members on the store side yet.
        data->relationships[r].loaded = entity->relationships()[r].toMany;
    }
    // The inserted list owns the object until save moves it into the registry.
    impl_->inserted.push_back(data);
    return ManagedObject(std::move(data));
}

// Pins an unsaved object of this context to one of the coordinator's stores, overriding the
// link-based choice of destinationStore; any other case returns false. The choice is also kept in
// assigned so that a failed save can restore it.
bool ManagedObjectContext::assignObject(const ManagedObject& object, const std::shared_ptr<PersistentStore>& store) {
    ManagedObjectData* data = object.data().get();
    if (!data || data->context != this || !data->inserted || !store || !impl_->coordinator) return false;
    const auto& stores = impl_->coordinator->persistentStores();
    if (std::find(stores.begin(), stores.end(), store) == stores.end()) return false;
    data->store = store;
    impl_->assigned[data] = store;
    return true;
}

std::optional<std::vector<ManagedObject>> ManagedObjectContext::executeFetchRequest(const FetchRequest& request,
                                                                                    HVError* error) {
    auto found = impl_->fetch(request, error);
    if (!found) return std::nullopt;
    std::vector<ManagedObject> out;
    out.reserve(found->size());
    for (ManagedObjectData* object : *found) out.push_back(impl_->handle(object));
    return out;
}

// Returns one dictionary per fetched object holding only the named attributes, optionally without
// duplicates. Names are checked against the named entity before fetching, and sub-entities find
// the same attribute at the same index.
std::optional<std::vector<StoreDictionary>> ManagedObjectContext::executeDictionaryFetchRequest(
    const FetchRequest& request, HVError* error) {
    if (impl_->coordinator && impl_->coordinator->managedObjectModel()) {
        if (const auto* entity = impl_->coordinator->managedObjectModel()->entityNamed(request.entityName)) {
            for (const auto& p : request.propertiesToFetch) {
                if (!entity->attributeIndex(p)) {
                    fail(error, kStoreFetchError, fmt::format("{} is not an attribute of {}", p, entity->name()));
                    return std::nullopt;
                }
            }
        }
    }
    auto found = impl_->fetch(request, error);
    if (!found) return std::nullopt;
    std::vector<StoreDictionary> out;
    // Two results are duplicates only when every value has both the same type and the same
    // description text.
    std::set<std::vector<std::pair<int, std::string>>> distinct;
    for (ManagedObjectData* object : *found) {
        StoreDictionary dictionary;
        std::vector<std::pair<int, std::string>> signature;
        for (const auto& p : request.propertiesToFetch) {
            const StoreValue& value = object->values[*object->entity->attributeIndex(p)];
            signature.emplace_back(static_cast<int>(value.type()), value.description());
            dictionary[p] = value;
        }
        if (request.returnsDistinctResults && !distinct.insert(signature).second) continue;
        out.push_back(std::move(dictionary));
    }
    return out;
}

bool ManagedObjectContext::hasChanges() const { return !impl_->inserted.empty() || !impl_->updated.empty(); }

// Runs every registered editor even after one fails, and returns true only when all of them
// succeed.
bool ManagedObjectContext::commitEditing() {
    bool ok = true;
    // The editor is called before ok is tested, so a failure does not skip the editors after it.
    for (const auto& editor : impl_->editors) ok = editor() && ok;
    return ok;
}

// Editors stay registered for the context's whole life; neither reset nor a coordinator change
// removes them.
void ManagedObjectContext::addEditor(std::function<bool()> commit) { impl_->editors.push_back(std::move(commit)); }

bool ManagedObjectContext::save(HVError* error) { return impl_->save(error); }

// Drops all pending changes without saving.
void ManagedObjectContext::reset() { impl_->forgetAll(); }

}  // namespace hv

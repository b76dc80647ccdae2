#pragma once
// A handle on one object of a context: typed attribute values by key and
// relationships whose inverses the context keeps in step. Handles compare by
// identity. After the context is reset or gone, a handle reads nothing and
// writes are refused.
#include "store/EntityDescription.h"
#include "store/PersistentStore.h"
#include "store/StoreValue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hv {

struct ManagedObjectData;

/// Identity of an object: its store, entity tree and Z_PK once saved; a
/// temporary identity before.
struct ObjectID {
    const PersistentStore* store = nullptr;
    std::string storeIdentifier;
    const EntityDescription* entity = nullptr;
    std::int64_t key = 0;
    std::uint64_t temporary = 0;

    bool isTemporaryID() const { return key == 0; }
    /// "x-coredata://<store UUID>/<Entity>/p<key>", or "x-coredata:///<Entity>/t<n>" before saving.
    std::string URIRepresentation() const;
    bool operator==(const ObjectID& other) const;
};

class ManagedObject {
public:
    ManagedObject() = default;
    explicit ManagedObject(std::shared_ptr<ManagedObjectData> data) : data_(std::move(data)) {}

    /// False for an empty handle.
    explicit operator bool() const { return data_ != nullptr; }
    /// True while the object belongs to a live context.
    bool isValid() const;

    const EntityDescription* entity() const;
    std::string entityName() const;
    /// True when the object's entity is `name` or lies below it.
    bool isKindOfEntity(const std::string& name) const;
    ObjectID objectID() const;
    std::shared_ptr<PersistentStore> persistentStore() const;
    bool isInserted() const;
    bool isUpdated() const;

    // Attributes.

    /// The attribute's value; none for unknown keys.
    StoreValue valueForKey(const std::string& key) const;
    /// Sets an attribute; the value is converted to the attribute's type (numbers
    /// among themselves). False for unknown keys, wrong types or an invalid object.
    bool setValueForKey(const std::string& key, const StoreValue& value);
    std::optional<std::string> stringForKey(const std::string& key) const { return valueForKey(key).stringValue(); }
    std::optional<std::int64_t> integerForKey(const std::string& key) const { return valueForKey(key).integerValue(); }
    std::optional<double> doubleForKey(const std::string& key) const { return valueForKey(key).doubleValue(); }
    std::optional<bool> boolForKey(const std::string& key) const { return valueForKey(key).boolValue(); }
    std::optional<StoreValue::Date> dateForKey(const std::string& key) const { return valueForKey(key).dateValue(); }

    // Relationships.

    /// The target of a to-one relationship (an empty handle when none).
    ManagedObject relatedObject(const std::string& key) const;
    /// Sets a to-one relationship (an empty handle clears it); the inverse to-many
    /// of the old and the new target follows.
    bool setRelatedObject(const std::string& key, const ManagedObject& target);
    /// The members of a to-many relationship, in no defined order.
    std::vector<ManagedObject> relatedObjects(const std::string& key) const;
    /// Adds to or removes from a to-many relationship (sets or clears the member's inverse).
    bool addRelatedObject(const std::string& key, const ManagedObject& member);
    bool removeRelatedObject(const std::string& key, const ManagedObject& member);

    /// "<Entity: URI>" for logs.
    std::string description() const;

    bool operator==(const ManagedObject& other) const { return data_ == other.data_; }
    std::size_t hash() const { return std::hash<const void*>()(data_.get()); }
    const std::shared_ptr<ManagedObjectData>& data() const { return data_; }

protected:
    std::shared_ptr<ManagedObjectData> data_;
};

}  // namespace hv

template <>
struct std::hash<hv::ManagedObject> {
    std::size_t operator()(const hv::ManagedObject& o) const { return o.hash(); }
};

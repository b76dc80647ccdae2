#pragma once
// A managed object model: a versioned, immutable set of entities. Stores record
// the version they were written with; an older store is migrated on opening.
#include "core/HVError.h"
#include "store/EntityDescription.h"

#include <memory>
#include <string>
#include <vector>

namespace hv {

class ManagedObjectModel {
public:
    /// How an entity is declared.
    struct EntitySpec {
        std::string name;
        std::string superentityName;  // empty for a root entity
        std::vector<AttributeDescription> attributes;
        std::vector<RelationshipDescription> relationships;
    };

    /// Builds and checks a model: unique names, known super-entities and
    /// destinations, inverses that point back, to-many only opposite a to-one.
    /// Entities are numbered 1.. in the order of their names.
    static std::shared_ptr<const ManagedObjectModel> create(std::vector<EntitySpec> specs, int versionNumber,
                                                            HVError* error = nullptr);

    /// The model's version, recorded in every store it writes.
    int versionNumber() const { return version_; }
    /// All entities in the order of their numbers.
    std::vector<const EntityDescription*> entities() const;
    const EntityDescription* entityNamed(const std::string& name) const;
    /// The entity with this store number, or none.
    const EntityDescription* entityForNumber(int number) const;

private:
    ManagedObjectModel() = default;
    int version_ = 0;
    std::vector<std::unique_ptr<EntityDescription>> entities_;
};

}  // namespace hv

#pragma once
// One entity of a managed object model: its name, its place in the entity tree,
// its attributes and its relationships (inherited ones first, so a property has
// the same index in an entity and in every sub-entity).
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hv {

class EntityDescription;
class ManagedObjectModel;

enum class AttributeType { Integer16, Integer32, Integer64, Double, String, Boolean, Date };

/// A typed attribute. Every attribute is optional (may hold none).
struct AttributeDescription {
    std::string name;
    AttributeType type = AttributeType::String;
};

/// A relationship to another entity. A to-many relationship is always the inverse
/// of a to-one relationship, which holds the link in the store.
struct RelationshipDescription {
    std::string name;
    std::string destinationEntityName;
    std::string inverseName;
    bool toMany = false;
    /// Filled in by the model.
    const EntityDescription* destination = nullptr;
    int inverseIndex = -1;
};

class EntityDescription {
public:
    const std::string& name() const { return name_; }
    /// 1-based number of the entity in its model (the store's Z_ENT).
    int entityNumber() const { return number_; }
    const EntityDescription* superentity() const { return super_; }
    const std::vector<const EntityDescription*>& subentities() const { return subs_; }
    const EntityDescription& rootEntity() const;
    /// This entity and every entity below it, depth first.
    std::vector<const EntityDescription*> selfAndSubentities() const;
    /// True when this entity is `other` or lies below it.
    bool isKindOfEntity(const EntityDescription& other) const;

    const std::vector<AttributeDescription>& attributes() const { return attributes_; }
    const std::vector<RelationshipDescription>& relationships() const { return relationships_; }
    /// Attributes and relationships declared by this entity itself.
    std::size_t ownAttributeStart() const { return ownAttributeStart_; }
    std::size_t ownRelationshipStart() const { return ownRelationshipStart_; }

    std::optional<int> attributeIndex(const std::string& name) const;
    std::optional<int> relationshipIndex(const std::string& name) const;

private:
    friend class ManagedObjectModel;
    std::string name_;
    int number_ = 0;
    const EntityDescription* super_ = nullptr;
    std::vector<const EntityDescription*> subs_;
    std::vector<AttributeDescription> attributes_;
    std::vector<RelationshipDescription> relationships_;
    std::size_t ownAttributeStart_ = 0;
    std::size_t ownRelationshipStart_ = 0;
};

}  // namespace hv

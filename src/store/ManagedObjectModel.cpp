/*
 * Builds an immutable model from entity declarations and looks entities up by name or number.
 * create sorts the declarations by name and numbers them, then links each entity to its
 * super-entity. It then copies inherited properties ahead of each entity's own and finally
 * resolves each relationship's destination and inverse index. Any broken rule along the way
 * reports through the local fail helper and yields no model.
 */
#include "store/ManagedObjectModel.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

namespace hv {

namespace {
// Fills the error when the caller wants one, and always returns false so callers can return its
// result directly.
bool fail(HVError* error, const std::string& text) {
    if (error) *error = HVError{"HVObjectStoreErrorDomain", 1, text};
    return false;
}
}  // namespace

std::shared_ptr<const ManagedObjectModel> ManagedObjectModel::create(std::vector<EntitySpec> specs, int versionNumber,
                                                                     HVError* error) {
    std::shared_ptr<ManagedObjectModel> model(new ManagedObjectModel);
    model->version_ = versionNumber;
    // Sorting first makes entity numbers depend only on names: declarations Item then Bin become
    // Bin 1 and Item 2 in whatever order they arrive.
    std::sort(specs.begin(), specs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });

    std::map<std::string, std::size_t> byName;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (specs[i].name.empty() || !byName.emplace(specs[i].name, i).second) {
            fail(error, fmt::format("duplicate or empty entity name \"{}\"", specs[i].name));
            return nullptr;
        }
        auto entity = std::make_unique<EntityDescription>();
        entity->name_ = specs[i].name;
        entity->number_ = static_cast<int>(i) + 1;
        model->entities_.push_back(std::move(entity));
    }
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const auto& superName = specs[i].superentityName;
        if (superName.empty()) continue;
        auto it = byName.find(superName);
        // An entity naming itself as its own super-entity is refused here; longer loops are caught
        // during layout.
        if (it == byName.end() || it->second == i) {
            fail(error, fmt::format("entity {} has an unknown super-entity \"{}\"", specs[i].name, superName));
            return nullptr;
        }
        model->entities_[i]->super_ = model->entities_[it->second].get();
        model->entities_[it->second]->subs_.push_back(model->entities_[i].get());
    }
    // Properties are laid out from the root down, so inherited ones come first.
    std::set<const EntityDescription*> done;
    // Lays out entity i only after its super-entity, recursing upward. Each step raises depth by
    // one, so a chain deeper than the number of entities must loop: with A under B and B under A,
    // the walk reaches depth 3 for two entities and fails. The done set keeps a super-entity
    // shared by several subs from being laid out twice.
    std::function<bool(std::size_t, int)> layout = [&](std::size_t i, int depth) -> bool {
        EntityDescription& e = *model->entities_[i];
        if (done.count(&e)) return true;
        if (depth > static_cast<int>(specs.size())) return fail(error, "entity tree has a cycle");
        if (e.super_) {
            if (!layout(byName[e.super_->name_], depth + 1)) return false;
            e.attributes_ = e.super_->attributes_;
            e.relationships_ = e.super_->relationships_;
        }
        // Marks where the entity's own properties begin, after the inherited copies.
        e.ownAttributeStart_ = e.attributes_.size();
        e.ownRelationshipStart_ = e.relationships_.size();
        for (const auto& a : specs[i].attributes) {
            // Names must be unique across attributes and relationships together, inherited ones
            // included, so a sub-entity cannot redeclare a property of its super-entity.
            if (a.name.empty() || e.attributeIndex(a.name) || e.relationshipIndex(a.name)) {
                return fail(error, fmt::format("duplicate property {}.{}", e.name_, a.name));
            }
            e.attributes_.push_back(a);
        }
        for (const auto& r : specs[i].relationships) {
            if (r.name.empty() || e.attributeIndex(r.name) || e.relationshipIndex(r.name)) {
                return fail(error, fmt::format("duplicate property {}.{}", e.name_, r.name));
            }
            e.relationships_.push_back(r);
        }
        done.insert(&e);
        return true;
    };
    for (std::size_t i = 0; i < specs.size(); ++i) {
        if (!layout(i, 0)) return nullptr;
    }
    // Resolve destinations and inverses (entities were laid out, so indexes are final).
    for (auto& entity : model->entities_) {
        for (auto& r : entity->relationships_) {
            const EntityDescription* dest = model->entityNamed(r.destinationEntityName);
            if (!dest) {
                fail(error, fmt::format("{}.{} has an unknown destination", entity->name_, r.name));
                return nullptr;
            }
            const auto inverse = dest->relationshipIndex(r.inverseName);
            if (!inverse) {
                fail(error, fmt::format("{}.{} has no inverse {}", entity->name_, r.name, r.inverseName));
                return nullptr;
            }
            const auto& back = dest->relationships_[*inverse];
            const EntityDescription* backDest = model->entityNamed(back.destinationEntityName);
            // The inverse must name this relationship back, and this entity must pass
            // isKindOfEntity against the inverse's own destination.
            if (back.inverseName != r.name || !backDest || !entity->isKindOfEntity(*backDest)) {
                fail(error, fmt::format("{}.{} and its inverse do not match", entity->name_, r.name));
                return nullptr;
            }
            // Equal toMany flags on both sides are refused, whether both are to-one or both are
            // to-many.
            if (r.toMany == back.toMany) {
                // One side holds the key, the other is derived from it.
                fail(error, fmt::format("{}.{}: only one-to-many relationships are supported", entity->name_, r.name));
                return nullptr;
            }
            r.destination = dest;
            r.inverseIndex = *inverse;
        }
    }
    return model;
}

std::vector<const EntityDescription*> ManagedObjectModel::entities() const {
    std::vector<const EntityDescription*> out;
    for (const auto& e : entities_) out.push_back(e.get());
    return out;
}

const EntityDescription* ManagedObjectModel::entityNamed(const std::string& name) const {
    for (const auto& e : entities_) {
        if (e->name_ == name) return e.get();
    }
    return nullptr;
}

// Numbers are 1-based positions in the sorted list: number 2 returns entities_[1], and 0 or
// anything past the count returns null.
const EntityDescription* ManagedObjectModel::entityForNumber(int number) const {
    if (number < 1 || number > static_cast<int>(entities_.size())) return nullptr;
    return entities_[number - 1].get();
}

}  // namespace hv

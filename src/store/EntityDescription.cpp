/*
 * Walks the entity tree through the superentity pointers and the sub-entity lists, and finds
 * properties by name with a linear search.
 */
#include "store/EntityDescription.h"

namespace hv {

const EntityDescription& EntityDescription::rootEntity() const {
    const EntityDescription* e = this;
    while (e->super_) e = e->super_;
    return *e;
}

std::vector<const EntityDescription*> EntityDescription::selfAndSubentities() const {
    // The result starts with this entity, then adds each subtree in subs_ order. For A with subs B
    // (which has sub C) and D, it gives A, B, C, D.
    std::vector<const EntityDescription*> out{this};
    for (const auto* sub : subs_) {
        const auto below = sub->selfAndSubentities();
        out.insert(out.end(), below.begin(), below.end());
    }
    return out;
}

bool EntityDescription::isKindOfEntity(const EntityDescription& other) const {
    // The test compares addresses, so a different description with the same name never matches.
    for (const EntityDescription* e = this; e; e = e->super_) {
        if (e == &other) return true;
    }
    return false;
}

std::optional<int> EntityDescription::attributeIndex(const std::string& name) const {
    for (std::size_t i = 0; i < attributes_.size(); ++i) {
        if (attributes_[i].name == name) return static_cast<int>(i);
    }
    return std::nullopt;
}

std::optional<int> EntityDescription::relationshipIndex(const std::string& name) const {
    for (std::size_t i = 0; i < relationships_.size(); ++i) {
        if (relationships_[i].name == name) return static_cast<int>(i);
    }
    return std::nullopt;
}

}  // namespace hv

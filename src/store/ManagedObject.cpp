/*
 * Implements object handles over shared ManagedObjectData: every attribute and relationship call
 * first finds the owning context's private Impl through ManagedObjectAccess, and refuses or
 * returns empty when there is none. Keys are resolved to attribute or relationship indexes in the
 * object's entity, and Impl then reads, converts or links. To-many relationships are never written
 * directly: adding or removing a member sets or clears that member's inverse to-one. ObjectID
 * carries either a temporary sequence number or the store and primary key.
 */
#include "store/ManagedObject.h"

#include "store/ManagedObjectContextImpl.h"
#include "store/ManagedObjectData.h"

#include <fmt/format.h>

namespace hv {

// The context's inside is private to it; ManagedObject is its friend.
struct ManagedObjectAccess {
    // Needs friend access to the context's impl_; the returned pointer is not owned.
    static ManagedObjectContext::Impl* impl(ManagedObjectContext* context) { return context->impl_.get(); }
};

namespace {
// Null for an empty handle or for data whose context pointer is null; every call below treats that
// as an invalid object.
ManagedObjectContext::Impl* implOf(const std::shared_ptr<ManagedObjectData>& data) {
    return data && data->context ? ManagedObjectAccess::impl(data->context) : nullptr;
}
}  // namespace

std::string ObjectID::URIRepresentation() const {
    const std::string name = entity ? entity->name() : "";
    if (key == 0) return fmt::format("x-coredata:///{}/t{}", name, temporary);
    return fmt::format("x-coredata://{}/{}/p{}", storeIdentifier, name, key);
}

bool ObjectID::operator==(const ObjectID& other) const {
    // A temporary ID and a saved ID never compare equal.
    if (isTemporaryID() || other.isTemporaryID()) {
        return isTemporaryID() && other.isTemporaryID() && temporary == other.temporary && entity == other.entity;
    }
    // Saved IDs compare by root entity, so an HVPicture handle and an HVMedia handle with the same
    // key in the same store are equal, both lying in HVMedia's tree.
    return store == other.store && key == other.key && entity && other.entity &&
           &entity->rootEntity() == &other.entity->rootEntity();
}

bool ManagedObject::isValid() const { return implOf(data_) != nullptr; }

const EntityDescription* ManagedObject::entity() const { return data_ ? data_->entity : nullptr; }

std::string ManagedObject::entityName() const { return data_ ? data_->entity->name() : std::string(); }

bool ManagedObject::isKindOfEntity(const std::string& name) const {
    for (const EntityDescription* e = entity(); e; e = e->superentity()) {
        if (e->name() == name) return true;
    }
    return false;
}

ObjectID ManagedObject::objectID() const {
    ObjectID id;
    if (!data_) return id;
    id.entity = data_->entity;
    id.key = data_->key;
    // Store and store identifier are filled only once the object has a key; the temporary sequence
    // is copied either way.
    id.store = data_->key ? data_->store.get() : nullptr;
    id.storeIdentifier = data_->key && data_->store ? data_->store->identifier() : std::string();
    id.temporary = data_->sequence;
    return id;
}

std::shared_ptr<PersistentStore> ManagedObject::persistentStore() const { return data_ ? data_->store : nullptr; }
bool ManagedObject::isInserted() const { return data_ && data_->inserted; }
bool ManagedObject::isUpdated() const { return data_ && data_->updated; }

StoreValue ManagedObject::valueForKey(const std::string& key) const {
    // Reading needs a live context, so after a reset this gives an empty value.
    if (!isValid()) return {};
    const auto index = data_->entity->attributeIndex(key);
    return index ? data_->values[*index] : StoreValue();
}

bool ManagedObject::setValueForKey(const std::string& key, const StoreValue& value) {
    auto* impl = implOf(data_);
    if (!impl) return false;
    const auto index = data_->entity->attributeIndex(key);
    // Unknown keys fail before Impl is asked; Impl does the conversion and decides whether the
    // value is accepted.
    return index && impl->setValue(data_.get(), *index, value);
}

ManagedObject ManagedObject::relatedObject(const std::string& key) const {
    auto* impl = implOf(data_);
    if (!impl) return {};
    const auto index = data_->entity->relationshipIndex(key);
    // A to-many key asked for as to-one gives an empty handle rather than a member.
    if (!index || data_->entity->relationships()[*index].toMany) return {};
    ManagedObjectData* target = impl->resolveToOne(data_.get(), *index);
    return target ? impl->handle(target) : ManagedObject();
}

bool ManagedObject::setRelatedObject(const std::string& key, const ManagedObject& target) {
    auto* impl = implOf(data_);
    if (!impl) return false;
    const auto index = data_->entity->relationshipIndex(key);
    if (!index || data_->entity->relationships()[*index].toMany) return false;
    // An empty target passes null, which clears the link.
    return impl->setToOne(data_.get(), *index, target.data_.get());
}

std::vector<ManagedObject> ManagedObject::relatedObjects(const std::string& key) const {
    auto* impl = implOf(data_);
    if (!impl) return {};
    const auto index = data_->entity->relationshipIndex(key);
    if (!index || !data_->entity->relationships()[*index].toMany) return {};
    std::vector<ManagedObject> out;
    // Members come from the context through loadToMany and are wrapped by Impl; their order is
    // whatever loadToMany returns.
    for (ManagedObjectData* member : impl->loadToMany(data_.get(), *index)) out.push_back(impl->handle(member));
    return out;
}

bool ManagedObject::addRelatedObject(const std::string& key, const ManagedObject& member) {
    auto* impl = implOf(data_);
    if (!impl || !member.data_) return false;
    const auto index = data_->entity->relationshipIndex(key);
    if (!index) return false;
    const auto& rel = data_->entity->relationships()[*index];
    // The member must be of the destination entity or below; the link is then written on the
    // member's inverse to-one, which moves it away from any previous owner.
    if (!rel.toMany || !member.data_->entity->isKindOfEntity(*rel.destination)) return false;
    return impl->setToOne(member.data_.get(), rel.inverseIndex, data_.get());
}

bool ManagedObject::removeRelatedObject(const std::string& key, const ManagedObject& member) {
    auto* impl = implOf(data_);
    // Unlike add, removal also requires the member to share this object's context.
    if (!impl || !member.data_ || member.data_->context != data_->context) return false;
    const auto index = data_->entity->relationshipIndex(key);
    if (!index) return false;
    const auto& rel = data_->entity->relationships()[*index];
    if (!rel.toMany || !member.data_->entity->isKindOfEntity(*rel.destination)) return false;
    // A member that points elsewhere or nowhere is not in this set, so there is nothing to remove
    // and the call reports success.
    if (impl->resolveToOne(member.data_.get(), rel.inverseIndex) != data_.get()) return true;
    return impl->setToOne(member.data_.get(), rel.inverseIndex, nullptr);
}

std::string ManagedObject::description() const {
    // An empty handle prints "nil"; a handle whose context is gone still prints its entity and ID,
    // since neither needs the context.
    if (!data_) return "nil";
    return fmt::format("<{}: {}>", data_->entity->name(), objectID().URIRepresentation());
}

}  // namespace hv

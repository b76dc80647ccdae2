/*
 * Entity-checked construction of HVPicture handles; cast rejects plain HVMedia objects, since
 * HVPicture lies below HVMedia, not above it.
 */
#include "store/HVPicture.h"

#include "store/ManagedObjectContext.h"

namespace hv {

HVPicture HVPicture::cast(const ManagedObject& object) {
    return object.isKindOfEntity(kEntityName) ? HVPicture(object) : HVPicture();
}

HVPicture HVPicture::insertNewObject(ManagedObjectContext& context) {
    return cast(context.insertNewObjectForEntityForName(kEntityName));
}

}  // namespace hv

/*
 * Entity-checked construction of HVDownload handles: wrapping an existing object, or inserting a
 * new one and wrapping it.
 */
#include "store/HVDownload.h"

#include "store/ManagedObjectContext.h"

namespace hv {

HVDownload HVDownload::cast(const ManagedObject& object) {
    return object.isKindOfEntity(kEntityName) ? HVDownload(object) : HVDownload();
}

HVDownload HVDownload::insertNewObject(ManagedObjectContext& context) {
    return cast(context.insertNewObjectForEntityForName(kEntityName));
}

}  // namespace hv

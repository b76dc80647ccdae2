/*
 * Entity-checked wrapping of any object whose entity is HVMediaRoot or a subentity.
 */
#include "store/HVMediaRoot.h"

namespace hv {

HVMediaRoot HVMediaRoot::cast(const ManagedObject& object) {
    return object.isKindOfEntity(kEntityName) ? HVMediaRoot(object) : HVMediaRoot();
}

}  // namespace hv

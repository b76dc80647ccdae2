/*
 * Typed access to an "HVChapterMarker" object and to its "hvMedia" relationship.
 */
#include "store/HVChapterMarker.h"

#include "store/HVMedia.h"
#include "store/ManagedObjectContext.h"

namespace hv {

HVChapterMarker HVChapterMarker::cast(const ManagedObject& object) {
    // An object of any other entity gives a default-constructed marker instead of a wrapper.
    return object.isKindOfEntity(kEntityName) ? HVChapterMarker(object) : HVChapterMarker();
}

HVChapterMarker HVChapterMarker::insertNewObject(ManagedObjectContext& context) {
    return cast(context.insertNewObjectForEntityForName(kEntityName));
}

// The related object is passed through HVMedia::cast rather than used directly.
HVMedia HVChapterMarker::hvMedia() const { return HVMedia::cast(relatedObject("hvMedia")); }
bool HVChapterMarker::setHvMedia(const HVMedia& media) { return setRelatedObject("hvMedia", media); }

}  // namespace hv

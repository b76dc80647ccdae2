#pragma once
// One per iOS database: the module and its media.
#include "store/HVMediaRoot.h"

#include <string>
#include <vector>

namespace hv {

class HVMedia;
class ManagedObjectContext;

class HVMediaModule : public HVMediaRoot {
public:
    static constexpr const char* kEntityName = "HVMediaModule";
    /// The section of every module.
    static constexpr const char* kLibrarySectionName = "Library";

    HVMediaModule() = default;
    static HVMediaModule cast(const ManagedObject& object);
    /// A new module in the context (empty without a coordinator).
    static HVMediaModule insertNewObject(ManagedObjectContext& context);

    /// The code of the title's first character (its first UTF-16 unit) taken as a
    /// signed 8-bit number: "Bible" gives 66, "Écrits" gives -55; 0 for an empty title.
    static int sortIndexForTitle(const std::string& title);

    /// Every media object of the module, in no defined order.
    std::vector<HVMedia> medias() const;
    bool addMediasObject(const HVMedia& media);
    bool removeMediasObject(const HVMedia& media);

protected:
    explicit HVMediaModule(ManagedObject object) : HVMediaRoot(std::move(object)) {}
};

}  // namespace hv

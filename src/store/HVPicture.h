#pragma once
// One picture file of a module.
#include "store/HVMedia.h"

#include <optional>

namespace hv {

class HVPicture : public HVMedia {
public:
    static constexpr const char* kEntityName = "HVPicture";

    HVPicture() = default;
    static HVPicture cast(const ManagedObject& object);
    static HVPicture insertNewObject(ManagedObjectContext& context);

    /// Seconds the picture is shown.
    std::optional<double> playDuration() const { return doubleForKey("playDuration"); }
    void setPlayDuration(std::optional<double> value) { setValueForKey("playDuration", value); }

protected:
    explicit HVPicture(ManagedObject object) : HVMedia(std::move(object)) {}
};

}  // namespace hv

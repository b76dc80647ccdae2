/*
 * A chapter-marker view over a ManagedObject. Each accessor reads or writes one named attribute
 * through the base class's key calls, and std::optional stands for an unset value. Objects are
 * meant to come from cast or insertNewObject, because the wrapping constructor is protected and
 * the default constructor wraps nothing.
 */
#pragma once
// One chapter of a video.
#include "store/ManagedObject.h"

#include <cstdint>
#include <optional>
#include <string>

namespace hv {

class HVMedia;
class ManagedObjectContext;

class HVChapterMarker : public ManagedObject {
public:
    static constexpr const char* kEntityName = "HVChapterMarker";

    HVChapterMarker() = default;
    static HVChapterMarker cast(const ManagedObject& object);
    static HVChapterMarker insertNewObject(ManagedObjectContext& context);

    /// 1 for the first chapter.
    std::optional<std::int64_t> index() const { return integerForKey("index"); }
    void setIndex(std::optional<std::int64_t> value) { setValueForKey("index", value); }
    std::optional<std::string> title() const { return stringForKey("title"); }
    void setTitle(std::optional<std::string> value) { setValueForKey("title", value); }
    std::optional<double> startTime() const { return doubleForKey("startTime"); }
    void setStartTime(std::optional<double> value) { setValueForKey("startTime", value); }
    std::optional<double> endTime() const { return doubleForKey("endTime"); }
    void setEndTime(std::optional<double> value) { setValueForKey("endTime", value); }
    std::optional<std::string> niceDuration() const { return stringForKey("niceDuration"); }
    void setNiceDuration(std::optional<std::string> value) { setValueForKey("niceDuration", value); }

    HVMedia hvMedia() const;
    bool setHvMedia(const HVMedia& media);

protected:
    // The constructor is protected so that outside code wraps an object only through cast, after
    // the entity check there.
    explicit HVChapterMarker(ManagedObject object) : ManagedObject(std::move(object)) {}
};

}  // namespace hv

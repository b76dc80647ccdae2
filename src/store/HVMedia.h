/*
 * Typed handle on HVMedia objects: attribute accessors read and write through the base class by
 * key, while module and chapter markers are reached through the relationship calls, each result
 * rewrapped by the target type's cast. Setting the module here or adding a marker changes the same
 * link the other side reads, because the context keeps inverses in step. HVPicture derives from
 * it, so every accessor here also works on pictures.
 */
#pragma once
// One video file of a module (and the base of pictures), with its chapter markers.
#include "store/HVChapterMarker.h"
#include "store/HVMediaModule.h"
#include "store/ManagedObject.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hv {

class ManagedObjectContext;

class HVMedia : public ManagedObject {
public:
    // Used by cast to accept this entity and its subentities, such as HVPicture.
    static constexpr const char* kEntityName = "HVMedia";

    // An empty handle: reads give none and writes are refused.
    HVMedia() = default;
    static HVMedia cast(const ManagedObject& object);
    static HVMedia insertNewObject(ManagedObjectContext& context);

    std::optional<std::string> fileName() const { return stringForKey("fileName"); }
    void setFileName(std::optional<std::string> value) { setValueForKey("fileName", value); }
    std::optional<std::int64_t> fileSize() const { return integerForKey("fileSize"); }
    void setFileSize(std::optional<std::int64_t> value) { setValueForKey("fileSize", value); }
    std::optional<std::string> title() const { return stringForKey("title"); }
    void setTitle(std::optional<std::string> value) { setValueForKey("title", value); }
    std::optional<std::string> subTitle() const { return stringForKey("subTitle"); }
    void setSubTitle(std::optional<std::string> value) { setValueForKey("subTitle", value); }
    std::optional<std::string> sectionName() const { return stringForKey("sectionName"); }
    void setSectionName(std::optional<std::string> value) { setValueForKey("sectionName", value); }
    std::optional<std::string> mainCategory() const { return stringForKey("mainCategory"); }
    void setMainCategory(std::optional<std::string> value) { setValueForKey("mainCategory", value); }
    std::optional<std::string> subCategory() const { return stringForKey("subCategory"); }
    void setSubCategory(std::optional<std::string> value) { setValueForKey("subCategory", value); }
    // Stored as a 32-bit integer in the model and surfaced here as 64-bit.
    std::optional<std::int64_t> sortIndex() const { return integerForKey("sortIndex"); }
    void setSortIndex(std::optional<std::int64_t> value) { setValueForKey("sortIndex", value); }
    // Length in seconds; niceDuration is stored on its own and is not computed from this value in
    // this class.
    std::optional<double> fileDuration() const { return doubleForKey("fileDuration"); }
    void setFileDuration(std::optional<double> value) { setValueForKey("fileDuration", value); }
    std::optional<std::string> niceDuration() const { return stringForKey("niceDuration"); }
    void setNiceDuration(std::optional<std::string> value) { setValueForKey("niceDuration", value); }
    std::optional<std::string> source() const { return stringForKey("source"); }
    void setSource(std::optional<std::string> value) { setValueForKey("source", value); }
    std::optional<std::string> keywords() const { return stringForKey("keywords"); }
    void setKeywords(std::optional<std::string> value) { setValueForKey("keywords", value); }

    // An empty handle when no module is set or the context is gone.
    HVMediaModule module() const;
    // False for an invalid object; the module's medias set follows through the inverse.
    bool setModule(const HVMediaModule& module);
    /// The chapters, in no defined order.
    std::vector<HVChapterMarker> chapterMarkers() const;
    // Same as setting the marker's hvMedia to this object, so a marker moves away from any media
    // it had before.
    bool addChapterMarkersObject(const HVChapterMarker& marker);
    // Reports true without change when the marker belongs to another media; only a marker linked
    // here is detached.
    bool removeChapterMarkersObject(const HVChapterMarker& marker);

    /// The chapters sorted by index, ascending.
    std::vector<HVChapterMarker> sortedMarkers() const;
    /// The media root folder (from the settings) joined with fileName; none when
    /// fileName is missing, absolute or climbs out with "..".
    std::optional<std::string> filePath() const;
    /// Whether something exists at filePath.
    bool fileExists() const;

protected:
    // Reached through cast after the entity check, or by subclasses wrapping an object they have
    // checked.
    explicit HVMedia(ManagedObject object) : ManagedObject(std::move(object)) {}
};

}  // namespace hv

// Hashes by the shared data's address, matching ManagedObject's identity equality, so handles can
// serve as unordered-container keys.
template <>
struct std::hash<hv::HVMedia> {
    std::size_t operator()(const hv::HVMedia& o) const { return o.hash(); }
};

/*
 * Implements HVMedia's relationship accessors and file lookup: module and chapter markers go
 * through the base class's relationship calls by key, each related object rewrapped by its own
 * type's cast, and filePath turns the stored fileName into a path under the media root from the
 * settings, which fileExists then tests.
 */
#include "store/HVMedia.h"

#include "core/HVAppSettings.h"
#include "store/ManagedObjectContext.h"

#include <algorithm>
#include <filesystem>

namespace hv {
namespace fs = std::filesystem;

// An HVPicture object passes too, because isKindOfEntity walks up the superentity chain to
// HVMedia.
HVMedia HVMedia::cast(const ManagedObject& object) {
    return object.isKindOfEntity(kEntityName) ? HVMedia(object) : HVMedia();
}

HVMedia HVMedia::insertNewObject(ManagedObjectContext& context) {
    return cast(context.insertNewObjectForEntityForName(kEntityName));
}

HVMediaModule HVMedia::module() const { return HVMediaModule::cast(relatedObject("module")); }
bool HVMedia::setModule(const HVMediaModule& module) { return setRelatedObject("module", module); }

std::vector<HVChapterMarker> HVMedia::chapterMarkers() const {
    std::vector<HVChapterMarker> out;
    for (const auto& object : relatedObjects("chapterMarkers")) out.push_back(HVChapterMarker::cast(object));
    return out;
}

bool HVMedia::addChapterMarkersObject(const HVChapterMarker& marker) {
    return addRelatedObject("chapterMarkers", marker);
}

bool HVMedia::removeChapterMarkersObject(const HVChapterMarker& marker) {
    return removeRelatedObject("chapterMarkers", marker);
}

// stable_sort keeps markers with equal indexes in the order chapterMarkers returned them, which is
// itself undefined.
std::vector<HVChapterMarker> HVMedia::sortedMarkers() const {
    auto markers = chapterMarkers();
    std::stable_sort(markers.begin(), markers.end(), [](const HVChapterMarker& a, const HVChapterMarker& b) {
        return StoreValue::compare(a.valueForKey("index"), b.valueForKey("index")) < 0;
    });
    return markers;
}

std::optional<std::string> HVMedia::filePath() const {
    const auto name = fileName();
    // The name comes from a store file that may have travelled; keep it inside the media folder.
    if (!name || name->empty() || name->front() == '/' || name->find('\0') != std::string::npos) return std::nullopt;
    // Every path element is checked, so "a/../../x" is refused even though it starts inside the
    // folder.
    for (const auto& part : fs::path(*name)) {
        if (part == "..") return std::nullopt;
    }
    return (fs::path(HVAppSettings::mediaRootDirectory()) / *name).string();
}

bool HVMedia::fileExists() const {
    const auto path = filePath();
    std::error_code ec;
    // The error_code overload does not throw: an error counts as absent, and a refused fileName
    // gives false without touching the disk.
    return path && fs::exists(*path, ec);
}

}  // namespace hv

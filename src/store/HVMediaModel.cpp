/*
 * Builds the media object model once from a literal entity table and hands the same shared
 * instance to every caller asking for the expected name and type. Each entity spec gives its name,
 * its superentity (empty for none), attribute names with store types, and relationships as name,
 * destination, inverse and a to-many flag. Each relationship names its counterpart, medias with
 * module and chapterMarkers with hvMedia, so the context can keep both sides in step.
 */
#include "store/HVMediaModel.h"

#include "core/HVLog.h"

namespace hv {

namespace {
using T = AttributeType;

std::shared_ptr<const ManagedObjectModel> buildModel() {
    // HVMediaModule and HVPicture name HVMediaRoot and HVMedia as superentities, so a cast to the
    // parent type accepts them.
    std::vector<ManagedObjectModel::EntitySpec> specs = {
        {"HVMediaRoot",
         "",
         {{"title", T::String},
          {"sectionName", T::String},
          {"useTwoLevelsOnly", T::Boolean},
          {"sortIndex", T::Integer16}},
         {}},
        {"HVMediaModule", "HVMediaRoot", {}, {{"medias", "HVMedia", "module", true}}},
        {"HVMedia",
         "",
         {{"fileName", T::String},
          {"fileSize", T::Integer64},
          {"title", T::String},
          {"subTitle", T::String},
          {"sectionName", T::String},
          {"mainCategory", T::String},
          {"subCategory", T::String},
          {"sortIndex", T::Integer32},
          {"fileDuration", T::Double},
          {"niceDuration", T::String},
          {"source", T::String},
          {"keywords", T::String}},
         {{"module", "HVMediaModule", "medias", false}, {"chapterMarkers", "HVChapterMarker", "hvMedia", true}}},
        {"HVPicture", "HVMedia", {{"playDuration", T::Double}}, {}},
        {"HVChapterMarker",
         "",
         {{"index", T::Integer32},
          {"title", T::String},
          {"startTime", T::Double},
          {"endTime", T::Double},
          {"niceDuration", T::String}},
         {{"hvMedia", "HVMedia", "chapterMarkers", false}}},
        {"HVDownload",
         "",
         {{"status", T::String},
          {"retryCount", T::Integer32},
          {"fileName", T::String},
          {"dateStarted", T::Date},
          {"title", T::String},
          {"dateAdded", T::Date},
          {"errorMessage", T::String},
          {"fileSize", T::Integer64}},
         {}},
    };
    HVError error;
    // On a bad spec, create fills error and returns none; the failure is logged and the null
    // passed on.
    auto model = ManagedObjectModel::create(std::move(specs), HVMediaModel::kCurrentVersion, &error);
    if (!model) HVLog("HVMediaModel: loadModel: invalid model: {}", error.description);
    return model;
}
}  // namespace

std::shared_ptr<const ManagedObjectModel> HVMediaModel::loadModel(const std::string& name, const std::string& type) {
    if (name != kModelName || type != kModelType) return nullptr;
    // Built on the first matching call only, with thread-safe static initialization; a null result
    // is kept too, so a failed build is not retried while the program runs.
    static const std::shared_ptr<const ManagedObjectModel> model = buildModel();
    return model;
}

}  // namespace hv

#pragma once
// The media object model of iOS databases: HVMediaRoot, HVMediaModule, HVMedia,
// HVPicture, HVChapterMarker and HVDownload. The companion application reads
// stores written with it, so its names and types are fixed.
#include "store/ManagedObjectModel.h"

#include <memory>
#include <string>

namespace hv {

class HVMediaModel {
public:
    /// The version of the model this program writes.
    static constexpr int kCurrentVersion = 1;
    /// The name the application loads its model by.
    static constexpr const char* kModelName = "Halvena";
    static constexpr const char* kModelType = "momd";

    /// The model named `name` of type `type`, built once and shared; none for any
    /// other name (the application then has no stores).
    static std::shared_ptr<const ManagedObjectModel> loadModel(const std::string& name = kModelName,
                                                               const std::string& type = kModelType);
};

}  // namespace hv

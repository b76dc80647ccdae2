#pragma once
// The first step of making a sharing package, without its sheet: which folders
// of the media root can become packages, and the placeholder package file that
// the editor then fills. Also the package list's delete.
#include "core/HVError.h"
#include "core/Plist.h"

#include <optional>
#include <string>
#include <vector>

namespace hv {

/// The demo content's folder, never offered as a package.
inline constexpr const char* kDemoMediaFolderName = "Halvena Demo";

class HVSharingPackageCreator {
public:
    /// The names of the local packages (refreshes the manager first).
    static std::vector<std::string> getCurrentSharingPackages();

    /// One row per folder of the media root that is not yet a package: "name",
    /// "details" ("N file" / "N files") and "statusImage" ("playlistFolder"), in
    /// listing order. nullopt (error set, logged) when the media root cannot be listed.
    static std::optional<std::vector<Plist>> buildCurrentMediaFolders(HVError* error = nullptr);

    /// Every sub-path (files and folders, recursively) below folder; none on error.
    static std::vector<std::string> childrenNodesForParent(const std::string& folder);

    /// "%i file%@": the plural "s" only for 2 or more.
    static std::string detailsForCount(std::size_t count);

    /// Writes the placeholder package of the media folder name and returns it
    /// (the editor's currentSharingPackage); nullopt (error set) when the name is
    /// not a plain folder name or the file cannot be written.
    static std::optional<Plist> writePlaceholderPackage(const std::string& folderName, HVError* error = nullptr);

    /// Removes a package file, posts "NewSharingPackageNotification" with its path
    /// and refreshes the manager. The package's iOS database is kept.
    static void deleteSharingPackage(const std::string& path);
};

}  // namespace hv

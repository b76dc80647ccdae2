#pragma once
#include <optional>
#include <string>
#include <vector>

namespace hv {

/// Finds bundled resources: first in $HALVENA_RESOURCES; then, for a program in
/// the build tree, in the build tree's resources (files made while building) and
/// the source tree's; for any other program only in its own prefix (share/halvena
/// beside the executable's bin folder).
class HVResources {
public:
    /// Path of "name.type", or none when no candidate folder holds it.
    static std::optional<std::string> pathForResource(const std::string& name, const std::string& type);
    /// The folders searched, in order.
    static std::vector<std::string> searchFolders();
};

}  // namespace hv

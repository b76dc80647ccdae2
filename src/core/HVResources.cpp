#include "core/HVResources.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace hv {

namespace {
// Whether path lies inside folder (both absolute, symbolic links resolved).
bool isInside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const auto [end, unused] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}
}  // namespace

std::vector<std::string> HVResources::searchFolders() {
    namespace fs = std::filesystem;
    std::vector<std::string> folders;
    if (const char* env = std::getenv("HALVENA_RESOURCES"); env && *env) folders.emplace_back(env);
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    const fs::path buildResources = HALVENA_BUILD_RESOURCES;
    const auto buildDir = fs::weakly_canonical(buildResources.parent_path(), ec);
    if (!ec && !exe.empty() && isInside(exe, buildDir)) {
        // A program in the build tree: files made while building (the demo database)
        // first, then the checkout's own.
        folders.push_back(buildResources.string());
        folders.emplace_back(HALVENA_SOURCE_RESOURCES);
    } else if (!exe.empty()) {
        // Installed (or copied) programs use their own prefix only: the tree they were
        // built in may be gone, or hold another version.
        folders.push_back((exe.parent_path().parent_path() / "share" / "halvena").string());
    }
    return folders;
}

std::optional<std::string> HVResources::pathForResource(const std::string& name, const std::string& type) {
    const std::string file = type.empty() ? name : name + "." + type;
    for (const auto& folder : searchFolders()) {
        std::error_code ec;
        const auto candidate = std::filesystem::path(folder) / file;
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
    }
    return std::nullopt;
}

}  // namespace hv

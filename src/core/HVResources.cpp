#include "HVResources.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace hv {

std::vector<std::string> HVResources::searchFolders() {
    std::vector<std::string> folders;
    if (const char* env = std::getenv("HALVENA_RESOURCES"); env && *env) folders.emplace_back(env);
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) folders.push_back((exe.parent_path().parent_path() / "share" / "halvena").string());
    // Resources made during the build (the demo database) sit beside the programs.
    folders.emplace_back(HALVENA_BUILD_RESOURCES);
    folders.emplace_back(HALVENA_SOURCE_RESOURCES);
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

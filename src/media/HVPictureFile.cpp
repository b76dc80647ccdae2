#include "media/HVPictureFile.h"

#include <stb/stb_image.h>

#include <cstdio>
#include <filesystem>

namespace hv {

std::optional<PictureInfo> HVPictureFile::pictureInfo(const std::string& path) {
    // Regular files only: opening a FIFO would block.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return std::nullopt;
    PictureInfo info;
    // Reads only as much of the file as the header needs; nothing is decoded.
    const int ok = stbi_info_from_file(file, &info.width, &info.height, &info.components);
    std::fclose(file);
    if (!ok || info.width <= 0 || info.height <= 0) return std::nullopt;
    return info;
}

bool HVPictureFile::isValidPicture(const std::string& path) { return pictureInfo(path).has_value(); }

bool HVPictureFile::hasPictureExtension(const std::string& path) {
    return path.ends_with(".png") || path.ends_with(".jpg");
}

}  // namespace hv

#pragma once
// The picture check: a picture file is usable when its image header decodes.
#include <optional>
#include <string>

namespace hv {

/// What a picture's header says.
struct PictureInfo {
    int width = 0;
    int height = 0;
    int components = 0;  ///< colour channels
};

class HVPictureFile {
public:
    /// Width, height and channels from the header of a PNG or JPEG (or another format
    /// stb_image knows); none when the header does not decode.
    static std::optional<PictureInfo> pictureInfo(const std::string& path);
    /// Whether the file's image header decodes to a picture of at least one pixel.
    static bool isValidPicture(const std::string& path);
    /// Whether the name ends in ".png" or ".jpg" (case-sensitive, as media names are matched).
    static bool hasPictureExtension(const std::string& path);
};

}  // namespace hv

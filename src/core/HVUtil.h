#pragma once
#include <string>
#include <string_view>

namespace hv {

/// Small stateless file and text helpers; safe on any thread.
class HVUtil {
public:
    /// Copies source over target, creating the target's folder. The target is
    /// replaced in one step: it is always either the old item or the complete copy.
    static bool copyFile(const std::string& source, const std::string& target);
    static void removeFileIfExists(const std::string& path);
    /// "1023 bytes", "1.5 KB", "1.0 MB", "2.3 GB" (single-precision arithmetic).
    static std::string stringFromFileSize(float size);
    /// "1 h 2 m 5 s", "2 m", "59 s", "0 s"; seconds at or under the threshold are left out.
    static std::string niceiOSStringFromTime(double seconds, double roundSecondsTo);
    /// The name after the last slash, trailing slashes left out: "a/b/" gives "b",
    /// "b" gives "b", "/" and "" give "".
    static std::string lastPathComponent(std::string_view path);
};

}  // namespace hv

#include "HVUtil.h"

#include "HVLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>

namespace hv {
namespace fs = std::filesystem;

namespace {
// A hidden, unique name beside target for the copy in progress.
std::string siblingTempPath(const fs::path& target) {
    std::string tmpl = (target.parent_path() / ("." + target.filename().string() + ".copy.XXXXXX")).string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return {};
    ::close(fd);
    return tmpl;
}

bool copyToTemp(const fs::path& source, const fs::path& temp, std::error_code& ec) {
    if (fs::is_directory(source, ec)) {
        fs::remove(temp, ec);
        fs::copy(source, temp, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        return !ec;
    }
    if (!fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec)) return false;
    // Keep the modification date, as a file copy in the file browser would.
    struct stat st {};
    if (::stat(source.c_str(), &st) == 0) {
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, temp.c_str(), times, 0);
    }
    return true;
}
}  // namespace

bool HVUtil::copyFile(const std::string& source, const std::string& target) {
    if (source.empty() || target.empty()) {
        HVLog("HVUtil: copyFile: WARNING: sourceFileName:{} OR targetFileName:{} is empty", source, target);
        return false;
    }
    const fs::path targetPath(target);
    std::error_code ec;
    const fs::path parent = targetPath.parent_path();
    if (!parent.empty() && !fs::exists(parent, ec)) {
        HVLog("HVUtil: copyFile: creating directory: {}", parent.string());
        if (!fs::create_directories(parent, ec) && ec) {
            HVLog("HVUtil: copyFile: createDirectoryError: {}", ec.message());
            return false;
        }
    }
    if (!fs::exists(source, ec)) {
        HVLog("HVUtil: copyFile: copied to {} failed: {}", target, "no such file: " + source);
        return false;
    }
    const std::string temp = siblingTempPath(targetPath);
    if (temp.empty()) {
        HVLog("HVUtil: copyFile: copied to {} failed: {}", target, std::strerror(errno));
        return false;
    }
    if (!copyToTemp(source, temp, ec)) {
        HVLog("HVUtil: copyFile: copied to {} failed: {}", target, ec.message());
        fs::remove_all(temp, ec);
        return false;
    }
    const auto targetStatus = fs::symlink_status(targetPath, ec);
    if (fs::exists(targetStatus)) {
        HVLog("HVUtil: copyFile: removing file: {}", target);
        // rename() replaces files atomically but not a folder of another kind; clear that first.
        const bool sameKind = fs::is_directory(targetStatus) == fs::is_directory(fs::symlink_status(temp, ec));
        if (!sameKind || fs::is_directory(targetStatus)) {
            fs::remove_all(targetPath, ec);
            if (ec) {
                HVLog("HVUtil: copyFile: delete {} failed: {}", target, ec.message());
                fs::remove_all(temp, ec);
                return false;
            }
        }
    }
    fs::rename(temp, targetPath, ec);
    if (ec) {
        HVLog("HVUtil: copyFile: copied to {} failed: {}", target, ec.message());
        std::error_code ignored;
        fs::remove_all(temp, ignored);
        return false;
    }
    HVLog("HVUtil: copyFile: copied source: {} to: {} successfully", source, target);
    return true;
}

void HVUtil::removeFileIfExists(const std::string& path) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) return;
    fs::remove_all(path, ec);
    if (ec) HVLog("HVUtil: removeFileIfExists: Error: {}", ec.message());
}

std::string HVUtil::stringFromFileSize(float size) {
    char buffer[64];
    const float step = 1.0f / 1024.0f;
    if (size < 1024.0f) {
        std::snprintf(buffer, sizeof buffer, "%1.0f bytes", static_cast<double>(size));
        return buffer;
    }
    float value = size * step;
    if (value < 1024.0f) {
        std::snprintf(buffer, sizeof buffer, "%1.1f KB", static_cast<double>(value));
        return buffer;
    }
    value = value * step;
    if (value < 1024.0f) {
        std::snprintf(buffer, sizeof buffer, "%1.1f MB", static_cast<double>(value));
        return buffer;
    }
    value = value * step;
    std::snprintf(buffer, sizeof buffer, "%1.1f GB", static_cast<double>(value));
    return buffer;
}

std::string HVUtil::niceiOSStringFromTime(double seconds, double roundSecondsTo) {
    if (!std::isfinite(seconds)) return "0 s";
    // Whole units, as a calendar counts them between two dates: hours are never folded into days.
    const double clamped = std::clamp(seconds, -9.0e15, 9.0e15);
    const auto total = static_cast<long long>(clamped);
    const long long hours = total / 3600;
    const long long minutes = (total % 3600) / 60;
    const long long secs = total % 60;
    const double secsValue = static_cast<double>(secs);
    if (hours > 0) return fmt::format("{} h {} m {} s", hours, minutes, secs);
    if (minutes > 0 && secsValue > roundSecondsTo) return fmt::format("{} m {} s", minutes, secs);
    if (minutes > 0) return fmt::format("{} m", minutes);
    if (secsValue > roundSecondsTo) return fmt::format("{} s", secs);
    return "0 s";
}

}  // namespace hv

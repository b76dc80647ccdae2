#include "core/HVUtil.h"

#include "core/HVFileIO.h"
#include "core/HVLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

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

std::error_code lastError() { return {errno, std::generic_category()}; }

// The bytes of source into the temporary file. Permissions and dates follow on a
// best-effort basis: FAT drives refuse permission changes (EPERM, or ENOSYS through
// FUSE), which must not fail a copy whose contents arrived.
bool copyContents(const fs::path& source, const fs::path& temp, std::error_code& ec) {
    // Non-blocking open: a FIFO in the way must not hang the copy; it is refused below.
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0) {
        ec = lastError();
        return false;
    }
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ec = S_ISREG(st.st_mode) ? lastError() : std::make_error_code(std::errc::invalid_argument);
        ::close(in);
        return false;
    }
    ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
    const int out = ::open(temp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (out < 0) {
        ec = lastError();
        ::close(in);
        return false;
    }
    bool ok = true;
    // The kernel copies within and between most file systems without the data
    // passing through here; where it cannot (some FUSE drives, special files that
    // claim to be empty) a plain read and write loop takes over from where it stopped.
    bool kernelCopy = true;
    std::uint64_t copied = 0;
    std::vector<char> buffer;
    while (ok) {
        if (kernelCopy) {
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
            if (n > 0) {
                copied += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n == 0 && (copied > 0 || st.st_size == 0)) break;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL &&
                errno != EBADF && errno != EPERM) {
                ok = false;
                break;
            }
            kernelCopy = false;
            buffer.resize(std::size_t{1} << 20);
        }
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = writeAll(out, buffer.data(), static_cast<std::size_t>(n));
        copied += static_cast<std::uint64_t>(n);
    }
    if (!ok) ec = lastError();
    ::fchmod(out, st.st_mode & 07777);
    // Keep the modification date, as a file copy in the file browser would.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
    // A network or FUSE file system may report a failed write only here.
    if (::close(out) != 0 && ok) {
        ok = false;
        ec = lastError();
    }
    ::close(in);
    return ok;
}

bool copyToTemp(const fs::path& source, const fs::path& temp, std::error_code& ec) {
    if (fs::is_directory(source, ec)) {
        fs::remove(temp, ec);
        fs::copy(source, temp, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        return !ec;
    }
    return copyContents(source, temp, ec);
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
    // to_chars rounds as printf's "%1.Nf" does, without its locale and format parsing:
    // a page of thousands of titles shows as many sizes.
    const auto text = [](float value, int decimals, std::string_view unit) {
        char buffer[64];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(value),
                                          std::chars_format::fixed, decimals);
        std::string out(buffer, result.ptr);
        out += unit;
        return out;
    };
    const float step = 1.0f / 1024.0f;
    if (size < 1024.0f) return text(size, 0, " bytes");
    float value = size * step;
    if (value < 1024.0f) return text(value, 1, " KB");
    value = value * step;
    if (value < 1024.0f) return text(value, 1, " MB");
    value = value * step;
    return text(value, 1, " GB");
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

std::string HVUtil::lastPathComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace hv

/*
 * Desktop helpers built on the folder settings and the shared clock. They make a one-time move of
 * files from the pre-1.1 location, cut absolute paths down to paths relative to the program's
 * folders, count calendar days for the sync filter and choose where a drive picker opens. Day
 * counts compare local calendar dates, not elapsed hours. The picker takes the mount table and
 * drive roots as arguments; the overload without arguments fills them in from /proc/self/mounts
 * and the current user.
 */
#include "core/HVDesktopUtil.h"

#include "core/Clock.h"
#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/HVLog.h"
#include "core/KDUtility.h"
#include "core/UserDefaults.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace hv {
namespace fs = std::filesystem;

void HVDesktopUtil::checkUpgradeToVersion1point1(HVUserPrompt* prompt, const std::string& oldLocation) {
    auto& defaults = UserDefaults::standard();
    // The flag is set once the old folder is missing or the user has been asked. With no prompt it
    // stays unset, so the question comes back on the next run.
    if (defaults.boolForKey(kHasRunBefore11Key)) return;
    std::error_code ec;
    if (!fs::exists(oldLocation, ec)) {
        defaults.setBool(kHasRunBefore11Key, true);
        return;
    }
    if (!prompt) return;
    if (prompt->ask(kUpgradeMessage, kUpgradeInformative, kUpgradeMoveButton, kUpgradeNoButton)) {
        HVLog("checkUpgrade: Moving files");
        // Files land in ~/Halvena; declining still sets the flag below, so the user is asked only
        // once.
        moveFilesAtPath(oldLocation, HVAppSettings::expandTilde("~/Halvena"));
    }
    HVLog("checkUpgrade: Setting hasRunBefore1.1 to TRUE");
    defaults.setBool(kHasRunBefore11Key, true);
}

void HVDesktopUtil::moveFilesAtPath(const std::string& oldPath, const std::string& newPath) {
    std::error_code ec;
    if (fs::exists(newPath, ec)) {
        std::vector<fs::path> entries;
        // Entries are listed completely before any move, so the iteration never sees the folder
        // change under it; a listing error moves nothing.
        for (fs::directory_iterator it(oldPath, ec), end; !ec && it != end; it.increment(ec)) {
            entries.push_back(it->path());
        }
        if (ec) {
            HVLog("HVDesktopUtil: moveFilesAtPath: Listing file error: {}", ec.message());
            return;
        }
        for (const auto& entry : entries) {
            const std::string name = entry.filename().string();
            if (name == ".DS_Store") continue;
            const fs::path target = fs::path(newPath) / name;
            HVLog("HVDesktopUtil: moveFilesAtPath: Moving oldFile: {} newFile: {}", entry.string(), target.string());
            std::error_code moveError;
            // A move never replaces: an entry of that name at the target stays, and so does ours.
            if (fs::exists(fs::symlink_status(target, moveError))) {
                HVLog("HVDesktopUtil: moveFilesAtPath: Moving file error: {}",
                      "\"" + name + "\" couldn't be moved because an item with the same name already exists.");
                continue;
            }
            fs::rename(entry, target, moveError);
            // rename cannot cross file systems, so in that case the entry is copied, keeping links
            // as links, and the original is removed only after a complete copy.
            if (moveError == std::errc::cross_device_link) {
                fs::copy(entry, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, moveError);
                if (!moveError) fs::remove_all(entry, moveError);
            }
            if (moveError) HVLog("HVDesktopUtil: moveFilesAtPath: Moving file error: {}", moveError.message());
        }
        return;
    }
    fs::path parent = fs::path(newPath).parent_path();
    // rename needs the parent to exist; newPath itself is known to be absent on this branch.
    if (!parent.empty()) fs::create_directories(parent, ec);
    std::error_code moveError;
    fs::rename(oldPath, newPath, moveError);
    if (moveError == std::errc::cross_device_link) {
        fs::copy(oldPath, newPath, fs::copy_options::recursive | fs::copy_options::copy_symlinks, moveError);
        if (!moveError) fs::remove_all(oldPath, moveError);
    }
    if (moveError) HVLog("HVDesktopUtil: moveFilesAtPath: Moving folder error: {}", moveError.message());
}

std::string HVDesktopUtil::stringByTrimmingRoot(const std::string& path) {
    // Each match cuts from the original path, so the last match wins. With root "/home/a/Halvena",
    // both "/home/a/Halvena/x" and "home/a/Halvena/x" give "x".
    std::string r = path;
    if (path.starts_with("Halvena/")) r = path.substr(8);
    const std::string root = HVAppSettings::rootDirectory();
    if (!root.empty() && path.starts_with(root)) r = path.substr(root.size());
    if (root.size() > 1) {
        const std::string rootWithoutSlash = root.substr(1);
        if (path.starts_with(rootWithoutSlash)) r = path.substr(rootWithoutSlash.size());
    }
    if (r.starts_with('/')) r.erase(0, 1);
    HVLog("stringByTrimmingRoot: incoming: {} outgoing: {}", path, r);
    return r;
}

std::string HVDesktopUtil::trimAbsolutePath(const std::string& path) {
    std::string r = path;
    const std::string media = HVAppSettings::mediaRootDirectory();
    if (!media.empty() && path.starts_with(media)) r = path.substr(media.size());
    const std::string root = HVAppSettings::rootDirectory();
    if (root.size() > 1) {
        const std::string rootWithoutSlash = root.substr(1);
        if (path.starts_with(rootWithoutSlash)) r = path.substr(rootWithoutSlash.size());
    }
    const std::string db = HVAppSettings::databasesDirectory();
    const std::string folder = kDatabasesFolderName;
    // Keeps the databases folder's last nine characters, which are its own name when it ends in
    // Databases: with db "/d/Databases", "/d/Databases/x.halvena" gives "Databases/x.halvena".
    if (!db.empty() && path.starts_with(db) && db.size() >= folder.size()) {
        r = path.substr(db.size() - folder.size());
    }
    if (r.starts_with('/')) r.erase(0, 1);
    return r;
}

long HVDesktopUtil::daysAgoFrom(Date date) {
    // Counts local midnights crossed, not 24-hour spans: from 23:59 one day to 00:01 the next
    // counts as one day.
    return NSCalendar_Categories::daysWithinEraFromDate(date, Clock::shared().wallNow());
}

bool HVDesktopUtil::shouldSyncTitle(const std::string& /*title*/, std::optional<Date> releaseDate,
                                    const std::string& criteria) {
    // Limits are day counts compared strictly. Under "Last 3 Months" a title released 90 days ago
    // syncs and one released 91 days ago does not; a future date gives a negative count and syncs.
    long limit = 0;
    if (criteria == "Last 3 Months") {
        limit = 91;
    } else if (criteria == "Last 9 Months") {
        limit = 271;
    } else if (criteria == "Last Year") {
        limit = 366;
    } else if (criteria == "Last 2 Years") {
        limit = 731;
    } else {
        return true;  // "All" and anything unknown
    }
    // A title without a release date cannot be shown to be recent.
    if (!releaseDate) return false;
    return daysAgoFrom(*releaseDate) < limit;
}

namespace {
// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long daysFromCivil(long y, unsigned m, unsigned d) {
    // The year is shifted to start in March so the leap day falls at its end. Tracing 1970-01-01:
    // y is 1969, era 4, year of era 369, day of year 306, day of era 135080, and 4 × 146097 +
    // 135080 − 719468 = 0.
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
}

long localDayNumber(std::chrono::system_clock::time_point t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
    localtime_r(&seconds, &local);
    // tm_year counts from 1900 and tm_mon from zero, hence the adjustments.
    return daysFromCivil(local.tm_year + 1900L, static_cast<unsigned>(local.tm_mon + 1),
                         static_cast<unsigned>(local.tm_mday));
}
}  // namespace

long NSCalendar_Categories::daysWithinEraFromDate(std::chrono::system_clock::time_point from,
                                                  std::chrono::system_clock::time_point to) {
    return localDayNumber(to) - localDayNumber(from);
}

namespace {
// A mount table writes space, tab, newline and backslash as \040, \011, \012, \134.
std::string unescapedMountField(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Only a backslash followed by three octal digits is decoded, so "My\040Drive" becomes "My
        // Drive"; any other backslash is copied as it is.
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::all_of(field.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                        field.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            out.push_back(
                static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

bool isFolder(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_directory(path, ec);
}
}  // namespace

std::string HVDesktopUtil::drivePickerStartFolder(const std::string& lastUsedURL, const std::string& mountTable,
                                                  const std::vector<std::string>& driveRoots, const std::string& home) {
    std::string last = lastUsedURL;
    if (last.starts_with("file://")) {
        last.erase(0, 7);
        if (last.starts_with("localhost/")) last.erase(0, 9);
        last = percentDecode(last);
    }
    // A remembered location is used only when it is an absolute path to an existing folder.
    if (last.starts_with("/") && isFolder(last)) return last;
    std::istringstream lines(mountTable);
    for (std::string line; std::getline(lines, line);) {
        // device mountpoint type options dump pass
        std::istringstream fields(line);
        std::string device, mountPoint;
        if (!(fields >> device >> mountPoint)) continue;
        const std::string path = unescapedMountField(mountPoint);
        for (std::string root : driveRoots) {
            if (!root.ends_with("/")) root += "/";
            // Each root gets a trailing slash and the mount point must be strictly longer, so
            // "/media" itself never qualifies but "/media/usb" does; the first such line in table
            // order wins.
            if (path.size() > root.size() && path.starts_with(root) && isFolder(path)) return path;
        }
    }
    return home;
}

std::string HVDesktopUtil::drivePickerStartFolder() {
    std::string mounts;
    // An unreadable mount table leaves the text empty, so only the remembered location or the home
    // folder can result.
    if (std::ifstream file("/proc/self/mounts"); file) {
        std::ostringstream text;
        text << file.rdbuf();
        mounts = text.str();
    }
    std::vector<std::string> roots{"/media"};
    const char* user = std::getenv("USER");
    // The password database's user name overrides $USER when present.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) user = pw->pw_name;
    if (user && *user) roots.push_back(std::string("/run/media/") + user);
    const char* home = std::getenv("HOME");
    // An unset or empty $HOME falls back to "/".
    return drivePickerStartFolder(UserDefaults::standard().stringForKey(kLastUsedTargetURLKey), mounts, roots,
                                  home && *home ? home : "/");
}

}  // namespace hv

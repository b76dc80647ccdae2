#pragma once
#include "core/Plist.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace hv {

/// Asks the user a question with an affirmative first button; the GUI shows an
/// alert, tests answer directly.
class HVUserPrompt {
public:
    virtual ~HVUserPrompt() = default;
    /// True when the first (affirmative) button was chosen.
    virtual bool ask(const std::string& message, const std::string& informativeText, const std::string& firstButton,
                     const std::string& secondButton) = 0;
};

inline constexpr const char* kUpgradeMessage =
    "Welcome to Halvena 1.1. You'll find many new features and one I need to talk to you about.";
inline constexpr const char* kUpgradeInformative =
    "There is one big change because of new security features in Lion: all your data now defaults to your home "
    "folder and not the root of your disk. Good news: the location is configurable now. I can move things over to "
    "your home folder for you if you like.";
inline constexpr const char* kUpgradeMoveButton = "Move Files";
inline constexpr const char* kUpgradeNoButton = "No Thanks";
inline constexpr const char* kOldRootLocation = "/Halvena";

/// Desktop helpers. A namespace, so the package layer can add its own
/// (buildFileDictionary and the like) without this layer knowing packages.
namespace HVDesktopUtil {
using Date = std::chrono::system_clock::time_point;

/// The one-time move out of the old fixed data folder. Without a prompt
/// (no window to ask in) nothing is done and the question stays open.
void checkUpgradeToVersion1point1(HVUserPrompt* prompt, const std::string& oldLocation = kOldRootLocation);
void moveFilesAtPath(const std::string& oldPath, const std::string& newPath);
std::string stringByTrimmingRoot(const std::string& path);
std::string trimAbsolutePath(const std::string& path);

/// Calendar days from date to now (negative for a future date).
long daysAgoFrom(Date date);
/// The package editor's release-date filter ("All", "Last 3 Months", ...).
bool shouldSyncTitle(const std::string& title, std::optional<Date> releaseDate, const std::string& criteria);

/// Where the drive pages' pickers open: the last used folder (lastUsedURL, the
/// "lastUsedTargetURL" setting: a file URL or a path) while it is a folder; else the
/// first mounted drive below one of driveRoots, in the order of mountTable (the text
/// of /proc/self/mounts); else home.
std::string drivePickerStartFolder(const std::string& lastUsedURL, const std::string& mountTable,
                                   const std::vector<std::string>& driveRoots, const std::string& home);
/// The same for this machine: the setting, /proc/self/mounts, /media and
/// /run/media/$USER (where desktops mount removable drives), and $HOME.
std::string drivePickerStartFolder();
}  // namespace HVDesktopUtil

/// Calendar arithmetic in the local time zone.
class NSCalendar_Categories {
public:
    /// Day ordinal of `to` minus day ordinal of `from`: calendar days, not 24-hour periods.
    static long daysWithinEraFromDate(std::chrono::system_clock::time_point from,
                                      std::chrono::system_clock::time_point to);
};

}  // namespace hv

#pragma once
#include "Plist.h"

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

class HVDesktopUtil {
public:
    using Date = std::chrono::system_clock::time_point;

    /// The one-time move out of the old fixed data folder. Without a prompt
    /// (no window to ask in) nothing is done and the question stays open.
    static void checkUpgradeToVersion1point1(HVUserPrompt* prompt, const std::string& oldLocation = kOldRootLocation);
    static void moveFilesAtPath(const std::string& oldPath, const std::string& newPath);
    static std::string stringByTrimmingRoot(const std::string& path);
    static std::string trimAbsolutePath(const std::string& path);

    /// Calendar days from date to now (negative for a future date).
    static long daysAgoFrom(Date date);
    /// The package editor's release-date filter ("All", "Last 3 Months", ...).
    static bool shouldSyncTitle(const std::string& title, std::optional<Date> releaseDate,
                                const std::string& criteria);

    /// A sharing package file entry for the file at an absolute path; cache is a
    /// previous entry or editor row (nullptr for none) whose digest is reused
    /// while the file's modification date is unchanged. Never fails.
    static Plist buildFileDictionary(const std::string& path, const Plist* cache);
    /// Whether the package lists an iOS database that exists on this machine.
    static bool doesSharingPackageContainiOSDatabase(const std::string& packagePath);

    /// Where the drive pages' pickers open: the last used folder (lastUsedURL, the
    /// "lastUsedTargetURL" setting: a file URL or a path) while it is a folder; else the
    /// first mounted drive below one of driveRoots, in the order of mountTable (the text
    /// of /proc/self/mounts); else home.
    static std::string drivePickerStartFolder(const std::string& lastUsedURL, const std::string& mountTable,
                                              const std::vector<std::string>& driveRoots, const std::string& home);
    /// The same for this machine: the setting, /proc/self/mounts, /media and
    /// /run/media/$USER (where desktops mount removable drives), and $HOME.
    static std::string drivePickerStartFolder();
};

/// Calendar arithmetic in the local time zone.
class NSCalendar_Categories {
public:
    /// Day ordinal of `to` minus day ordinal of `from`: calendar days, not 24-hour periods.
    static long daysWithinEraFromDate(std::chrono::system_clock::time_point from,
                                      std::chrono::system_clock::time_point to);
};

}  // namespace hv

#pragma once
// What both sync transports (network and drive) decide alike about a package
// entry that arrives from elsewhere: whether its name is acceptable, where it
// lands here, how a received file replaces the local one, and how a received
// database reaches the application. Each rule lives here once.
#include "core/HVError.h"
#include "core/Plist.h"
#include "database/HVDatabaseHost.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv {

/// How a transport tells a database entry from a media entry.
enum class HVDatabaseEntryRule {
    /// The name ends in ".halvena"; only its last component names the store (network sync).
    ByExtension,
    /// The entry's "iOSDatabase" flag; its name must then name a ".halvena" file (drive sync).
    ByFlag,
};

/// The local folders a received entry lands in, and those it may never land in.
struct HVSyncFolders {
    std::string mediaRoot;
    std::string databases;
    /// The packages and databases folders and the program's settings, data and
    /// state folders: no media entry may resolve into one of them.
    std::vector<std::string> protectedFolders;
    /// The same folders with their links resolved, once for a whole run (filled
    /// by current(); resolved again per entry when empty).
    std::vector<std::string> resolvedProtectedFolders;

    /// The folders as the settings and the environment give them now.
    static HVSyncFolders current();
};

struct HVSyncDestination {
    std::string path;
    bool database = false;
};

class HVPackageSync {
public:
    /// Why a name received from elsewhere is refused, or nullopt: the safe-path
    /// rules, and no component may begin with "." (hidden files are where shells,
    /// keys, autostart entries and our own lists live).
    static std::optional<std::string> refusalReason(std::string_view name);

    /// Whether entry is a database under rule.
    static bool isDatabaseEntry(const Plist& entry, HVDatabaseEntryRule rule);

    /// Where entry lands here, or nullopt with an error whose description says
    /// why it is refused ("Refusing unsafe file name …", "Refusing database entry …",
    /// "Refusing … : it would land in …").
    static std::optional<HVSyncDestination> destinationFor(const Plist& entry, HVDatabaseEntryRule rule,
                                                           const HVSyncFolders& folders, HVError* error);

    /// Puts a received and verified file in place: flushed to disk, given the mode
    /// of a newly created file, renamed over destination (never over a folder) and
    /// the rename flushed. The staging file must be beside destination.
    static bool installReceivedFile(const std::string& staging, const std::string& destination, HVError* error);

    /// Registers a database that arrived in the load list and has the application
    /// reopen its stores so that the navigation list shows it. Main thread.
    static void registerReceivedDatabase(const std::string& path, HVDatabaseHost* host);

    /// Whether the file system holding folder (or its nearest existing parent) has
    /// bytes free for an unprivileged writer; the error says how much is missing.
    static bool hasRoomFor(const std::string& folder, std::uint64_t bytes, HVError* error);
};

}  // namespace hv

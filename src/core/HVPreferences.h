#pragma once
// What the Preferences window does to the settings, without the window: root
// changes with the prefix rule, resetting the paths, the remote servers list.
#include "Plist.h"

#include <string>

namespace hv {

class HVPreferences {
public:
    /// newRoot + the rest of path after oldRoot when path begins with oldRoot; else path unchanged.
    static std::string replacePrefixOf(const std::string& path, const std::string& oldRoot,
                                       const std::string& newRoot);

    struct RootChange {
        std::string oldRoot;  // as stored, possibly with "~"
        std::string newRoot;
    };
    /// Stores the chosen folder (with "Halvena" appended unless it already ends so) as the
    /// new root and moves the other path settings that lay inside the old root along.
    static RootChange changeRootDir(const std::string& chosenFolder);
    /// After the move question: with move, moves the old root's contents to the new root.
    static void alertDidEnd(const RootChange& change, bool move);
    /// Stores the bundled defaults of the four path keys as the user's values.
    static void resetPathsToDefault();

    /// A copy of the stored remote servers (an array of dictionaries).
    static Plist loadRemoteServers();
    /// Stores the servers, writes the settings and posts "RemoteServersChanged".
    static void save(const Plist& remoteServers);

    inline static constexpr const char* kMoveQuestion = "Would you like me to move everything over to your new location?";
    inline static constexpr const char* kMoveInformativeFormat =
        "Old Path: {}\nNew Path: {}\n\nP.S. There is no undo for this operation.";
};

}  // namespace hv

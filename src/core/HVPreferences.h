#pragma once
// What the Preferences window does to the settings, without the window: root
// changes with the prefix rule, resetting the paths, the remote servers list.
#include "core/Plist.h"

#include <optional>
#include <string>

namespace hv {

class HVPreferences {
public:
    /// newRoot + the rest of path after oldRoot when path begins with oldRoot; else path unchanged.
    static std::string replacePrefixOf(const std::string& path, const std::string& oldRoot, const std::string& newRoot);

    struct RootChange {
        std::string oldRoot;  // as stored, possibly with "~"
        std::string newRoot;
    };
    /// Stores the chosen folder (with "Halvena" appended unless it already ends so) as the
    /// new root and moves the other path settings that lay inside the old root along.
    static RootChange changeRootDir(const std::string& chosenFolder);
    /// A folder path as typed into the window, made fit to store: blanks trimmed, no
    /// trailing separator, "." and ".." resolved, a leading "~" kept as typed. None,
    /// with the reason in `error`, for a path that cannot be used (empty, relative,
    /// "~user", or a file rather than a folder).
    static std::optional<std::string> normalizedFolderPath(const std::string& typed, std::string* error = nullptr);
    /// The root change for a typed data folder: the same rules as a chosen one. None
    /// (reason in `error`) when the text cannot be used or names the current root.
    static std::optional<RootChange> changeRootDirFromText(const std::string& typed, std::string* error = nullptr);
    /// Stores a typed media folder; false (reason in `error`) when it cannot be used.
    static bool setMediaRootDirFromText(const std::string& typed, std::string* error = nullptr);
    /// After the move question: with move, moves the old root's contents to the new root.
    static void alertDidEnd(const RootChange& change, bool move);
    /// Stores the bundled defaults of the four path keys as the user's values.
    static void resetPathsToDefault();

    /// A copy of the stored remote servers (an array of dictionaries).
    static Plist loadRemoteServers();
    /// Stores the servers, writes the settings and posts "RemoteServersChanged".
    static void save(const Plist& remoteServers);

    inline static constexpr const char* kMoveQuestion =
        "Would you like me to move everything over to your new location?";
    inline static constexpr const char* kMoveInformativeFormat =
        "Old Path: {}\nNew Path: {}\n\nP.S. There is no undo for this operation.";
};

}  // namespace hv

#pragma once
// The application's folders and its start-up steps on disk. The GUI delegate
// and the command-line tool both use these, so both see the same settings.
#include <string>

namespace hv {

class HVAppSettings {
public:
    /// Loads the bundled default-settings file and registers it; logs start and finish.
    static void initializeUserDefaults();

    /// Expands a leading "~" or "~user" to the home folder.
    /// The user's home folder: $HOME when set, otherwise the password database's
    /// entry; every folder of the program starts from this one answer.
    static std::string homeDirectory();
    static std::string expandTilde(const std::string& path);

    /// $XDG_DATA_HOME/Halvena (default ~/.local/share/Halvena).
    static std::string applicationSupportDirectory();
    static std::string rootDirectory();
    static std::string databasesDirectory();
    static std::string packagesDirectory();
    static std::string mediaRootDirectory();

    /// Creates the Application Support, databases, packages and media folders when missing.
    static void checkDiskStructure();
    /// Copies the bundled self-test page into the packages folder.
    static bool copySelfTestFile();
};

}  // namespace hv

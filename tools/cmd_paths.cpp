/*
 * Prints where the application keeps its preferences, data, databases, packages and media, and
 * where its bundled defaults resource is. It then prints several boolean preferences, the
 * preferred speed, and the remote servers with their name, URL and port. Each line is a label
 * padded to 28 columns, then the escaped value.
 */
#include "ToolCommands.h"
#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/HVResources.h"
#include "core/HVText.h"
#include "core/UserDefaults.h"

#include <cstdio>

namespace hvtool {

// Takes no arguments; any argument gives the usage line and exit 2.
int runPaths(const Args& args) {
    if (!args.empty()) {
        std::fprintf(stderr, "usage: halvena-tool paths\n");
        return 2;
    }
    using hv::HVAppSettings;
    auto& defaults = hv::UserDefaults::standard();
    const auto line = [](const char* label, const std::string& value) {
        std::printf("%-28s %s\n", label, hv::HVText::escaped(value).c_str());
    };
    line("preferences", defaults.path());
    line("applicationSupport", HVAppSettings::applicationSupportDirectory());
    line("rootDir", HVAppSettings::rootDirectory());
    line("databaseDir", HVAppSettings::databasesDirectory());
    line("packagesDir", HVAppSettings::packagesDirectory());
    line("mediaRootDir", HVAppSettings::mediaRootDirectory());
    // Prints "(not found)" when the defaults resource cannot be located.
    line("resources", hv::HVResources::pathForResource(hv::kUserDefaultsResource, "plist").value_or("(not found)"));
    const char* flags[] = {hv::kShouldStartSharingKey, hv::kShowAdvancedSharingOptionsKey,
                           hv::kEnableUsersWhenSharingKey, hv::kAddiOSDatabaseToPackageKey, hv::kHasRunBefore11Key};
    for (const char* key : flags) line(key, defaults.boolForKey(key) ? "true" : "false");
    // std::to_string prints six decimals, so a speed of 1.5 shows as "1.500000".
    line(hv::kPreferredSpeedKey, std::to_string(defaults.doubleForKey(hv::kPreferredSpeedKey)));
    const auto servers = defaults.objectForKey(hv::kRemoteServersKey);
    // A missing servers value counts as 0 entries.
    line(hv::kRemoteServersKey, std::to_string(servers ? servers->size() : 0) + " entries");
    if (servers && servers->arrayItems()) {
        for (const auto& server : *servers->arrayItems()) {
            const auto field = [&server](const char* key) {
                const hv::Plist* value = server.get(key);
                // A server field that is missing prints as empty text.
                return hv::HVText::escaped(value ? value->stringValue() : std::string());
            };
            std::printf("  %s %s:%s\n", field("serverName").c_str(), field("serverURL").c_str(),
                        field("serverPort").c_str());
        }
    }
    return 0;
}

}  // namespace hvtool

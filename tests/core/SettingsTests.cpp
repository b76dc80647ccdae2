/*
 * Tests settings and file handling in a home folder prepared by hvtest::TempHome, where at(rel)
 * names a path under that home. UserDefaults::standard() is one shared instance, so a value set
 * through it is seen at once by HVAppSettings, HVDesktopUtil and HVPreferences. A separate
 * UserDefaults opened on preferencesPath() reads what was actually written to disk. Covered here
 * are folder defaults, damaged preference files, home lookup, startup folder creation and cleanup,
 * path trimming, root changes and file moves. The one-time upgrade prompt, remote server saving
 * and typed path validation are also tested.
 */
#include "TestSupport.h"
#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/HVDesktopUtil.h"
#include "core/HVPreferences.h"
#include "core/NotificationCenter.h"
#include "core/Plist.h"
#include "core/UserDefaults.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

using namespace hv;
using hvtest::readFile;
using hvtest::writeFile;
namespace fs = std::filesystem;

// Every test gets TempHome's setup; paths written with "~" resolve below home(), and at() joins
// relative paths to it.
class SettingsTest : public hvtest::TempHome {};

TEST_F(SettingsTest, DefaultFoldersLieUnderHome) {
    // With nothing stored, each folder comes from a registered "~"-relative default expanded
    // against the test home.
    EXPECT_EQ(HVAppSettings::rootDirectory(), at("Halvena"));
    EXPECT_EQ(HVAppSettings::databasesDirectory(), at("Halvena/Databases"));
    EXPECT_EQ(HVAppSettings::packagesDirectory(), at("Halvena/Packages"));
    EXPECT_EQ(HVAppSettings::mediaRootDirectory(), at("Halvena/Media"));
    EXPECT_EQ(HVAppSettings::applicationSupportDirectory(), at(".local/share/Halvena"));
    auto& d = UserDefaults::standard();
    EXPECT_TRUE(d.boolForKey(kShowAdvancedSharingOptionsKey));
    EXPECT_FALSE(d.boolForKey(kShouldStartSharingKey));
    EXPECT_TRUE(d.boolForKey(kAddiOSDatabaseToPackageKey));
    EXPECT_FALSE(d.boolForKey(kEnableUsersWhenSharingKey));  // absent reads as false
    // Like the booleans above, this 1.0 comes from the registered defaults, not from the
    // preferences file.
    EXPECT_DOUBLE_EQ(d.doubleForKey(kPreferredSpeedKey), 1.0);
}

TEST_F(SettingsTest, ChangesAreSeenAtOnceAndPersist) {
    auto& d = UserDefaults::standard();
    // The stored text keeps its "~"; mediaRootDirectory expands it when read.
    d.setString(kMediaRootDirKey, "~/Movies/Teaching");
    EXPECT_EQ(HVAppSettings::mediaRootDirectory(), at("Movies/Teaching"));
    // A new reader of the same file (the tool, the next start) sees the change.
    UserDefaults other(UserDefaults::preferencesPath());
    EXPECT_EQ(other.stringForKey(kMediaRootDirKey), "~/Movies/Teaching");
    EXPECT_EQ(other.stringForKey(kRootDirKey), "");  // registered defaults are not written out
    // Removing the user value makes the registered default visible again.
    d.removeObject(kMediaRootDirKey);
    EXPECT_EQ(HVAppSettings::mediaRootDirectory(), at("Halvena/Media"));
}

TEST_F(SettingsTest, UnreadablePreferencesAreKeptAsideBeforeTheNextWrite) {
    const std::string path = UserDefaults::preferencesPath();
    // Truncated XML, a plist whose root is not a dictionary, and bytes that are not a plist.
    const std::string damaged[] = {"<plist><dict><key>rootDir</key>", "<plist><array/></plist>", "\xff\xfe garbage"};
    for (const std::string& content : damaged) {
        writeFile(path, content);
        // An older .damaged file already exists and must survive. The unreadable file has to go to
        // the next free name, .damaged-2.
        writeFile(path + ".damaged", "an older damaged file");
        // Points the shared instance at the damaged file again so each case starts by reading it.
        UserDefaults::standard().reset(path);
        HVAppSettings::initializeUserDefaults();
        EXPECT_EQ(HVAppSettings::rootDirectory(), at("Halvena")) << content;
        EXPECT_EQ(readFile(path), content) << "reading alone changes nothing";

        hvtest::LogCapture log;
        // Two writes in a row: the log count of exactly 1 and the unchanged .damaged show only the
        // first write moves the file aside.
        UserDefaults::standard().setString(kMediaRootDirKey, "~/Elsewhere");
        UserDefaults::standard().setString(kMediaRootDirKey, "~/Elsewhere/Again");
        EXPECT_EQ(readFile(path + ".damaged"), "an older damaged file");
        EXPECT_EQ(readFile(path + ".damaged-2"), content);
        EXPECT_EQ(log.count("UserDefaults: the unreadable preferences were kept as " + path + ".damaged-2"), 1u);
        // After the move, the preferences file is readable again and holds the later value.
        EXPECT_EQ(UserDefaults(path).stringForKey(kMediaRootDirKey), "~/Elsewhere/Again");
        // Both kept copies are removed so the next case starts from the same files.
        fs::remove(path + ".damaged");
        fs::remove(path + ".damaged-2");
    }
}

TEST_F(SettingsTest, WithoutHomeEveryFolderComesFromThePasswordDatabase) {
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    const std::string home = pw->pw_dir;
    // With these variables gone, every path below must derive from the password database's home,
    // using .config and .local/share.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) unsetenv(name);
    EXPECT_EQ(HVAppSettings::homeDirectory(), home);
    EXPECT_EQ(UserDefaults::preferencesPath(), home + "/.config/Halvena/preferences.plist");
    EXPECT_EQ(HVAppSettings::applicationSupportDirectory(), home + "/.local/share/Halvena");
    EXPECT_EQ(HVAppSettings::expandTilde("~/Halvena"), home + "/Halvena");
}

TEST_F(SettingsTest, ExpandTilde) {
    EXPECT_EQ(HVAppSettings::expandTilde("~"), home());
    EXPECT_EQ(HVAppSettings::expandTilde("~/a/b"), at("a/b"));
    // A tilde is expanded only at the start.
    EXPECT_EQ(HVAppSettings::expandTilde("/abs/~/x"), "/abs/~/x");
    // ~name uses that user's home from the password database; the case expects root's home to be
    // /root.
    EXPECT_EQ(HVAppSettings::expandTilde("~root/x"), "/root/x");
    // An unknown user leaves the text unchanged.
    EXPECT_EQ(HVAppSettings::expandTilde("~no-such-user-xyz/x"), "~no-such-user-xyz/x");
}

TEST_F(SettingsTest, CheckDiskStructureCreatesFoldersAndLogsFailures) {
    // A first run creates the support folder and the three folders below the root.
    HVAppSettings::checkDiskStructure();
    for (const char* rel : {".local/share/Halvena", "Halvena/Databases", "Halvena/Packages", "Halvena/Media"}) {
        EXPECT_TRUE(fs::is_directory(at(rel))) << rel;
    }
    // A file in the way of the media folder's parent: logged, the others still made.
    fs::remove_all(at("Halvena"));
    // With the root removed and a plain file at blocker, the media folder cannot be made, because
    // its parent would be a file.
    writeFile(at("blocker"), "x");
    UserDefaults::standard().setString(kMediaRootDirKey, "~/blocker/Media");
    hvtest::LogCapture log;
    HVAppSettings::checkDiskStructure();
    // The message is followed by the error text after " : ".
    EXPECT_TRUE(log.contains("HalvenaAppDelegate: checkDiskStructure: Error creating media directory at " +
                             at("blocker/Media") + " : "));
    // A failure for the media folder does not stop the other folders from being made.
    EXPECT_TRUE(fs::is_directory(at("Halvena/Packages")));
}

TEST_F(SettingsTest, CheckDiskStructureRemovesLeftoversOfInterruptedSaves) {
    HVAppSettings::checkDiskStructure();
    const std::string packages = at("Halvena/Packages"), databases = at("Halvena/Databases");
    struct Case {
        std::string path;
        bool removed;
    };
    // In these cases, removed names start with a dot. They carry one of the app's file names,
    // sometimes with .copy, and end in a dot plus exactly six letters or digits. A shorter suffix,
    // a dash, a missing leading dot or a foreign name like .bashrc keeps the file. Files in the
    // media folder are never touched.
    const Case cases[] = {
        {packages + "/.Demo.sharingpackage.Ab3xYz", true},
        {packages + "/.PackageSharing.index.q1W2e3", true},
        {packages + "/..selftest.html.copy.abcdef", true},
        {databases + "/..DatabasesToLoad.plist.ZZ9zz9", true},
        {databases + "/.Demo.halvena.copy.a1B2c3", true},
        {at(".local/share/Halvena/.halvena.userdata.Qq0000"), true},
        {packages + "/.Demo.sharingpackage", false},
        {packages + "/.bashrc.backup", false},  // not a file of ours
        {packages + "/.Demo.sharingpackage.Ab3x", false},
        {packages + "/.Demo.sharingpackage.Ab-xYz", false},
        {packages + "/Demo.sharingpackage.Ab3xYz", false},
        {at("Halvena/Media/.Demo.sharingpackage.Ab3xYz"), false},  // the media folder is the user's
    };
    for (const auto& c : cases) writeFile(c.path, "partial");
    // A folder of that name, and a save still running elsewhere (its file locked), stay.
    const std::string folder = databases + "/.Folder.halvena.copy.Xy12Zz",
                      running = packages + "/.Busy.sharingpackage.r2D2c3";
    fs::create_directories(folder);
    writeFile(running, "partial");
    // An exclusive flock on the file marks a save still running, which the cleanup must skip.
    const int lock = ::open(running.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    hvtest::LogCapture log;
    HVAppSettings::checkDiskStructure();
    ::close(lock);
    // Each listed file is gone exactly when marked removed.
    for (const auto& c : cases) EXPECT_EQ(!fs::exists(c.path), c.removed) << c.path;
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_TRUE(log.contains("HalvenaAppDelegate: checkDiskStructure: removing leftover temporary file " + packages +
                             "/.Demo.sharingpackage.Ab3xYz"));
    // A save that finishes leaves nothing behind.
    EXPECT_TRUE(Plist::array({Plist("a")}).writeFile(packages + "/Saved.sharingpackage"));
    for (const auto& entry : fs::directory_iterator(packages)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".Saved")) << entry.path();
    }
}

TEST_F(SettingsTest, SelfTestPageIsCopiedEveryStart) {
    HVAppSettings::checkDiskStructure();
    // A stale copy already in place must be replaced, not kept because it exists.
    writeFile(at("Halvena/Packages/.selftest.html"), "stale");
    EXPECT_TRUE(HVAppSettings::copySelfTestFile());
    EXPECT_NE(readFile(at("Halvena/Packages/.selftest.html")).find("Halvena sharing works"), std::string::npos);
}

TEST_F(SettingsTest, TrimmingPaths) {
    const std::string root = at("Halvena");
    struct Case {
        std::string in;
        std::string trimRoot;
        std::string trimAbsolute;
    };
    // stringByTrimmingRoot removes the root, with or without its leading "/", or else only the
    // leading "/". trimAbsolutePath makes media paths relative to the media folder and database
    // paths "Databases/<name>".
    const Case cases[] = {
        {root + "/Media/Bible/01 Genesis.m4v", "Media/Bible/01 Genesis.m4v", "Bible/01 Genesis.m4v"},
        {root + "/Databases/Bible.halvena", "Databases/Bible.halvena", "Databases/Bible.halvena"},
        // Only the form without the leading "/" is trimmed to the root here; absolute paths
        // outside the media and databases folders just lose the "/".
        {root + "/Packages/Bible.sharingpackage", "Packages/Bible.sharingpackage",
         root.substr(1) + "/Packages/Bible.sharingpackage"},
        {root.substr(1) + "/Packages/x", "Packages/x", "Packages/x"},  // the form without the leading "/"
        {"Halvena/Packages/x", "Packages/x", "Halvena/Packages/x"},
        {"/elsewhere/file.m4v", "elsewhere/file.m4v", "elsewhere/file.m4v"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HVDesktopUtil::stringByTrimmingRoot(c.in), c.trimRoot) << c.in;
        EXPECT_EQ(HVDesktopUtil::trimAbsolutePath(c.in), c.trimAbsolute) << c.in;
    }
    // A media folder outside the root: paths below it are relative to it.
    UserDefaults::standard().setString(kMediaRootDirKey, "/srv/media");
    EXPECT_EQ(HVDesktopUtil::trimAbsolutePath("/srv/media/KM/km12_01.m4v"), "KM/km12_01.m4v");
    // A databases folder elsewhere still yields "Databases/<name>".
    UserDefaults::standard().setString(kDatabaseDirKey, "/var/db/Databases");
    EXPECT_EQ(HVDesktopUtil::trimAbsolutePath("/var/db/Databases/Demo.halvena"), "Databases/Demo.halvena");
}

TEST_F(SettingsTest, RootChangeMovesInsidePathsOnly) {
    auto& d = UserDefaults::standard();
    // The media folder lies outside the root, so each change must leave it as set.
    d.setString(kMediaRootDirKey, "/Volumes/Other/Media");
    const struct {
        std::string chosen;
        std::string newRoot;
    } cases[] = {
        {at("new"), at("new/Halvena")},
        {at("new2/Halvena"), at("new2/Halvena")},
        {at("new3/Halvena/"), at("new3/Halvena")},
    };
    // Each change's oldRoot must be the root the previous case set, starting from the default.
    std::string previous = "~/Halvena";
    // The root folder name is appended unless the chosen path already ends in it, after dropping a
    // trailing separator. The databases and packages settings follow the new root.
    for (const auto& c : cases) {
        const auto change = HVPreferences::changeRootDir(c.chosen);
        EXPECT_EQ(change.oldRoot, previous);
        EXPECT_EQ(change.newRoot, c.newRoot);
        EXPECT_EQ(d.stringForKey(kRootDirKey), c.newRoot);
        EXPECT_EQ(d.stringForKey(kDatabaseDirKey), c.newRoot + "/Databases");
        EXPECT_EQ(d.stringForKey(kPackagesDirKey), c.newRoot + "/Packages");
        EXPECT_EQ(d.stringForKey(kMediaRootDirKey), "/Volumes/Other/Media");
        previous = c.newRoot;
    }
    // Prefixes match whole path components: "~/HalvenaMedia" shares the text but not the folder,
    // so it is unchanged.
    EXPECT_EQ(HVPreferences::replacePrefixOf("~/HalvenaMedia", "~/Halvena", "/n/Halvena"), "~/HalvenaMedia");
    EXPECT_EQ(HVPreferences::replacePrefixOf("~/Halvena", "~/Halvena", "/n/Halvena"), "/n/Halvena");

    // Resetting stores the defaults as user values, so a reread of the file sees them too.
    HVPreferences::resetPathsToDefault();
    EXPECT_EQ(d.stringForKey(kRootDirKey), "~/Halvena");
    EXPECT_EQ(d.stringForKey(kMediaRootDirKey), "~/Halvena/Media");
    UserDefaults reread(UserDefaults::preferencesPath());  // stored as user values, not only registered
    EXPECT_EQ(reread.stringForKey(kMediaRootDirKey), "~/Halvena/Media");
}

TEST_F(SettingsTest, RootChangeWithMoveCarriesTheData) {
    writeFile(at("Halvena/Databases/a.halvena"), "db");
    writeFile(at("Halvena/Media/Bible/01.m4v"), "movie");
    const auto change = HVPreferences::changeRootDir(at("Elsewhere"));
    // Declining keeps the data where it was, though the settings already point at the new root.
    HVPreferences::alertDidEnd(change, false);
    EXPECT_TRUE(fs::exists(at("Halvena/Databases/a.halvena")));
    HVPreferences::alertDidEnd(change, true);
    EXPECT_EQ(readFile(at("Elsewhere/Halvena/Databases/a.halvena")), "db");
    // The default media folder lay inside the old root, so it moved with it and the setting
    // followed.
    EXPECT_EQ(readFile(HVAppSettings::mediaRootDirectory() + "/Bible/01.m4v"), "movie");
}

TEST_F(SettingsTest, MoveIntoExistingFolderMovesEntriesOneByOne) {
    writeFile(at("old/a.txt"), "a");
    // This hidden entry is expected to stay in the old folder and not appear in the new one.
    writeFile(at("old/.DS_Store"), "finder");
    writeFile(at("old/Media/new.m4v"), "n");
    writeFile(at("old/same.txt"), "from old");
    writeFile(at("new/same.txt"), "already there");
    writeFile(at("new/Media/existing.m4v"), "e");
    hvtest::LogCapture log;
    HVDesktopUtil::moveFilesAtPath(at("old"), at("new"));
    EXPECT_EQ(readFile(at("new/a.txt")), "a");
    EXPECT_FALSE(fs::exists(at("new/.DS_Store")));
    EXPECT_TRUE(fs::exists(at("old/.DS_Store")));
    // Entries are moved, not merged: the clashing ones stay behind untouched.
    EXPECT_EQ(readFile(at("new/same.txt")), "already there");
    EXPECT_EQ(readFile(at("old/same.txt")), "from old");
    EXPECT_TRUE(fs::exists(at("old/Media/new.m4v")));
    EXPECT_FALSE(fs::exists(at("new/Media/new.m4v")));
    // One error each for same.txt and the Media folder, which already exist in the target.
    EXPECT_EQ(log.count("HVDesktopUtil: moveFilesAtPath: Moving file error: "), 2u);
    EXPECT_TRUE(log.contains("HVDesktopUtil: moveFilesAtPath: Moving oldFile: " + at("old/a.txt") +
                             " newFile: " + at("new/a.txt")));
}

TEST_F(SettingsTest, MoveIntoMissingFolderRenamesIt) {
    writeFile(at("old/sub/a.txt"), "a");
    // The target and its parent are missing, so the folder is renamed whole and the old path
    // disappears.
    HVDesktopUtil::moveFilesAtPath(at("old"), at("deep/new"));
    EXPECT_EQ(readFile(at("deep/new/sub/a.txt")), "a");
    EXPECT_FALSE(fs::exists(at("old")));
    hvtest::LogCapture log;
    // A missing source logs the folder error instead of moving anything.
    HVDesktopUtil::moveFilesAtPath(at("missing"), at("other"));
    EXPECT_TRUE(log.contains("HVDesktopUtil: moveFilesAtPath: Moving folder error: "));
}

namespace {
// Answers the upgrade question with answer and counts calls in asked. It checks each call shows
// the upgrade texts and the two button titles in order.
struct ScriptedPrompt : HVUserPrompt {
    bool answer = false;
    int asked = 0;
    bool ask(const std::string& message, const std::string& informative, const std::string& first,
             const std::string& second) override {
        ++asked;
        EXPECT_EQ(message, kUpgradeMessage);
        EXPECT_EQ(informative, kUpgradeInformative);
        EXPECT_EQ(first, "Move Files");
        EXPECT_EQ(second, "No Thanks");
        return answer;
    }
};
}  // namespace

TEST_F(SettingsTest, UpgradeStep) {
    auto& d = UserDefaults::standard();
    ScriptedPrompt prompt;
    // No old folder: never asked, marked done.
    HVDesktopUtil::checkUpgradeToVersion1point1(&prompt, at("OldRoot"));
    EXPECT_EQ(prompt.asked, 0);
    EXPECT_TRUE(d.boolForKey(kHasRunBefore11Key));

    // Old folder present: asked once; "Move Files" moves it to ~/Halvena.
    d.removeObject(kHasRunBefore11Key);
    writeFile(at("OldRoot/Databases/old.halvena"), "old");
    prompt.answer = true;
    hvtest::LogCapture log;
    HVDesktopUtil::checkUpgradeToVersion1point1(&prompt, at("OldRoot"));
    EXPECT_EQ(prompt.asked, 1);
    EXPECT_EQ(readFile(at("Halvena/Databases/old.halvena")), "old");
    EXPECT_TRUE(log.contains("checkUpgrade: Moving files"));
    EXPECT_TRUE(log.contains("checkUpgrade: Setting hasRunBefore1.1 to TRUE"));
    // Never a second time.
    writeFile(at("OldRoot/again"), "x");
    // The flag is set, so the prompt is skipped though OldRoot has content again.
    HVDesktopUtil::checkUpgradeToVersion1point1(&prompt, at("OldRoot"));
    EXPECT_EQ(prompt.asked, 1);

    // "No Thanks" leaves the data and still marks the step done.
    d.removeObject(kHasRunBefore11Key);
    prompt.answer = false;
    HVDesktopUtil::checkUpgradeToVersion1point1(&prompt, at("OldRoot"));
    EXPECT_EQ(prompt.asked, 2);
    EXPECT_TRUE(fs::exists(at("OldRoot/again")));
    EXPECT_TRUE(d.boolForKey(kHasRunBefore11Key));
}

TEST_F(SettingsTest, SavingRemoteServersNotifies) {
    int notified = 0;
    // The notification must carry no object.
    ScopedObserver observer(kRemoteServersChangedNotification, [&](const Notification& n) {
        ++notified;
        EXPECT_FALSE(n.object.has_value());
    });
    Plist servers = HVPreferences::loadRemoteServers();
    // A fresh home has no stored servers.
    EXPECT_EQ(servers.size(), 0u);
    Plist server = Plist::dict();
    server.set("serverName", "Hall");
    server.set("serverURL", "192.168.1.20");
    server.set("serverPort", "9129");
    servers.append(server);
    // Saving stores the list and posts exactly one notification.
    HVPreferences::save(servers);
    EXPECT_EQ(notified, 1);
    UserDefaults reread(UserDefaults::preferencesPath());
    const auto stored = reread.objectForKey(kRemoteServersKey);
    ASSERT_TRUE(stored && stored->size() == 1);
    // The stored entry keeps the address as written.
    EXPECT_EQ(stored->arrayItems()->at(0).get("serverURL")->stringValue(), "192.168.1.20");
}

TEST_F(SettingsTest, TypedFolderPathsAreNormalisedOrRefused) {
    writeFile(at("plain.txt"), "x");
    const struct {
        std::string typed;
        std::optional<std::string> stored;  // none: refused
    } cases[] = {
        {"  ~/Halvena/Databases/  ", "~/Halvena/Databases"},
        {"~", "~"},
        {"~/", "~"},
        {"/srv//media/./talks/../films/", "/srv/media/films"},
        {"/", "/"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"Media", std::nullopt},
        {"./Media", std::nullopt},
        {"~other/Media", std::nullopt},
        {at("plain.txt"), std::nullopt},
    };
    // stored and error always agree: a path means no error text, and a refusal fills error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        std::string error;
        const auto stored = HVPreferences::normalizedFolderPath(c.typed, &error);
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(error.empty(), c.stored.has_value());
    }
}

TEST_F(SettingsTest, TypedRootFollowsTheRulesOfAChosenOne) {
    auto& d = UserDefaults::standard();
    std::string error;
    // A trailing separator neither doubles "Halvena" nor reaches the database folder's setting.
    const auto change = HVPreferences::changeRootDirFromText("~/Work/", &error);
    ASSERT_TRUE(change) << error;
    EXPECT_EQ(change->oldRoot, "~/Halvena");
    EXPECT_EQ(change->newRoot, "~/Work/Halvena");
    EXPECT_EQ(d.stringForKey(kDatabaseDirKey), "~/Work/Halvena/Databases");
    EXPECT_EQ(d.stringForKey(kMediaRootDirKey), "~/Work/Halvena/Media");
    // A database inside it is named "Databases/<file>".
    EXPECT_EQ(HVDesktopUtil::trimAbsolutePath(at("Work/Halvena/Databases/Talks.halvena")), "Databases/Talks.halvena");
    // The same folder again, or one that cannot be used, changes nothing.
    for (const std::string typed : {"~/Work/Halvena/", "relative/path", ""}) {
        error.clear();
        // Typing the current root again, a relative path or nothing is refused with an error, and
        // the root stays as it was.
        EXPECT_FALSE(HVPreferences::changeRootDirFromText(typed, &error)) << typed;
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(d.stringForKey(kRootDirKey), "~/Work/Halvena");
    }
    // A trailing separator stored by hand or by an older version does not shift database names.
    d.setString(kDatabaseDirKey, "~/Work/Halvena/Databases/");
    EXPECT_EQ(HVDesktopUtil::trimAbsolutePath(at("Work/Halvena/Databases/Talks.halvena")), "Databases/Talks.halvena");
    // Media text follows the same rules: the trailing separator is dropped on store.
    EXPECT_TRUE(HVPreferences::setMediaRootDirFromText("/srv/media/", &error));
    EXPECT_EQ(d.stringForKey(kMediaRootDirKey), "/srv/media");
    // A relative path is refused and the earlier media setting is kept.
    EXPECT_FALSE(HVPreferences::setMediaRootDirFromText("media", &error));
    EXPECT_EQ(d.stringForKey(kMediaRootDirKey), "/srv/media");
}

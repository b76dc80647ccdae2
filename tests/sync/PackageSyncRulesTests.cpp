// Where an entry from elsewhere lands, decided once for both transports.
#include "TestSupport.h"
#include "core/Plist.h"
#include "packages/HVPackageConstants.h"
#include "sync/HVPackageSync.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

using namespace hv;

// Every entry gets a size of 4. The database flag is only set when asked for, so the by-flag cases
// without it test an unflagged entry.
Plist entry(const std::string& name, bool database = false) {
    Plist e = Plist::dict({{kFileNameKey, name}, {kFileSizeKey, 4}});
    if (database) e.set(kFileiOSDatabaseKey, true);
    return e;
}

TEST(PackageSyncRulesTest, NamesLandBelowTheirFolderAndNeverInOurOwn) {
    hvtest::TempDir dir;
    const std::string home = dir.path();
    fs::create_directories(home + "/Halvena/Packages");
    fs::create_directories(home + "/Halvena/Databases");
    fs::create_directories(home + "/Halvena/Media");
    // A folder of the user's that links into the packages folder.
    fs::create_directory_symlink(home + "/Halvena/Packages", home + "/Halvena/Media/linked");
    // folders.mediaRoot is set anew for each case in the loop below; only databases and
    // protectedFolders are fixed here.
    HVSyncFolders folders;
    folders.databases = home + "/Halvena/Databases";
    // The protected list covers the packages folder, the databases folder and the config folder.
    // Cases that reach any of them, directly or through the linked symlink, expect a refusal.
    folders.protectedFolders = {home + "/Halvena/Packages", folders.databases, home + "/.config/Halvena"};
    struct Case {
        std::string mediaRoot, name;
        HVDatabaseEntryRule rule;
        bool flagged;
        std::string landsAt;  // relative to home; empty: refused
    };
    const auto ext = HVDatabaseEntryRule::ByExtension;
    const auto flag = HVDatabaseEntryRule::ByFlag;
    const std::vector<Case> cases = {
        {"Halvena/Media", "Talks/one.m4v", ext, false, "Halvena/Media/Talks/one.m4v"},
        {"Halvena/Media", "Talks/.one.m4v", ext, false, ""},
        {"Halvena/Media", "linked/one.m4v", ext, false, ""},
        {"Halvena/Media", "../one.m4v", ext, false, ""},
        {"", ".bashrc", ext, false, ""},
        {"", ".config/autostart/x.desktop", ext, false, ""},
        {"", "Talks/one.m4v", ext, false, "Talks/one.m4v"},
        {"Halvena", "Packages/Other.sharingpackage", ext, false, ""},
        {"Halvena", "Databases/notes.txt", ext, false, ""},
        {"Halvena", "Media/one.m4v", ext, false, "Halvena/Media/one.m4v"},
        // Databases: by extension on the network, by flag from a drive; the last component names the store.
        {"Halvena/Media", "Databases/Demo.halvena", ext, false, "Halvena/Databases/Demo.halvena"},
        {"Halvena/Media", "Databases/.Demo.halvena", ext, false, ""},
        {"Halvena/Media", "Databases/Demo.halvena", flag, false, "Halvena/Media/Databases/Demo.halvena"},
        {"Halvena/Media", "Databases/Demo.halvena", flag, true, "Halvena/Databases/Demo.halvena"},
        {"Halvena/Media", "Databases/Demo.sqlite", flag, true, ""},
        {"Halvena/Media", "Databases/.halvena", flag, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mediaRoot + " | " + c.name);
        // An empty mediaRoot makes home itself the media root, which is where cases such as
        // ".bashrc" must still be refused.
        folders.mediaRoot = c.mediaRoot.empty() ? home : home + "/" + c.mediaRoot;
        HVError error;
        // The result is tested as a boolean and read through ->path. The error is filled in for
        // refusals.
        const auto destination = HVPackageSync::destinationFor(entry(c.name, c.flagged), c.rule, folders, &error);
        if (c.landsAt.empty()) {
            EXPECT_FALSE(destination);
            // A refusal must also explain itself, with a description that starts with "Refusing ".
            EXPECT_TRUE(error.description.starts_with("Refusing ")) << error.description;
        } else {
            // ASSERT_TRUE returns from the whole test, so the remaining cases are not run after a
            // missing destination.
            ASSERT_TRUE(destination) << error.description;
            // Example: mediaRoot "Halvena/Media" with "Talks/one.m4v" must give home +
            // "/Halvena/Media/Talks/one.m4v".
            EXPECT_EQ(destination->path, home + "/" + c.landsAt);
        }
    }
}

// A received file takes its place flushed, with a new file's mode (the staging
// file's own mode does not survive), and never replaces a folder.
TEST(PackageSyncRulesTest, InstallingAReceivedFile) {
    hvtest::TempDir dir;
    const std::string staging = dir.path() + "/.one.m4v.halvena-download";
    const std::string target = dir.path() + "/one.m4v";
    // With mask 022 the expected mode is 0666 & ~022 = 0644, and with 027 it is 0640. The staging
    // file is set to 0600, which differs from both, so a kept staging mode would fail the check.
    for (const mode_t mask : {mode_t{022}, mode_t{027}}) {
        // The old umask is put back right after the install and before stat, so only
        // installReceivedFile runs under the test mask.
        const mode_t old = ::umask(mask);
        hvtest::writeFile(staging, "data");
        ::chmod(staging.c_str(), 0600);
        HVError error;
        EXPECT_TRUE(HVPackageSync::installReceivedFile(staging, target, &error)) << error.description;
        ::umask(old);
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
        EXPECT_EQ(hvtest::readFile(target), "data");
        // The staging file must be gone after a successful install.
        EXPECT_FALSE(fs::exists(staging));
    }
    // The folder holds a child, so replacing the folder would show up as "kept" going missing.
    fs::create_directories(dir.path() + "/folder/kept");
    hvtest::writeFile(staging, "data");
    HVError error;
    // Here the target is a directory. The install must fail and leave the directory and its
    // contents as they were.
    EXPECT_FALSE(HVPackageSync::installReceivedFile(staging, dir.path() + "/folder", &error));
    EXPECT_TRUE(fs::is_directory(dir.path() + "/folder/kept"));
    EXPECT_NE(error.description.find("A folder is in the way"), std::string::npos) << error.description;
}

}  // namespace

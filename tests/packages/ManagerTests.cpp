/*
 * Exercises the package manager's static path helpers and its cached package lists against a
 * temporary home. The path and URL helpers depend only on a name, an optional base and the
 * root-directory setting, which is read from user defaults on each call. The two lists are built
 * by refreshLocalSharingPackages or by their generate methods. They are then returned unchanged
 * until the next build, so each test writes package files first and refreshes before reading.
 * sharedManager returns the same instance on every call.
 */
#include "PackageTestSupport.h"
#include "TestSupport.h"
#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/UserDefaults.h"
#include "packages/HVPackageConstants.h"
#include "packages/HVSharingPackageFile.h"
#include "packages/HVSharingPackageManager.h"

#include <filesystem>

using namespace hv;
using hvtest::writeFile;
namespace fs = std::filesystem;
using M = HVSharingPackageManager;

// Each test runs in its own temporary home, and at() resolves a path inside it.
class PackageManagerTest : public hvtest::TempHome {};

TEST_F(PackageManagerTest, PackagePathsAndURLs) {
    const std::string packages = at("Halvena/Packages/");
    struct Case {
        std::string name;
        std::string path;
    };
    // The extension is appended only when the name does not already end in it. A name ending in
    // the bare word without the dot is also left alone, and a leading dot is kept.
    const Case cases[] = {
        {"Bible", packages + "Bible.sharingpackage"},
        {"Bible.sharingpackage", packages + "Bible.sharingpackage"},
        {"Mysharingpackage", packages + "Mysharingpackage"},
        {".Bible", packages + ".Bible.sharingpackage"},
        {"Two Words", packages + "Two Words.sharingpackage"},
    };
    // Streaming the name labels whichever case fails.
    for (const auto& c : cases) EXPECT_EQ(M::fileNameForSyncPackage(c.name), c.path) << c.name;

    // The drive form always appends.
    EXPECT_EQ(M::fileNameForSyncPackage("Bible", "/media/usb"), "/media/usb/Packages/Bible.sharingpackage");
    // With a drive root, a trailing slash on the root is absorbed, and the name gets the extension
    // even when it already has one.
    EXPECT_EQ(M::fileNameForSyncPackage("Bible.sharingpackage", "/media/usb/"),
              "/media/usb/Packages/Bible.sharingpackage.sharingpackage");

    // A changed root setting is seen at once.
    UserDefaults::standard().setString(kRootDirKey, "~/Elsewhere");
    // The tilde in the new root setting expands to the temporary home.
    EXPECT_EQ(M::fileNameForSyncPackage("B"), at("Elsewhere/Packages/B.sharingpackage"));

    struct UrlCase {
        std::string name;
        std::string base;
        std::string url;
    };
    // The base may end with or without a slash. The name is percent-encoded as UTF-8: space,
    // slash, ?, # and % are escaped, as are brackets and each non-ASCII byte (Ü becomes %C3%9C).
    // Apostrophe, parentheses and + pass through unchanged.
    const UrlCase urls[] = {
        {"Bible", "http://host:9129", "http://host:9129/Packages/Bible.sharingpackage"},
        {"Bible", "http://host:9129/", "http://host:9129/Packages/Bible.sharingpackage"},
        {"Two Words", "http://h", "http://h/Packages/Two%20Words.sharingpackage"},
        {"a/b?c#d%e", "http://h", "http://h/Packages/a%2Fb%3Fc%23d%25e.sharingpackage"},
        {"Ünï", "http://h", "http://h/Packages/%C3%9Cn%C3%AF.sharingpackage"},
        {"it's (1)+[2]", "http://h", "http://h/Packages/it's%20(1)+%5B2%5D.sharingpackage"},
    };
    for (const auto& u : urls) EXPECT_EQ(M::URLForSyncPackage(u.name, u.base), u.url) << u.name;
}

TEST_F(PackageManagerTest, UntrustedPackageNames) {
    // An acceptable name gets the same path as the unchecked helper.
    EXPECT_EQ(M::safeFileNameForSyncPackage("Bible"), M::fileNameForSyncPackage("Bible"));
    // Parent references, either kind of slash, a bare .. and the empty name are each refused, with
    // an error whose text begins "Refusing unsafe".
    for (const std::string name : {"../Bible", "a/b", "", "..", "x\\y"}) {
        HVError error;
        EXPECT_FALSE(M::safeFileNameForSyncPackage(name, &error)) << name;
        EXPECT_TRUE(error.description.starts_with("Refusing unsafe")) << error.description;
    }
}

TEST_F(PackageManagerTest, ListsSkipHiddenAndOtherFiles) {
    HVAppSettings::checkDiskStructure();
    const std::string packages = HVAppSettings::packagesDirectory();
    const auto package = [&](const std::string& file, Plist::ArrayItems files = {}) {
        ASSERT_TRUE(HVSharingPackageFile::write(packages + "/" + file,
                                                HVSharingPackageFile::makePackage(file, "All", false, "", files)));
    };
    // B's package names this database file and marks it as the iOS database, so B shows the
    // with-database image once the file exists.
    writeFile(at("Halvena/Databases/B.halvena"), "db");
    package("B.sharingpackage", {Plist::dict({{kFileNameKey, "Databases/B.halvena"}, {kFileiOSDatabaseKey, true}})});
    package("A.sharingpackage");
    package(".A.sharingpackage");
    package(".hidden.sharingpackage");
    // A file without the extension, the index file and a plain folder are all skipped.
    writeFile(packages + "/notes.txt", "x");
    writeFile(packages + "/PackageSharing.index", "x");
    fs::create_directories(packages + "/folder");
    // A dangling link with the extension: the name list takes it, but the detailed list cannot
    // read it.
    fs::create_symlink(packages + "/nowhere", packages + "/Dangling.sharingpackage");
    // A fixed modification time lets A's detailed entry be compared as a whole.
    pkgtest::setModified(packages + "/A.sharingpackage", 1300000000);

    // Log output is captured from here on, so the unreadable package's error line can be checked.
    hvtest::LogCapture log;
    auto& manager = M::sharedManager();
    manager.refreshLocalSharingPackages();
    // Names come back sorted and without the extension.
    EXPECT_EQ(manager.listOfSyncPackages(), (std::vector<std::string>{"A", "B", "Dangling"}));

    const auto detailed = manager.listOfAdvancedSyncPackages();
    ASSERT_EQ(detailed.size(), 2u);
    // A has no database entry, so it shows the without-database image; its date is the
    // modification time set above.
    EXPECT_EQ(detailed[0], Plist::dict({{kPackageListTitleKey, "A"},
                                        {kPackageListPathKey, packages + "/A.sharingpackage"},
                                        {kPackageListLastModifiedKey, Plist(pkgtest::dateAt(1300000000))},
                                        {kPackageListStatusImageKey, kStatusImageWithoutDatabase}}));
    EXPECT_EQ(detailed[1].get(kPackageListTitleKey)->stringValue(), "B");
    EXPECT_EQ(detailed[1].get(kPackageListStatusImageKey)->stringValue(), kStatusImageWithDatabase);
    // The dangling link is left out of the detailed list and logged with its path instead.
    EXPECT_TRUE(log.contains("generateListOfAdvancedSyncPackages: error: " + packages + "/Dangling.sharingpackage"));

    // Lists are snapshots until the next refresh; an unreadable folder lists nothing.
    fs::remove_all(packages);
    // The folder is gone, but the cached lists still hold the last refresh until they are
    // regenerated.
    EXPECT_EQ(manager.listOfSyncPackages().size(), 3u);
    manager.generateListOfSyncPackages();
    EXPECT_TRUE(manager.listOfSyncPackages().empty());
    EXPECT_EQ(manager.listOfAdvancedSyncPackages().size(), 2u);
    manager.generateListOfAdvancedSyncPackages();
    EXPECT_TRUE(manager.listOfAdvancedSyncPackages().empty());
    // The same instance is returned before and after the lists were rebuilt.
    EXPECT_EQ(&M::sharedManager(), &manager);
}

TEST_F(PackageManagerTest, TheStatusFollowsEachChangeOfAPackageAndItsDatabase) {
    HVAppSettings::checkDiskStructure();
    const std::string path = HVAppSettings::packagesDirectory() + "/Status.sharingpackage";
    const std::string database = at("Halvena/Databases/Status.halvena");
    const Plist databaseEntry = Plist::dict({{kFileNameKey, "Databases/Status.halvena"}, {kFileiOSDatabaseKey, true}});
    // Refreshes the shared manager on each call and returns the status image for Status, or a
    // marker when it is not listed.
    const auto status = [&] {
        auto& manager = M::sharedManager();
        manager.refreshLocalSharingPackages();
        for (const Plist& entry : manager.listOfAdvancedSyncPackages()) {
            if (entry.get(kPackageListTitleKey)->stringValue() == "Status") {
                return entry.get(kPackageListStatusImageKey)->stringValue();
            }
        }
        return std::string("<not listed>");
    };
    writeFile(database, "db");
    ASSERT_TRUE(HVSharingPackageFile::write(path, HVSharingPackageFile::makePackage("Status", "All", false, "", {})));
    // The database file exists, but the package has no database entry, so the package shows as
    // without a database.
    EXPECT_EQ(status(), kStatusImageWithoutDatabase);
    ASSERT_TRUE(HVSharingPackageFile::write(
        path, HVSharingPackageFile::makePackage("Status", "All", false, "", {databaseEntry})));
    EXPECT_EQ(status(), kStatusImageWithDatabase);
    // With the entry present but the file removed, the image goes back: the status is worked out
    // from the disk on each refresh.
    fs::remove(database);
    EXPECT_EQ(status(), kStatusImageWithoutDatabase);
    writeFile(database, "db");
    EXPECT_EQ(status(), kStatusImageWithDatabase);
    // A package that can no longer be parsed is still listed, but as without a database.
    writeFile(path, "damaged");
    EXPECT_EQ(status(), kStatusImageWithoutDatabase);
}

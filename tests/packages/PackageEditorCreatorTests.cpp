/*
 * Covers the package creator's static helpers: offering media folders that have no package yet,
 * writing a placeholder package and deleting a package. Every test runs in a temporary home whose
 * packages folder is made in SetUp, because the creator compares media folders against what that
 * folder holds. Times come from the shared clock, which the placeholder test swaps for a
 * ManualClock only around the write.
 */
#include "PackageTestSupport.h"
#include "TestSupport.h"
#include "core/Clock.h"
#include "core/HVConstants.h"
#include "core/NotificationCenter.h"
#include "packages/HVPackageConstants.h"
#include "packages/HVSharingPackageCreator.h"
#include "packages/HVSharingPackageFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>

using namespace hv;
using hvtest::writeFile;
namespace fs = std::filesystem;
using Creator = HVSharingPackageCreator;

namespace {

// Creates the packages folder so the creator can write there and compare against it; media()
// builds a path under the media root.
class PackageCreatorTest : public hvtest::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        fs::create_directories(at("Halvena/Packages"));
    }
    std::string media(const std::string& rel) const { return at("Halvena/Media/" + rel); }
};

TEST_F(PackageCreatorTest, OffersFoldersThatAreNotPackagesYet) {
    writeFile(media("Two/a.m4v"), "a");
    writeFile(media("Two/b.m4v"), "b");
    writeFile(media("One/a.m4v"), "a");
    fs::create_directories(media("Zero"));
    writeFile(media("Nested/sub/a.m4v"), "a");  // a folder and a file: two entries
    // Hidden folders, the demo folder, a folder that already has a package and loose files at the
    // media root are not offered.
    writeFile(media(".hidden/a.m4v"), "a");
    writeFile(media("Halvena Demo/demo.m4v"), "a");
    writeFile(media("Packaged/a.m4v"), "a");
    writeFile(media("loose.m4v"), "a");
    writeFile(at("Halvena/Packages/Packaged.sharingpackage"), "<plist/>");

    // The result is an optional list of plist rows, read through the package file helper.
    const auto rows = Creator::buildCurrentMediaFolders();
    ASSERT_TRUE(rows);
    std::map<std::string, std::string> offered;
    for (const Plist& row : *rows) {
        EXPECT_EQ(HVSharingPackageFile::stringValue(row, "statusImage"), "playlistFolder");
        offered[*HVSharingPackageFile::stringValue(row, "name")] = *HVSharingPackageFile::stringValue(row, "details");
    }
    // Counts take every entry below the folder, folders included, and zero keeps the singular
    // word.
    const std::map<std::string, std::string> expected = {
        {"Nested", "2 files"}, {"One", "1 file"}, {"Two", "2 files"}, {"Zero", "0 file"}};
    EXPECT_EQ(offered, expected);
}

TEST_F(PackageCreatorTest, UnreadableMediaRootOffersNothing) {
    fs::remove_all(at("Halvena/Media"));
    hvtest::LogCapture log;
    HVError error;
    // With no media root the call fails, fills in the error and logs the read failure.
    EXPECT_FALSE(Creator::buildCurrentMediaFolders(&error));
    EXPECT_FALSE(error.description.empty());
    EXPECT_TRUE(log.contains("buildCurrentMediaFolders: reading dir error: "));
}

TEST_F(PackageCreatorTest, PlaceholderPackageAndDelete) {
    ManualClock clock;
    const auto now = pkgtest::dateAt(1'700'000'000);
    // The placeholder's timestamp comes from the shared clock, so fixing the wall time makes
    // lastModified predictable; the shared clock is cleared right after the write.
    clock.setWallTime(now);
    Clock::setShared(&clock);
    const std::string path = at("Halvena/Packages/Talks.sharingpackage");
    const auto placeholder = Creator::writePlaceholderPackage("Talks");
    Clock::setShared(nullptr);
    ASSERT_TRUE(placeholder);
    const auto onDisk = Plist::readFile(path);
    ASSERT_TRUE(onDisk);
    // The returned plist is the same one that was written to disk.
    EXPECT_EQ(*onDisk, *placeholder);
    using F = HVSharingPackageFile;
    EXPECT_EQ(F::stringValue(*onDisk, "title"), "Talks");
    EXPECT_EQ(F::stringValue(*onDisk, "path"), path);
    EXPECT_EQ(F::dateValue(*onDisk, "lastModified"), now);
    // The target folder defaults to the package name, and the iOS database flag starts on.
    EXPECT_EQ(F::stringValue(*onDisk, "targetRootSmartDir"), "Talks");
    EXPECT_TRUE(F::flagValue(*onDisk, "shouldAddiOSDatabaseToPackage"));

    // Names with parent references or slashes, and the empty name, are rejected.
    for (const char* bad : {"../Talks", "a/b", "", ".."}) {
        HVError error;
        EXPECT_FALSE(Creator::writePlaceholderPackage(bad, &error)) << bad;
    }

    // Deleting keeps the package's database and tells the observers.
    writeFile(at("Halvena/Databases/Talks.halvena"), "db");
    std::vector<std::string> posted;
    ScopedObserver observer(kNewSharingPackageNotification,
                            [&](const Notification& n) { posted.push_back(std::any_cast<std::string>(n.object)); });
    // Deleting posts the new-package notification with the deleted path as its object, and
    // afterwards no package is listed.
    Creator::deleteSharingPackage(path);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(fs::exists(at("Halvena/Databases/Talks.halvena")));
    EXPECT_EQ(posted, std::vector<std::string>{path});
    EXPECT_TRUE(Creator::getCurrentSharingPackages().empty());
}

}  // namespace

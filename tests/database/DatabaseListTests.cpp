/*
 * Drives HVDatabaseListEngine the way the databases page does and checks what it reports back
 * through a recording listener and host. Each test runs in a temporary home with the disk
 * structure in place and a RunLoop installed on the test thread. Work the engine posts runs only
 * when the test drains or runs that loop, so the drain calls mark where queued updates land.
 * Helpers read the pop-up titles from the engine and the saved load list straight from
 * HVDatabaseStores, which lets tests compare what the page shows with what is stored.
 */
#include "TestSupport.h"
#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/NotificationCenter.h"
#include "core/RunLoop.h"
#include "database/HVDatabaseListEngine.h"
#include "database/HViOSDatabaseGeneratorUtil.h"
#include "packages/HVSharingPackageFile.h"
#include "packages/HVSharingPackageManager.h"
#include "store/HVDatabaseStores.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace hv;
namespace fs = std::filesystem;

namespace {

// Counts or records every callback, so tests can check the button titles, statuses and list
// changes the engine sent, in order.
struct RecordingListener : HVDatabaseListListener {
    int listChanges = 0, packageChanges = 0;
    std::vector<std::string> titles, statuses;
    double value = 0, max = 0;
    void databasesToLoadChanged() override { ++listChanges; }
    void syncPackagesChanged() override { ++packageChanges; }
    void startOrStopTitleChanged(const std::string& title) override { titles.push_back(title); }
    void statusChanged(const std::string& text) override { statuses.push_back(text); }
    void progressChanged(double v, double m) override {
        value = v;
        max = m;
    }
};

// Counts unloads and reloads; it hands out no coordinator.
struct RecordingHost : HVDatabaseHost {
    int unloads = 0, reloads = 0;
    void unloadAllDatabases() override { ++unloads; }
    void reloadSourceListFromCoreData() override { ++reloads; }
    std::shared_ptr<PersistentStoreCoordinator> applicationCoordinator() override { return nullptr; }
};

class DatabaseListTest : public hvtest::TempHome {
protected:
    // The folders come first, then a RunLoop on this thread that the tests drain to deliver posted
    // work.
    void SetUp() override {
        TempHome::SetUp();
        HVAppSettings::checkDiskStructure();
        loop = RunLoop::installOnThisThread();
    }
    // Reverses SetUp: the engine is destroyed before the loop is drained, and the main queue is
    // uninstalled before the temporary home goes away.
    void TearDown() override {
        engine.reset();
        loop->drain();
        MainQueue::uninstall();
        TempHome::TearDown();
    }
    // Writes a sync package whose files array holds one dictionary per name under the key
    // fileName. ASSERT_TRUE in a helper that returns void only leaves the helper; the calling test
    // goes on with a failure recorded.
    void writePackage(const std::string& name, const std::vector<std::string>& files) {
        Plist::ArrayItems entries;
        for (const auto& f : files) {
            Plist e = Plist::dict();
            e.set("fileName", f);
            entries.push_back(e);
        }
        Plist package = Plist::dict();
        package.set("files", Plist(entries));
        ASSERT_TRUE(HVSharingPackageFile::write(HVSharingPackageManager::fileNameForSyncPackage(name), package));
    }
    // Titles as the engine lists them for the pop-up, placeholder included.
    std::vector<std::string> packageTitles() const {
        std::vector<std::string> titles;
        for (const auto& p : engine->syncPackages()) titles.push_back(p.get("title")->stringValue());
        return titles;
    }
    // Names from the stored load list, not from the engine's copy, so edits pending on the page do
    // not show here.
    std::vector<std::string> listedNames() const {
        std::vector<std::string> names;
        for (const auto& e : HVDatabaseStores::databasesToLoad()) names.push_back(e.get("databaseName")->stringValue());
        return names;
    }
    std::shared_ptr<RunLoop> loop;
    RecordingListener listener;
    RecordingHost host;
    std::unique_ptr<HVDatabaseListEngine> engine;
};

}  // namespace

// ffmpeg builds a one-second test video so there is a real movie to index; std::system returns 0
// only if the command succeeded.
TEST_F(DatabaseListTest, GeneratesFromThePopUpAndListsTheDatabase) {
    const std::string media = HVAppSettings::mediaRootDirectory();
    fs::create_directories(media + "/Books");
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=32x24:rate=10:duration=1 "
                           "-c:v libx264 -preset ultrafast '" +
                           media + "/Books/a.m4v'")
                              .c_str()),
              0);
    writePackage("Books", {"Books/a.m4v"});
    engine = std::make_unique<HVDatabaseListEngine>(listener, &host);
    engine->awakeFromNib();
    // "Select One" is the pop-up's placeholder, ahead of the packages found.
    EXPECT_EQ(packageTitles(), (std::vector<std::string>{"Select One", "Books"}));
    ASSERT_EQ(engine->databasesToLoad().size(), 1u);  // the default entry

    // "Select One" does nothing.
    engine->generateiOSDatabase("Select One");
    EXPECT_TRUE(listener.titles.empty());
    EXPECT_FALSE(engine->isRunning());

    // Generation runs in the background. The button title flips to Stop at once, and runUntil
    // turns the loop for up to 60 seconds until the engine reports it has stopped. By then the
    // title is back to Start and the stores have been unloaded once.
    engine->generateiOSDatabase("Books");
    EXPECT_EQ(listener.titles, std::vector<std::string>{"Stop"});
    ASSERT_TRUE(loop->runUntil([&] { return !engine->isRunning(); }, std::chrono::seconds(60)));
    EXPECT_EQ(listener.titles, (std::vector<std::string>{"Stop", "Start"}));
    EXPECT_EQ(listener.statuses.back(), "Complete.");
    EXPECT_EQ(host.unloads, 1);
    EXPECT_EQ(listedNames(), (std::vector<std::string>{"Playlists.halvena", "Books.halvena"}));
    ASSERT_EQ(engine->databasesToLoad().size(), 2u);
    EXPECT_TRUE(fs::exists(HVAppSettings::databasesDirectory() + "/Books.halvena"));
}

// Checks the notification paths, and that switch changes stay in the engine until saveChanges
// writes them and unloads the stores once.
TEST_F(DatabaseListTest, DeleteSaveAndNotifications) {
    engine = std::make_unique<HVDatabaseListEngine>(listener, &host);
    engine->awakeFromNib();
    // A database arriving from elsewhere is listed once.
    NotificationCenter::defaultCenter().post(kNewDatabaseNotification,
                                             HVAppSettings::databasesDirectory() + "/Arrived.halvena");
    // The notification is handled only when the loop is drained.
    loop->drain();
    EXPECT_EQ(listedNames(), (std::vector<std::string>{"Playlists.halvena", "Arrived.halvena"}));
    EXPECT_EQ(host.reloads, 1);

    // A package made elsewhere shows in the pop-up without reopening the page.
    writePackage("Talks", {});
    NotificationCenter::defaultCenter().post(kNewSharingPackageNotification,
                                             HVSharingPackageManager::fileNameForSyncPackage("Talks"));
    loop->drain();
    EXPECT_EQ(packageTitles(), (std::vector<std::string>{"Select One", "Talks"}));

    // Switches are kept until saved; saving closes and reopens the stores.
    engine->setShouldLoad(0, false);
    EXPECT_TRUE(HVDatabaseStores::databasesToLoad()[0].get("shouldLoad")->boolValue());
    engine->saveChanges();
    EXPECT_FALSE(HVDatabaseStores::databasesToLoad()[0].get("shouldLoad")->boolValue());
    EXPECT_EQ(host.unloads, 1);

    // Deleting an entry whose file is already gone still takes it off the list.
    hvtest::writeFile(HVAppSettings::databasesDirectory() + "/Playlists.halvena", "store");
    // Row 1 is Arrived, whose file was never written. Row 0 is Playlists, whose file is created
    // just above so that its removal can be seen.
    engine->deleteClickedRow(1);
    EXPECT_EQ(listedNames(), std::vector<std::string>{"Playlists.halvena"});
    engine->deleteClickedRow(0);
    EXPECT_FALSE(fs::exists(HVAppSettings::databasesDirectory() + "/Playlists.halvena"));
    // An emptied list reads back as the default entry again.
    EXPECT_EQ(listedNames(), std::vector<std::string>{"Playlists.halvena"});
}

// Checks that the engine merges entries added outside it instead of overwriting them when it saves
// or deletes.
TEST_F(DatabaseListTest, ListFollowsWritesFromElsewhereAndKeepsWhatItDidNotShow) {
    engine = std::make_unique<HVDatabaseListEngine>(listener, &host);
    engine->awakeFromNib();
    // Reads the engine's in-memory rows, so each check compares the page's view with the stored
    // list from listedNames().
    const auto shown = [&] {
        std::vector<std::pair<std::string, bool>> rows;
        for (const auto& e : engine->databasesToLoad()) {
            rows.emplace_back(e.get("databaseName")->stringValue(), e.get("shouldLoad")->boolValue());
        }
        return rows;
    };
    using Rows = std::vector<std::pair<std::string, bool>>;
    // The row 0 switch is changed on the page only; it must survive the merges below until it is
    // saved.
    engine->setShouldLoad(0, false);  // not saved yet

    // The package editor's database step lists its database without any notification of its own.
    HViOSDatabaseGeneratorUtil::addNewDatabase("Books.halvena");
    loop->drain();
    EXPECT_EQ(shown(), (Rows{{"Playlists.halvena", false}, {"Books.halvena", true}}));

    // Written from another thread and not shown yet: saving keeps it, with the page's switch applied.
    std::thread([] { HViOSDatabaseGeneratorUtil::addNewDatabase("Talks.halvena"); }).join();
    // No drain has happened since the other thread wrote, so the page has not shown Talks. Saving
    // still keeps Talks and writes row 0 as switched off.
    engine->saveChanges();
    std::vector<std::string> names = listedNames();
    EXPECT_EQ(names, (std::vector<std::string>{"Playlists.halvena", "Books.halvena", "Talks.halvena"}));
    EXPECT_FALSE(HVDatabaseStores::databasesToLoad()[0].get("shouldLoad")->boolValue());

    // Deleting takes out that one entry only, even when the page had not caught up.
    std::thread([] { HViOSDatabaseGeneratorUtil::addNewDatabase("Arrived.halvena"); }).join();
    // Row 1 is Books on the page. The stored list, which already holds Arrived, loses Books and
    // nothing else.
    engine->deleteClickedRow(1);
    EXPECT_EQ(listedNames(), (std::vector<std::string>{"Playlists.halvena", "Talks.halvena", "Arrived.halvena"}));
    // Draining lets the page catch up with both additions; the saved switch on row 0 is still off.
    loop->drain();
    EXPECT_EQ(shown(), (Rows{{"Playlists.halvena", false}, {"Talks.halvena", true}, {"Arrived.halvena", true}}));
}

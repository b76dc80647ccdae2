// The application's store list and stores: the load list and its default entry,
// the opening rules, unloading and reopening, the missing model, saving.
#include "StoreTestSupport.h"
#include "TestSupport.h"
#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/HVLog.h"
#include "store/HVDatabaseStores.h"

#include <filesystem>

using namespace hv;
namespace fs = std::filesystem;
using Stores = HVDatabaseStores;

namespace {

// Builds one row of the load list: a database file name and whether it should be opened.
Plist entry(const std::string& name, bool shouldLoad) {
    return Plist::dict({{Stores::kDatabaseNameKey, name}, {Stores::kShouldLoadKey, shouldLoad}});
}

// Module titles sorted by ascending sortIndex, so a test sees which stores were opened and in what
// order.
std::vector<std::string> moduleTitles(ManagedObjectContext& context) {
    FetchRequest request{"HVMediaModule"};
    request.sortDescriptors = {{"sortIndex", true}};
    const auto modules = context.executeFetchRequest(request);
    std::vector<std::string> out;
    for (const auto& m : *modules) out.push_back(*HVMediaModule::cast(m).title());
    return out;
}

class DatabaseStoresTest : public hvtest::TempHome {
protected:
    std::string databases;
    // Each test gets its own databases folder. Logging to stderr is off while it runs and back on
    // afterwards, so LogCapture sees the log without noise in the test output.
    void SetUp() override {
        TempHome::SetUp();
        databases = HVAppSettings::databasesDirectory();
        fs::create_directories(databases);
        setLogToStderr(false);
    }
    void TearDown() override {
        setLogToStderr(true);
        TempHome::TearDown();
    }
    std::string db(const std::string& name) const { return databases + "/" + name; }
};

}  // namespace

TEST_F(DatabaseStoresTest, LoadListFallsBackToTheDefaultEntry) {
    const Plist defaultList = Plist::array({entry("Playlists.halvena", true)});
    struct Case {
        std::string name;
        std::optional<std::string> content;  // none: no file
    };
    const Case cases[] = {
        {"missing", std::nullopt},
        {"empty array", Plist::array().toXML()},
        {"not a plist", "garbage \x01\x02"},
        {"a dictionary", Plist::dict({{"databaseName", "X.halvena"}}).toXML()},
    };
    // In each case (no file, an empty array, unparsable bytes or a dictionary), the default list
    // with Playlists.halvena is returned, a "databasesToLoad:" line is logged and that default is
    // written back to the file.
    for (const auto& c : cases) {
        fs::remove(Stores::databasesToLoadPath());
        if (c.content) hvtest::writeFile(Stores::databasesToLoadPath(), *c.content);
        hvtest::LogCapture log;
        EXPECT_EQ(Plist::array(Stores::databasesToLoad()), defaultList) << c.name;
        EXPECT_TRUE(log.contains("databasesToLoad:"));
        EXPECT_EQ(Plist::readFile(Stores::databasesToLoadPath()), defaultList) << c.name;
    }
    // A list with entries is returned as it is, in order, and not rewritten.
    const Plist list = Plist::array({entry("B.halvena", false), entry("A.halvena", true)});
    ASSERT_TRUE(Stores::writeDatabasesToLoad(*list.arrayItems()));
    const std::string before = hvtest::readFile(Stores::databasesToLoadPath());
    // A list that has entries comes back unchanged and in order, and the file keeps the same bytes
    // because nothing rewrites it.
    EXPECT_EQ(Plist::array(Stores::databasesToLoad()), list);
    EXPECT_EQ(hvtest::readFile(Stores::databasesToLoadPath()), before);
    EXPECT_EQ(Stores::databasesToLoadPath(), db(".DatabasesToLoad.plist"));
}

TEST_F(DatabaseStoresTest, OpensWhatTheListSaysAndSkipsTheRest) {
    storetest::writeModuleStore(db("Bible.halvena"), "Bible", {{"Bible/a.m4v", "Genesis"}});
    storetest::writeModuleStore(db("Books.halvena"), "Books", {{"Books/b.m4v", "Books"}, {"Books/c.m4v", "Books"}});
    storetest::writeModuleStore(db("Hidden.halvena"), "Hidden", {});
    hvtest::writeFile(db("Broken.halvena"), "this is not a database");
    storetest::writeModuleStore(databases + "/../Outside.halvena", "Outside", {});
    // Of these seven entries only Books and Bible open. Hidden is turned off, Missing has no file,
    // Broken is not a database, ../Outside leaves the folder, and the plain string is not an
    // entry.
    ASSERT_TRUE(Stores::writeDatabasesToLoad({entry("Books.halvena", true), entry("Hidden.halvena", false),
                                              entry("Missing.halvena", true), entry("Broken.halvena", true),
                                              entry("../Outside.halvena", true), Plist("not an entry"),
                                              entry("Bible.halvena", true)}));
    hvtest::LogCapture log;
    Stores stores;
    auto context = stores.managedObjectContext();
    ASSERT_TRUE(context);
    // One module per open store, each with its own media; equal sort indexes (both
    // "B") keep the list's order.
    EXPECT_EQ(moduleTitles(*context), (std::vector<std::string>{"Books", "Bible"}));
    EXPECT_EQ(context->fetchObjectsForEntityName("HVMedia").size(), 3u);
    EXPECT_EQ(stores.persistentStoreCoordinator()->persistentStores().size(), 2u);

    EXPECT_TRUE(log.contains("persistentStoreCoordinator: Opening file: " + db("Books.halvena")));
    EXPECT_TRUE(log.contains("persistentStoreCoordinator: Opening file: " + db("Bible.halvena")));
    EXPECT_TRUE(log.contains("persistentStoreCoordinator: Couldn't open file: " + db("Broken.halvena") + " Error: "));
    EXPECT_TRUE(log.contains("persistentStoreCoordinator: Skipping unsafe file name: ../Outside.halvena"));
    // Turned-off and missing files are skipped without a log line; only files it tried to open, or
    // refused by name, are logged.
    EXPECT_FALSE(log.contains("Hidden.halvena"));
    EXPECT_FALSE(log.contains("Missing.halvena"));
    // The context is created once, and the second call at the end returns the same one.
    EXPECT_EQ(log.count("managedObjectContext: Creating new MOC"), 1u);
    // The list keeps every entry.
    EXPECT_EQ(Stores::databasesToLoad().size(), 7u);
    EXPECT_EQ(stores.managedObjectContext(), context);
}

TEST_F(DatabaseStoresTest, UnloadThenReopenWhatTheListSaysThen) {
    storetest::writeModuleStore(db("Bible.halvena"), "Bible", {{"Bible/a.m4v", "Genesis"}});
    storetest::writeModuleStore(db("Watchtower.halvena"), "Watchtower", {});
    ASSERT_TRUE(Stores::writeDatabasesToLoad({entry("Bible.halvena", true), entry("Watchtower.halvena", false)}));
    hvtest::LogCapture log;
    Stores stores;
    auto context = stores.managedObjectContext();
    ASSERT_TRUE(context);
    const auto module = context->fetchObjectsForEntityName("HVMediaModule").at(0);
    EXPECT_TRUE(stores.isLoaded());

    // The list changes on disk: nothing happens until the stores are unloaded.
    ASSERT_TRUE(Stores::writeDatabasesToLoad({entry("Bible.halvena", false), entry("Watchtower.halvena", true)}));
    // Rewriting the load list has no effect on open stores; the context still shows only Bible.
    EXPECT_EQ(moduleTitles(*stores.managedObjectContext()), std::vector<std::string>{"Bible"});

    stores.unloadAllDatabases();
    EXPECT_TRUE(log.contains("unloadAllDatabases: Is Main Thread? No"));
    EXPECT_FALSE(stores.isLoaded());
    // Unloading invalidates the objects fetched from the old stores and leaves the old context
    // with no store at all.
    EXPECT_FALSE(module.isValid());
    // Whoever still holds the old context sees no store: the files are closed and
    // may be deleted and rebuilt.
    EXPECT_TRUE(context->fetchObjectsForEntityName("HVMediaModule").empty());
    fs::remove(db("Bible.halvena"));
    storetest::writeModuleStore(db("Bible.halvena"), "Bible again", {});

    // The next call builds a new context from the list as it is now, so Watchtower opens and the
    // rebuilt Bible file does not.
    auto reopened = stores.managedObjectContext();
    ASSERT_TRUE(reopened);
    EXPECT_NE(reopened, context);
    EXPECT_EQ(log.count("managedObjectContext: Creating new MOC"), 2u);
    EXPECT_EQ(moduleTitles(*reopened), std::vector<std::string>{"Watchtower"});
}

TEST_F(DatabaseStoresTest, WithoutAModelThereAreNoStores) {
    std::vector<std::pair<HVError, std::string>> presented;
    int loads = 0;
    // The model loader returns no model, so neither a coordinator nor a context can be built;
    // loads counts how often it is asked.
    Stores stores([&] {
        ++loads;
        return std::shared_ptr<const ManagedObjectModel>();
    });
    stores.setErrorPresenter([&](const HVError& e, const std::string& reason) { presented.emplace_back(e, reason); });
    hvtest::LogCapture log;
    EXPECT_FALSE(stores.persistentStoreCoordinator());
    EXPECT_TRUE(log.contains("persistentStoreCoordinator: No model to generate a store"));
    EXPECT_FALSE(stores.managedObjectContext());
    // Both the coordinator and the context were asked for, yet the error is presented once and the
    // loader ran once.
    ASSERT_EQ(presented.size(), 1u);
    EXPECT_EQ(presented[0].first.domain, "YOUR_ERROR_DOMAIN");
    EXPECT_EQ(presented[0].first.code, 9999);
    EXPECT_EQ(presented[0].first.localizedDescription(), "Failed to initialize the store");
    EXPECT_EQ(presented[0].second, "There was an error building up the data file.");
    EXPECT_FALSE(log.contains("Creating new MOC"));
    EXPECT_EQ(loads, 1);  // the model is looked for once
}

TEST_F(DatabaseStoresTest, SaveActionWritesAndReportsFailures) {
    storetest::writeModuleStore(db("Bible.halvena"), "Bible", {});
    ASSERT_TRUE(Stores::writeDatabasesToLoad({entry("Bible.halvena", true)}));
    std::vector<HVError> presented;
    Stores stores;
    stores.setErrorPresenter([&](const HVError& e, const std::string&) { presented.push_back(e); });
    auto context = stores.managedObjectContext();
    ASSERT_TRUE(context);
    auto module = HVMediaModule::cast(context->fetchObjectsForEntityName("HVMediaModule").at(0));
    module.setUseTwoLevelsOnly(true);
    // An editor that refuses to commit is logged, but the save still goes ahead and writes the
    // change without presenting an error.
    context->addEditor([] { return false; });
    {
        hvtest::LogCapture log;
        stores.saveAction();
        EXPECT_TRUE(log.contains("HalvenaAppDelegate: saveAction:"));
        EXPECT_TRUE(log.contains("HalvenaAppDelegate: saveAction: unable to commit editing before saving"));
        EXPECT_FALSE(log.contains("saveAction: error"));
    }
    EXPECT_FALSE(context->hasChanges());
    // The flag set on the module reaches the file: its column reads 1 directly from SQLite.
    EXPECT_EQ(storetest::sqlite(db("Bible.halvena"), "SELECT ZUSETWOLEVELSONLY FROM ZHVMEDIAROOT"), "1\n");
    EXPECT_TRUE(presented.empty());

    // A change that cannot be written: its store was taken away.
    module.setTitle("Changed");
    auto coordinator = stores.persistentStoreCoordinator();
    // With its only store removed, the changed title has nowhere to go, so the save fails. The
    // error is logged and presented in kObjectStoreErrorDomain.
    ASSERT_TRUE(coordinator->removePersistentStore(coordinator->persistentStores().at(0)));
    hvtest::LogCapture log;
    stores.saveAction();
    EXPECT_TRUE(log.contains("HalvenaAppDelegate: saveAction: error: "));
    ASSERT_EQ(presented.size(), 1u);
    EXPECT_EQ(presented[0].domain, kObjectStoreErrorDomain);
}

TEST_F(DatabaseStoresTest, OlderStoresInTheListAreMigrated) {
    storetest::writeModuleStore(db("Old.halvena"), "Old", {{"Old/a.m4v", "Old"}});
    // Dropping the keywords column makes the file look like an older store.
    storetest::sqlite(db("Old.halvena"), "ALTER TABLE ZHVMEDIA DROP COLUMN ZKEYWORDS");
    ASSERT_TRUE(Stores::writeDatabasesToLoad({entry("Old.halvena", true)}));
    Stores stores;
    auto context = stores.managedObjectContext();
    ASSERT_TRUE(context);
    EXPECT_EQ(moduleTitles(*context), std::vector<std::string>{"Old"});
    // Opening the older store brings the column back while its module stays readable.
    EXPECT_EQ(storetest::sqlite(db("Old.halvena"),
                                "SELECT COUNT(*) FROM pragma_table_info('ZHVMEDIA') WHERE name = 'ZKEYWORDS'"),
              "1\n");
}

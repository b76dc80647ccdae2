// Store files seen from outside (the sqlite3 tool), their documented layout,
// migration of older files, and files that must be refused without harm.
#include "StoreTestSupport.h"
#include "TestSupport.h"
#include "store/HVDownload.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>

using namespace hv;
using storetest::sqlite;
namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary folder and a Good.halvena store built through the real layer.
// The store holds one Bible module with two videos, three chapter markers on the first, and one
// picture.
class StoreFileTest : public ::testing::Test {
protected:
    hvtest::TempDir dir;
    // Members initialise in declaration order, so `dir` exists before `good` builds its path from
    // it.
    std::string good = dir / "Good.halvena";

    void SetUp() override {
        // The first video's chapter starts 0, 60, 150 with duration 200 give markers 0–60, 60–150
        // and 150–200. The second video has no chapters.
        storetest::writeModuleStore(good, "Bible",
                                    {{"Bible/01 Genesis/01001.m4v", "Genesis", 0, {0, 60, 150}, 200},
                                     {"Bible/01 Genesis/01002.m4v", "Genesis", 1, {}, 30}});
        // One picture, as the generator writes them.
        auto coordinator = storetest::newCoordinator();
        // A second coordinator opens the finished store, because writeModuleStore's own
        // coordinator ended when it returned.
        auto store = coordinator->addPersistentStore(good);
        ASSERT_TRUE(store);
        ManagedObjectContext context(coordinator);
        // at(0) throws when no module was fetched; the store written above holds exactly one.
        auto module = HVMediaModule::cast(context.fetchObjectsForEntityName("HVMediaModule").at(0));
        auto picture = HVPicture::insertNewObject(context);
        picture.setFileName("Bible/map.png");
        picture.setPlayDuration(5.0);
        // Joining the picture to the module gives it ZMODULE 1, as LayoutSeenFromOutside checks.
        module.addMediasObject(picture);
        ASSERT_TRUE(context.save());
    }

    /// A copy of the good store changed by SQL run from outside.
    std::string variant(const std::string& name, const std::string& sql) {
        // The good store is copied under a new name, and any non-empty SQL is run on the copy
        // through the sqlite3 tool. copy_file with default options fails if the target exists, so
        // each call needs a fresh name.
        const std::string path = dir / name;
        fs::copy_file(good, path);
        if (!sql.empty()) sqlite(path, sql);
        return path;
    }
};

std::string readDoc() {
    // Without HALVENA_TEST_SCRIPTS the path falls back to "tests". The format document is looked
    // for in docs/ beside that folder.
    const char* scripts = std::getenv("HALVENA_TEST_SCRIPTS");
    return hvtest::readFile((fs::path(scripts ? scripts : "tests") / ".." / "docs" / "store-format.md").string());
}

}  // namespace

TEST_F(StoreFileTest, LayoutSeenFromOutside) {
    // Journal mode delete and no -wal file show the store uses a rollback journal rather than a
    // write-ahead log.
    EXPECT_EQ(sqlite(good, "PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(sqlite(good, "PRAGMA journal_mode"), "delete\n");
    EXPECT_FALSE(fs::exists(good + "-wal"));
    EXPECT_EQ(sqlite(good, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              "ZHVCHAPTERMARKER\nZHVDOWNLOAD\nZHVMEDIA\nZHVMEDIAROOT\nZ_METADATA\nZ_PRIMARYKEY\n");
    // Z_MAX is the highest key handed out per entity: three markers, three media rows, one root.
    // Z_SUPER names the parent entity, so HVMediaModule (4) sits under HVMediaRoot (5) and
    // HVPicture (6) under HVMedia (3).
    EXPECT_EQ(sqlite(good, "SELECT Z_ENT, Z_NAME, Z_SUPER, Z_MAX FROM Z_PRIMARYKEY ORDER BY Z_ENT"),
              "1|HVChapterMarker|0|3\n2|HVDownload|0|0\n3|HVMedia|0|3\n4|HVMediaModule|5|0\n5|HVMediaRoot|0|1\n"
              "6|HVPicture|3|0\n");
    // Modules live in their root's table; pictures in the media table.
    EXPECT_EQ(sqlite(good, "SELECT Z_PK, Z_ENT, Z_OPT, ZTITLE, ZSECTIONNAME, ZSORTINDEX FROM ZHVMEDIAROOT"),
              "1|4|1|Bible|Library|66\n");
    // The empty last column of both videos is a NULL play duration; only the picture set one.
    EXPECT_EQ(sqlite(good, "SELECT Z_PK, Z_ENT, ZMODULE, ZFILENAME, ZPLAYDURATION FROM ZHVMEDIA ORDER BY Z_PK"),
              "1|3|1|Bible/01 Genesis/01001.m4v|\n2|3|1|Bible/01 Genesis/01002.m4v|\n3|6|1|Bible/map.png|5.0\n");
    // Beside the key ZHVMEDIA, Z3HVMEDIA holds 3, HVMedia's entity number from Z_PRIMARYKEY.
    EXPECT_EQ(sqlite(good,
                     "SELECT ZINDEX, ZSTARTTIME, ZENDTIME, ZHVMEDIA, Z3HVMEDIA FROM ZHVCHAPTERMARKER "
                     "ORDER BY ZINDEX"),
              "1|0.0|60.0|1|3\n2|60.0|150.0|1|3\n3|150.0|200.0|1|3\n");
    const std::string metadata = sqlite(good, "SELECT Z_VERSION, Z_UUID, CAST(Z_PLIST AS TEXT) FROM Z_METADATA");
    // rfind with position 0 checks that the text starts with "1|", that is, Z_VERSION is 1.
    EXPECT_EQ(metadata.rfind("1|", 0), 0u) << metadata;
    for (const char* part : {"<key>NSStoreType</key>", "<string>SQLite</string>", "<key>NSStoreUUID</key>",
                             "<key>NSStoreModelVersionIdentifiers</key>", "<string>1</string>"}) {
        EXPECT_NE(metadata.find(part), std::string::npos) << part << " in " << metadata;
    }

    // Every statement of the schema is written down, word for word, in the format document.
    const std::string doc = readDoc();
    ASSERT_FALSE(doc.empty());
    // Each statement comes back with a trailing semicolon and is checked one output line at a
    // time. A statement stored over several lines is therefore matched line by line.
    std::istringstream schema(sqlite(good, "SELECT sql || ';' FROM sqlite_master WHERE sql IS NOT NULL"));
    for (std::string line; std::getline(schema, line);) {
        EXPECT_NE(doc.find(line), std::string::npos) << "not in docs/store-format.md: " << line;
    }
}

TEST_F(StoreFileTest, KeysContinueAfterReopening) {
    // Z_MAX below the keys in the table (a file edited elsewhere) must not cause duplicates.
    const std::string path = variant("Edited.halvena", "UPDATE Z_PRIMARYKEY SET Z_MAX = 0");
    auto coordinator = storetest::newCoordinator();
    ASSERT_TRUE(coordinator->addPersistentStore(path));
    ManagedObjectContext context(coordinator);
    auto media = HVMedia::insertNewObject(context);
    media.setFileName("new.m4v");
    HVError error;
    ASSERT_TRUE(context.save(&error)) << error.description;
    // The media rows hold keys 1 to 3. Key 4 shows the next key came from past the highest row,
    // not from the zeroed Z_MAX, which the save then raises to 4.
    EXPECT_EQ(sqlite(path, "SELECT Z_PK FROM ZHVMEDIA WHERE ZFILENAME = 'new.m4v'"), "4\n");
    EXPECT_EQ(sqlite(path, "SELECT Z_MAX FROM Z_PRIMARYKEY WHERE Z_NAME = 'HVMedia'"), "4\n");
}

TEST_F(StoreFileTest, OlderStoreIsMigratedInPlace) {
    // A store of an earlier model: no source/keywords columns, no download table,
    // no version recorded.
    const std::string older = variant(
        "Older.halvena",
        "ALTER TABLE ZHVMEDIA DROP COLUMN ZSOURCE; ALTER TABLE ZHVMEDIA DROP COLUMN ZKEYWORDS; DROP TABLE ZHVDOWNLOAD;"
        "DELETE FROM Z_PRIMARYKEY WHERE Z_NAME = 'HVDownload';"
        "UPDATE Z_METADATA SET Z_PLIST = CAST(replace(CAST(Z_PLIST AS TEXT), "
        "'<key>NSStoreModelVersionIdentifiers</key>', '<key>Unused</key>') AS BLOB);");
    // Kept to show that migration changes the schema but keeps the store's identity.
    const std::string uuid = sqlite(older, "SELECT Z_UUID FROM Z_METADATA");

    // Without the migration options it is refused and left as it is.
    HVError error;
    // Empty options carry no migration flags, so the older schema gives kStoreIncompatibleError
    // and the file keeps its missing ZSOURCE column.
    EXPECT_FALSE(storetest::newCoordinator()->addPersistentStore(older, {}, &error));
    EXPECT_EQ(error.code, kStoreIncompatibleError);
    EXPECT_EQ(sqlite(older, "SELECT COUNT(*) FROM pragma_table_info('ZHVMEDIA') WHERE name = 'ZSOURCE'"), "0\n");

    // Standard error is captured and dropped so whatever the migration prints stays out of the
    // test output.
    testing::internal::CaptureStderr();
    auto coordinator = storetest::newCoordinator();
    auto store = coordinator->addPersistentStore(older, storetest::migrating(), &error);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(store) << error.description;
    // The migrated store reports model version 1, and both dropped columns are back.
    EXPECT_EQ(store->modelVersion(), 1);
    EXPECT_EQ(
        sqlite(older, "SELECT COUNT(*) FROM pragma_table_info('ZHVMEDIA') WHERE name IN ('ZSOURCE', 'ZKEYWORDS')"),
        "2\n");
    EXPECT_EQ(sqlite(older, "SELECT Z_UUID FROM Z_METADATA"), uuid);
    // The version key renamed to "Unused" above is written into the metadata again.
    EXPECT_NE(sqlite(older, "SELECT CAST(Z_PLIST AS TEXT) FROM Z_METADATA").find("NSStoreModelVersionIdentifiers"),
              std::string::npos);

    // The old content is all there, and the new parts work.
    ManagedObjectContext context(coordinator);
    const auto media = HVMedia::cast(
        context.fetchObjectsForEntityName("HVMedia", "fileName == %@", "Bible/01 Genesis/01001.m4v").at(0));
    // The first video keeps its three markers through the migration.
    EXPECT_EQ(media.sortedMarkers().size(), 3u);
    // Rows from before the migration have no source value.
    EXPECT_EQ(media.source(), std::nullopt);
    auto download = context.insertNewObjectForEntityForName("HVDownload");
    download.setValueForKey("title", "fresh");
    ASSERT_TRUE(context.save(&error)) << error.description;
    // The recreated download table starts empty, so the first download gets key 1 and HVDownload's
    // entity number 2.
    EXPECT_EQ(sqlite(older, "SELECT Z_PK, Z_ENT, ZTITLE FROM ZHVDOWNLOAD"), "1|2|fresh\n");

    // A second opening needs nothing more.
    coordinator->removeAllPersistentStores();
    // The migrated file now matches the model, so it opens without migration options.
    EXPECT_TRUE(storetest::newCoordinator()->addPersistentStore(older, {}, &error)) << error.description;
}

// Each case builds a file that must be refused with its own code, in the object store domain, with
// the path in the description, and left byte for byte unchanged. After each refusal the same
// coordinator must still open the good store and read its three media rows.
TEST_F(StoreFileTest, HostileFilesAreRefusedAndOthersStayUsable) {
    auto corruptMediaTable = [](const std::string& path) {
        // Pages count from 1, so page p starts at (p-1)*page_size. For example, root page 3 with
        // 4096-byte pages overwrites bytes 8200 to 8263 of the media table's root page.
        const int page = std::stoi(sqlite(path, "SELECT rootpage FROM sqlite_master WHERE name = 'ZHVMEDIA'"));
        const int size = std::stoi(sqlite(path, "PRAGMA page_size"));
        storetest::overwrite(path, static_cast<long>(page - 1) * size + 8, std::string(64, '\xff'));
    };
    struct Case {
        std::string name;
        std::function<std::string()> make;
        int code;
    };
    const Case cases[] = {
        {"text file",
         [&] {
             hvtest::writeFile(dir / "text.halvena", "just some text, no database at all\n");
             return dir / "text.halvena";
         },
         kStoreNotAStoreError},
        {"truncated",
         [&] {
             const std::string p = variant("cut.halvena", "");
             // Only the first 1500 bytes of the copied store remain.
             fs::resize_file(p, 1500);
             return p;
         },
         kStoreNotAStoreError},
        {"corrupted page",
         [&] {
             const std::string p = variant("page.halvena", "");
             corruptMediaTable(p);
             return p;
         },
         kStoreNotAStoreError},
        {"other database",
         [&] {
             const std::string p = dir / "other.halvena";
             // A valid SQLite file without the store's tables is still refused as not a store.
             sqlite(p, "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('x');");
             return p;
         },
         kStoreNotAStoreError},
        {"metadata not a plist", [&] { return variant("meta.halvena", "UPDATE Z_METADATA SET Z_PLIST = x'00ff00ff'"); },
         kStoreNotAStoreError},
        {"metadata missing", [&] { return variant("nometa.halvena", "DELETE FROM Z_METADATA"); }, kStoreNotAStoreError},
        {"version not a number",
         [&] {
             // A version string that is not a number is refused as not a store.
             return variant("ver.halvena",
                            "UPDATE Z_METADATA SET Z_PLIST = CAST(replace(CAST(Z_PLIST AS TEXT), '<string>1</string>', "
                            "'<string>one</string>') AS BLOB)");
         },
         kStoreNotAStoreError},
        {"newer version",
         [&] {
             // Version 2 is newer than the loaded model, which has its own error code.
             return variant("newer.halvena",
                            "UPDATE Z_METADATA SET Z_PLIST = CAST(replace(CAST(Z_PLIST AS TEXT), '<string>1</string>', "
                            "'<string>2</string>') AS BLOB)");
         },
         kStoreNewerVersionError},
        {"table without keys",
         [&] {
             // The marker table is rebuilt without its key column and is refused as not a store.
             return variant("nopk.halvena",
                            "DROP TABLE ZHVCHAPTERMARKER; CREATE TABLE ZHVCHAPTERMARKER (ZTITLE VARCHAR)");
         },
         kStoreNotAStoreError},
        {"view for a table",
         [&] {
             // A view standing in for the download table is reported as a migration error, unlike
             // the other cases.
             return variant("view.halvena",
                            "DROP TABLE ZHVDOWNLOAD; CREATE VIEW ZHVDOWNLOAD AS SELECT * FROM ZHVMEDIA");
         },
         kStoreMigrationError},
    };
    for (const auto& c : cases) {
        const std::string path = c.make();
        const auto before = hvtest::readFile(path);
        auto coordinator = storetest::newCoordinator();
        HVError error;
        testing::internal::CaptureStderr();
        // Migration is allowed here, so each refusal is shown to happen even when the layer would
        // otherwise rewrite the file.
        EXPECT_FALSE(coordinator->addPersistentStore(path, storetest::migrating(), &error)) << c.name;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(error.code, c.code) << c.name << ": " << error.description;
        EXPECT_EQ(error.domain, kObjectStoreErrorDomain);
        EXPECT_NE(error.description.find(path), std::string::npos) << error.description;
        // Comparing the whole content shows a refusal wrote nothing, not even a partial migration.
        EXPECT_EQ(hvtest::readFile(path), before) << c.name << ": a refused file must stay as it was";
        // The good store beside it opens and reads.
        ASSERT_TRUE(coordinator->addPersistentStore(good, storetest::migrating(), &error)) << error.description;
        ManagedObjectContext context(coordinator);
        EXPECT_EQ(context.fetchObjectsForEntityName("HVMedia").size(), 3u) << c.name;
    }

    // Rows a store should not hold are passed over: an unknown entity number, a
    // marker pointing at a missing media row, a module number in the media table;
    // dates no time point can hold read as none.
    const std::string odd = variant("odd.halvena",
                                    "INSERT INTO ZHVDOWNLOAD (Z_PK, Z_ENT, Z_OPT, ZFILENAME, ZDATESTARTED, ZDATEADDED) "
                                    "VALUES (1, 2, 1, 'far', 1e300, -2e10);"
                                    "INSERT INTO ZHVDOWNLOAD (Z_PK, Z_ENT, Z_OPT, ZFILENAME, ZDATESTARTED, ZDATEADDED) "
                                    "VALUES (2, 2, 1, 'near', 0, 8e9);"
                                    "INSERT INTO ZHVMEDIA (Z_PK, Z_ENT, Z_OPT, ZFILENAME) VALUES (10, 99, 1, 'ghost');"
                                    "INSERT INTO ZHVMEDIA (Z_PK, Z_ENT, Z_OPT, ZFILENAME) VALUES (11, 4, 1, 'wrong');"
                                    "UPDATE ZHVCHAPTERMARKER SET ZHVMEDIA = 77 WHERE ZINDEX = 2;"
                                    "UPDATE ZHVMEDIA SET ZSORTINDEX = 'text' WHERE Z_PK = 2;");
    // The odd rows leave the schema as it was, so this file opens without migration options.
    auto coordinator = storetest::newCoordinator();
    ASSERT_TRUE(coordinator->addPersistentStore(odd));
    ManagedObjectContext context(coordinator);
    // The rows with entity 99 and entity 4 (a module number) are passed over, leaving the three
    // real media rows.
    EXPECT_EQ(context.fetchObjectsForEntityName("HVMedia").size(), 3u);
    const auto media = HVMedia::cast(
        context.fetchObjectsForEntityName("HVMedia", "fileName == %@", "Bible/01 Genesis/01001.m4v").at(0));
    // Marker 2 now points at media key 77, which has no row, so the first video keeps only two
    // markers.
    EXPECT_EQ(media.sortedMarkers().size(), 2u);
    for (const auto& marker : context.fetchObjectsForEntityName("HVChapterMarker", "index == 2")) {
        EXPECT_FALSE(HVChapterMarker::cast(marker).hvMedia());
    }
    const auto second = HVMedia::cast(
        context.fetchObjectsForEntityName("HVMedia", "fileName == %@", "Bible/01 Genesis/01002.m4v").at(0));
    // A text value in the sort index column reads as none.
    EXPECT_EQ(second.sortIndex(), std::nullopt);
    const auto far = HVDownload::cast(context.fetchObjectsForEntityName("HVDownload", "fileName == %@", "far").at(0));
    // Both 1e300 and -2e10 seconds read as no date. For the second download, 0 reads as the
    // reference date itself and 8e9 as a present date.
    EXPECT_EQ(far.dateStarted(), std::nullopt);
    EXPECT_EQ(far.dateAdded(), std::nullopt);
    const auto near = HVDownload::cast(context.fetchObjectsForEntityName("HVDownload", "fileName == %@", "near").at(0));
    EXPECT_EQ(near.dateStarted(), StoreValue::dateFromReferenceSeconds(0));
    EXPECT_TRUE(near.dateAdded());
}

// Each case records whether the file existed and what it held, then opens it read-only with
// migration allowed. After the coordinator is destroyed, the test checks that no file appeared or
// changed and that no -journal file is left.
TEST_F(StoreFileTest, ReadOnlyOpeningNeverChangesItsFile) {
    StoreOptions readOnly = storetest::migrating();
    readOnly.readOnly = true;
    struct Case {
        std::string name;
        std::string path;
        bool opens;
    };
    // An empty file is refused when opened read-only.
    hvtest::writeFile(dir / "empty.halvena", "");
    const Case cases[] = {
        {"store", variant("copy.halvena", ""), true},
        {"empty file", dir / "empty.halvena", false},
        {"older store that needs a migration",
         variant("older.halvena", "ALTER TABLE ZHVMEDIA DROP COLUMN ZSOURCE; DROP TABLE ZHVDOWNLOAD;"), false},
        {"no file", dir / "missing.halvena", false},
    };
    for (const auto& c : cases) {
        const bool existed = fs::exists(c.path);
        const std::string before = existed ? hvtest::readFile(c.path) : "";
        {
            auto coordinator = storetest::newCoordinator();
            HVError error;
            auto store = coordinator->addPersistentStore(c.path, readOnly, &error);
            // The older store would need its schema rewritten, so read-only opening refuses it
            // even with migration options.
            EXPECT_EQ(static_cast<bool>(store), c.opens) << c.name << ": " << error.description;
            if (store) {
                ManagedObjectContext context(coordinator);
                EXPECT_EQ(context.fetchObjectsForEntityName("HVMedia").size(), 3u);
                context.insertNewObjectForEntityForName("HVDownload").setValueForKey("title", "x");
                // The save must fail, and the byte comparison below shows nothing reached the
                // file.
                EXPECT_FALSE(context.save(&error)) << c.name << ": a read-only store took a save";
            }
        }
        // For the missing file, this shows opening it did not create it.
        EXPECT_EQ(fs::exists(c.path), existed) << c.name;
        if (existed) {
            EXPECT_EQ(hvtest::readFile(c.path), before) << c.name;
        }
        EXPECT_FALSE(fs::exists(c.path + "-journal")) << c.name;
    }
}

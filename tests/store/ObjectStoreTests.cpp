// Coordinator and context over real store files: several stores read together,
// fetches, inverses, saving, identity, errors.
#include "StoreTestSupport.h"
#include "TestSupport.h"
#include "store/HVDownload.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

using namespace hv;
using storetest::MediaSpec;
using storetest::newCoordinator;
using storetest::writeModuleStore;

namespace {

// Objects without a fileName show as "nil", so a missing value is still visible in a failed
// comparison.
std::vector<std::string> fileNames(const std::vector<ManagedObject>& objects) {
    std::vector<std::string> out;
    for (const auto& o : objects) out.push_back(o.stringForKey("fileName").value_or("nil"));
    return out;
}

// Used where a fetch has no sort descriptors, so the comparison does not depend on fetch order.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Each test gets its own temporary directory. The two store paths are only files once
// writeModuleStore or a save creates them. InversesFollowEitherSide opens bible without writing it
// first, and the store still opens.
class ObjectStoreTest : public ::testing::Test {
protected:
    hvtest::TempDir dir;
    std::string bible = dir / "Bible.halvena";
    std::string watchtower = dir / "Watchtower.halvena";

    // Bible holds two media, the first with markers at 0 and 30 and a duration of 90. Watchtower
    // holds one media.
    void writeTwoStores() {
        writeModuleStore(bible, "Bible",
                         {{"Bible/01 Genesis/01001.m4v", "Genesis", 0, {0, 30}, 90},
                          {"Bible/02 Exodus/02001.m4v", "Exodus", 1, {}, 45}});
        writeModuleStore(watchtower, "Watchtower", {{"Watchtower/w12_01.m4v", "January 2012", 0, {}, 10}});
    }

    // EXPECT, not ASSERT, because gtest's ASSERT macros only work in functions returning void. A
    // failure prints the store's error description.
    std::shared_ptr<PersistentStoreCoordinator> openBoth() {
        auto coordinator = newCoordinator();
        HVError error;
        EXPECT_TRUE(coordinator->addPersistentStore(bible, {}, &error)) << error.description;
        EXPECT_TRUE(coordinator->addPersistentStore(watchtower, {}, &error)) << error.description;
        return coordinator;
    }
};

}  // namespace

// Sorting modules by sortIndex gives Bible (66, for 'B') before Watchtower (87, for 'W'), even
// though they come from two files.
TEST_F(ObjectStoreTest, OneContextReadsEveryStore) {
    writeTwoStores();
    ManagedObjectContext context(openBoth());

    FetchRequest modules{HVMediaModule::kEntityName};
    modules.sortDescriptors = {{"sortIndex", true}};
    auto found = context.executeFetchRequest(modules);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 2u);
    const auto first = HVMediaModule::cast((*found)[0]);
    const auto second = HVMediaModule::cast((*found)[1]);
    EXPECT_EQ(first.title(), "Bible");
    EXPECT_EQ(first.sortIndex(), 66);
    EXPECT_EQ(second.title(), "Watchtower");
    EXPECT_EQ(second.sortIndex(), 87);
    EXPECT_NE(first.persistentStore(), second.persistentStore());

    // An unfiltered fetch spans both stores: two media from Bible and one from Watchtower.
    EXPECT_EQ(context.fetchObjectsForEntityName("HVMedia").size(), 3u);
    // Each module's media come from its own store only.
    EXPECT_EQ(sorted(fileNames(context.fetchObjectsForEntityName("HVMedia", "module == %@", first))),
              (std::vector<std::string>{"Bible/01 Genesis/01001.m4v", "Bible/02 Exodus/02001.m4v"}));
    EXPECT_EQ(fileNames(context.fetchObjectsForEntityName("HVMedia", "module == %@", second)),
              (std::vector<std::string>{"Watchtower/w12_01.m4v"}));
    // The to-many relationship yields the same two media as the predicate fetch.
    EXPECT_EQ(first.medias().size(), 2u);

    // One object per row: fetching again gives the same handles.
    const auto again = context.fetchObjectsForEntityName("HVMediaModule", "title == 'Bible'");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0], first);
    EXPECT_NE(first.objectID(), second.objectID());
    // The URI is built from the store identifier, the entity name and "p" plus the primary key;
    // the only module row in Bible has key 1.
    EXPECT_EQ(first.objectID().URIRepresentation(),
              "x-coredata://" + first.persistentStore()->identifier() + "/HVMediaModule/p1");
}

TEST_F(ObjectStoreTest, PredicatesAndSortOrders) {
    // sortIndex values 3, 1, 2, 0 are out of file order, so every expected list below is in
    // sortIndex order, not insertion order.
    writeModuleStore(bible, "Bible",
                     {{"a.m4v", "Genesis", 3, {}, 60},
                      {"b.m4v", "Genesis", 1, {}, 30.5},
                      {"c.m4v", "Exodus", 2, {}, 0},
                      {"d.m4v", "Exodus", 0, {}, 60}});
    auto coordinator = newCoordinator();
    auto store = coordinator->addPersistentStore(bible);
    ASSERT_TRUE(store);
    ManagedObjectContext context(coordinator);
    const auto module = HVMediaModule::cast(context.fetchObjectsForEntityName("HVMediaModule").at(0));

    struct Case {
        std::string format;
        std::vector<PredicateArgument> args;
        std::vector<std::string> expected;  // in sortIndex order
    };
    // Worked answers: Genesis gives b (1) then a (3). "&&" and a single "=" are accepted. An
    // integer 60 matches the double durations. TRUE compares as 1. Case matters for "genesis". A
    // string never equals 3. Every media has a module, and an empty handle matches no row.
    const Case cases[] = {
        {"sectionName == %@", {"Genesis"}, {"b.m4v", "a.m4v"}},
        {"sectionName == %@ AND module == %@", {"Exodus", module}, {"d.m4v", "c.m4v"}},
        {"(sectionName == \"Exodus\") && sortIndex = 2", {}, {"c.m4v"}},
        {"fileDuration == 60", {}, {"d.m4v", "a.m4v"}},
        {"fileDuration == %@", {30.5}, {"b.m4v"}},
        {"sortIndex == TRUE", {}, {"b.m4v"}},
        {"subTitle == nil AND sortIndex == 0", {}, {"d.m4v"}},
        {"sectionName == %@", {"genesis"}, {}},
        {"sectionName == 3", {}, {}},
        {"module == nil", {}, {}},
        {"module == %@", {ManagedObject()}, {}},
    };
    for (const auto& c : cases) {
        FetchRequest request{"HVMedia"};
        request.predicate = Predicate::predicateWithFormat(c.format, c.args);
        ASSERT_TRUE(request.predicate) << c.format;
        request.sortDescriptors = {{"sortIndex", true}};
        auto found = context.executeFetchRequest(request);
        ASSERT_TRUE(found) << c.format;
        EXPECT_EQ(fileNames(*found), c.expected) << c.format;
        // The same predicate judged in memory agrees with the store's answer.
        for (const auto& object : context.fetchObjectsForEntityName("HVMedia")) {
            const bool listed = std::count(found->begin(), found->end(), object) > 0;
            EXPECT_EQ(request.predicate->evaluateWithObject(object), listed) << c.format;
        }
    }

    FetchRequest titles{"HVMedia"};
    // sectionName descending puts Genesis before Exodus. Within each section, fileDuration
    // ascending gives b (30.5) before a (60), and c (0) before d (60).
    titles.sortDescriptors = {{"sectionName", false}, {"fileDuration", true}};
    EXPECT_EQ(fileNames(*context.executeFetchRequest(titles)),
              (std::vector<std::string>{"b.m4v", "a.m4v", "c.m4v", "d.m4v"}));
}

TEST_F(ObjectStoreTest, DistinctSectionsInOrderOfTheirFirstTitle) {
    // The Watchtower store is opened too, but the module predicate keeps its row out; 6.m4v shares
    // sortIndex 3 with 4.m4v.
    writeModuleStore(bible, "Bible",
                     {{"1.m4v", "Genesis", 0},
                      {"2.m4v", "Genesis", 1},
                      {"3.m4v", "Exodus", 2},
                      {"4.m4v", "Leviticus", 3},
                      {"5.m4v", "Exodus", 4},
                      {"6.m4v", "Deuteronomy", 3}});
    writeModuleStore(watchtower, "Watchtower", {{"w.m4v", "January 2012", 0}});
    ManagedObjectContext context(openBoth());
    const auto module = context.fetchObjectsForEntityName("HVMediaModule", "title == %@", "Bible").at(0);

    FetchRequest request{"HVMedia"};
    request.predicate = Predicate::withFormat("module == %@", module);
    request.propertiesToFetch = {"sectionName"};
    request.returnsDistinctResults = true;
    // Rows sort as Genesis(0), Genesis(1), Exodus(2), Deuteronomy(3), Leviticus(3), Exodus(4).
    // Distinct results keep each section at its first place in that order.
    request.sortDescriptors = {{"sortIndex", true}, {"sectionName", true}};
    auto groups = context.executeDictionaryFetchRequest(request);
    ASSERT_TRUE(groups);
    std::vector<std::string> sections;
    for (const auto& g : *groups) {
        // Each dictionary holds only the fetched property.
        EXPECT_EQ(g.size(), 1u);
        sections.push_back(g.at("sectionName").stringValue().value_or("nil"));
    }
    // Same sortIndex 3: Deuteronomy before Leviticus by name.
    EXPECT_EQ(sections, (std::vector<std::string>{"Genesis", "Exodus", "Deuteronomy", "Leviticus"}));

    // Without distinct results, every one of the six Bible rows comes back, duplicates included.
    request.returnsDistinctResults = false;
    EXPECT_EQ(context.executeDictionaryFetchRequest(request)->size(), 6u);
}

TEST_F(ObjectStoreTest, InversesFollowEitherSide) {
    auto coordinator = newCoordinator();
    // bible has not been written in this test, yet the store opens, so it starts with no rows.
    auto store = coordinator->addPersistentStore(bible);
    ASSERT_TRUE(store);
    ManagedObjectContext context(coordinator);
    auto one = HVMediaModule::insertNewObject(context);
    auto two = HVMediaModule::insertNewObject(context);
    auto media = HVMedia::insertNewObject(context);
    auto other = HVMedia::insertNewObject(context);
    auto marker = HVChapterMarker::insertNewObject(context);
    // The media and modules are placed in the store by hand. The marker is not, yet it is saved
    // below with the rest.
    for (const ManagedObject& o :
         {ManagedObject(one), ManagedObject(two), ManagedObject(media), ManagedObject(other)}) {
        ASSERT_TRUE(context.assignObject(o, store));
    }
    media.setFileName("m");
    other.setFileName("o");

    ASSERT_TRUE(one.addMediasObject(media));
    EXPECT_EQ(media.module(), one);
    ASSERT_TRUE(other.setModule(one));
    EXPECT_EQ(one.medias().size(), 2u);
    // Setting the to-one side from the media also takes it out of the old module's to-many list.
    ASSERT_TRUE(media.setModule(two));
    EXPECT_EQ(one.medias(), std::vector<HVMedia>{other});
    EXPECT_EQ(two.medias(), std::vector<HVMedia>{media});
    ASSERT_TRUE(two.removeMediasObject(media));
    EXPECT_FALSE(media.module());
    EXPECT_TRUE(two.medias().empty());
    ASSERT_TRUE(two.addMediasObject(media));

    ASSERT_TRUE(marker.setHvMedia(media));
    EXPECT_EQ(media.chapterMarkers(), std::vector<HVChapterMarker>{marker});
    // Adding the marker to another media's to-many list clears it from the first media and moves
    // its back link.
    ASSERT_TRUE(other.addChapterMarkersObject(marker));
    EXPECT_TRUE(media.chapterMarkers().empty());
    EXPECT_EQ(marker.hvMedia(), other);
    // A module is no media: the relationship refuses it.
    EXPECT_FALSE(marker.setRelatedObject("hvMedia", one));
    EXPECT_FALSE(one.addRelatedObject("medias", marker));

    HVError error;
    ASSERT_TRUE(context.save(&error)) << error.description;

    // Read back in a fresh context: the inverse sides come from the stored keys.
    auto reopened = newCoordinator();
    ASSERT_TRUE(reopened->addPersistentStore(bible));
    ManagedObjectContext fresh(reopened);
    auto modules = fresh.fetchObjectsForEntityName("HVMediaModule");
    ASSERT_EQ(modules.size(), 2u);
    // Maps each media's file name to its module, which shows that "m" (under two) and "o" (under
    // one) kept separate modules.
    std::map<std::string, HVMediaModule> byMedia;
    for (const auto& m : modules) {
        for (const auto& item : HVMediaModule::cast(m).medias()) byMedia[*item.fileName()] = HVMediaModule::cast(m);
    }
    ASSERT_EQ(byMedia.size(), 2u);
    EXPECT_NE(byMedia["m"], byMedia["o"]);
    const auto storedOther = HVMedia::cast(fresh.fetchObjectsForEntityName("HVMedia", "fileName == 'o'").at(0));
    ASSERT_EQ(storedOther.chapterMarkers().size(), 1u);
    EXPECT_EQ(storedOther.chapterMarkers()[0].hvMedia(), storedOther);

    // Moving a stored marker shows at once on both stored media, and is saved.
    const auto storedMedia = HVMedia::cast(fresh.fetchObjectsForEntityName("HVMedia", "fileName == 'm'").at(0));
    EXPECT_TRUE(storedMedia.chapterMarkers().empty());
    ASSERT_TRUE(storedOther.chapterMarkers()[0].setHvMedia(storedMedia));
    EXPECT_TRUE(storedOther.chapterMarkers().empty());
    EXPECT_EQ(storedMedia.chapterMarkers().size(), 1u);
    ASSERT_TRUE(fresh.save(&error)) << error.description;
    // The stored foreign key ZHVMEDIA on the marker row now points at the "m" row; the helper
    // returns rows with a newline after each.
    EXPECT_EQ(
        storetest::sqlite(bible, "SELECT m.ZFILENAME FROM ZHVCHAPTERMARKER c JOIN ZHVMEDIA m ON m.Z_PK = c.ZHVMEDIA"),
        "m\n");
}

TEST_F(ObjectStoreTest, FetchesSeeUnsavedChanges) {
    writeTwoStores();
    ManagedObjectContext context(openBoth());
    const auto bibleModule =
        HVMediaModule::cast(context.fetchObjectsForEntityName("HVMediaModule", "title == 'Bible'")[0]);
    auto genesis = HVMedia::cast(context.fetchObjectsForEntityName("HVMedia", "sectionName == 'Genesis'").at(0));

    // Fetches judge pending changes too: the renamed row no longer matches "Genesis" before any
    // save.
    genesis.setSectionName("Renamed");
    EXPECT_TRUE(context.fetchObjectsForEntityName("HVMedia", "sectionName == 'Genesis'").empty());
    EXPECT_EQ(context.fetchObjectsForEntityName("HVMedia", "sectionName == 'Renamed'").size(), 1u);

    auto added = HVMedia::insertNewObject(context);
    added.setSectionName("Genesis");
    added.setModule(bibleModule);
    // Three results: two stored Bible media plus the unsaved one linked to the module.
    EXPECT_EQ(context.fetchObjectsForEntityName("HVMedia", "module == %@", bibleModule).size(), 3u);
    EXPECT_EQ(context.fetchObjectsForEntityName("HVMedia", "sectionName == %@", "Genesis"),
              std::vector<ManagedObject>{added});

    // Saved with its module (no explicit store), then read from the file.
    HVError error;
    ASSERT_TRUE(context.save(&error)) << error.description;
    // The inserted media had no store of its own and went into its module's store, with a
    // permanent ID in place of the temporary one.
    EXPECT_EQ(added.persistentStore(), bibleModule.persistentStore());
    EXPECT_FALSE(added.objectID().isTemporaryID());
    // Now read from the file, still the same object.
    EXPECT_EQ(context.fetchObjectsForEntityName("HVMedia", "sectionName == %@", "Genesis"),
              std::vector<ManagedObject>{added});
    // Rows in key order: the renamed Genesis row, Exodus, then the new Genesis row. The Watchtower
    // file is untouched.
    EXPECT_EQ(storetest::sqlite(bible, "SELECT ZSECTIONNAME FROM ZHVMEDIA ORDER BY Z_PK"),
              "Renamed\nExodus\nGenesis\n");
    EXPECT_EQ(storetest::sqlite(watchtower, "SELECT COUNT(*) FROM ZHVMEDIA"), "1\n");
}

TEST_F(ObjectStoreTest, ValuesKeepTheirTypesThroughTheFile) {
    auto coordinator = newCoordinator();
    ASSERT_TRUE(coordinator->addPersistentStore(bible));
    const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1325376000123));
    {
        ManagedObjectContext context(coordinator);
        auto download = HVDownload::insertNewObject(context);
        download.setStatus("");
        download.setRetryCount(3);
        download.setDateAdded(when);
        // 5 << 40 is 5497558138880, beyond 32 bits, so the round trip checks that the full 64-bit
        // value is kept.
        download.setFileSize(std::int64_t{5} << 40);
        download.setTitle("Ünïcødé ✓ 'quoted'");
        auto picture = HVPicture::insertNewObject(context);
        picture.setPlayDuration(5.0);
        picture.setFileName("Pictures/a.png");
        ASSERT_TRUE(context.save());
    }
    auto reopened = newCoordinator();
    ASSERT_TRUE(reopened->addPersistentStore(bible));
    ManagedObjectContext context(reopened);
    const auto download = HVDownload::cast(context.fetchObjectsForEntityName("HVDownload").at(0));
    EXPECT_EQ(download.status(), "");  // empty is not none
    EXPECT_EQ(download.errorMessage(), std::nullopt);
    EXPECT_EQ(download.retryCount(), 3);
    EXPECT_EQ(download.fileSize(), std::int64_t{5} << 40);
    EXPECT_EQ(download.title(), "Ünïcødé ✓ 'quoted'");
    ASSERT_TRUE(download.dateAdded());
    // The time point has millisecond precision and is allowed less than 10 microseconds of drift
    // after the round trip.
    EXPECT_LT(std::chrono::abs(*download.dateAdded() - when), std::chrono::microseconds(10));
    EXPECT_FALSE(download.dateStarted());

    // Pictures are media: fetched with HVMedia, typed by their entity.
    const auto media = context.fetchObjectsForEntityName("HVMedia");
    ASSERT_EQ(media.size(), 1u);
    const auto picture = HVPicture::cast(media[0]);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture.playDuration(), 5.0);
    // The picture never set fileDuration, so it reads back as none.
    EXPECT_EQ(picture.fileDuration(), std::nullopt);
    EXPECT_TRUE(context.fetchObjectsForEntityName("HVPicture").size() == 1u);
    // Casting to an unrelated type gives an empty handle, which tests false.
    EXPECT_FALSE(HVChapterMarker::cast(media[0]));
}

TEST_F(ObjectStoreTest, SetValueChecksKeysAndTypes) {
    // This coordinator has no store; setValueForKey works on unsaved objects in memory.
    auto coordinator = newCoordinator();
    ManagedObjectContext context(coordinator);
    auto media = HVMedia::insertNewObject(context);
    auto module = HVMediaModule::insertNewObject(context);
    struct Case {
        ManagedObject object;
        std::string key;
        StoreValue value;
        bool accepted;
        StoreValue stored;
    };
    // Conversions shown: 2.9 becomes 2, truncated, not rounded. true becomes 1. The string "7" is
    // not parsed. The integer 60 becomes 60.0. An empty StoreValue clears the value. 1 becomes
    // true for a Boolean. Unknown keys and relationship keys are refused.
    const Case cases[] = {
        {media, "sortIndex", 2.9, true, std::int64_t{2}},
        {media, "sortIndex", true, true, std::int64_t{1}},
        {media, "sortIndex", "7", false, {}},
        {media, "fileDuration", 60, true, 60.0},
        {media, "title", 5, false, {}},
        {media, "title", "", true, ""},
        {media, "title", StoreValue(), true, {}},
        {module, "useTwoLevelsOnly", 1, true, true},
        {media, "nosuchkey", "x", false, {}},
        {media, "module", "x", false, {}},
        {media, "playDuration", 5.0, false, {}},  // pictures only
    };
    for (const auto& c : cases) {
        ManagedObject object = c.object;
        // The value is read first so that a refused set can be shown to leave it unchanged.
        const StoreValue before = object.valueForKey(c.key);
        EXPECT_EQ(object.setValueForKey(c.key, c.value), c.accepted) << c.key << " " << c.value.description();
        // A refused value leaves the old one.
        EXPECT_EQ(object.valueForKey(c.key), c.accepted ? c.stored : before) << c.key << " " << c.value.description();
    }
}

TEST_F(ObjectStoreTest, ChangesSaveAndReset) {
    writeTwoStores();
    ManagedObjectContext context(openBoth());
    EXPECT_FALSE(context.hasChanges());
    auto media = HVMedia::cast(context.fetchObjectsForEntityName("HVMedia", "sectionName == 'Exodus'").at(0));
    // Setting a value equal to the current one marks nothing as changed.
    media.setTitle(media.title());  // the same value is no change
    EXPECT_FALSE(context.hasChanges());
    media.setTitle("New title");
    EXPECT_TRUE(context.hasChanges());
    EXPECT_TRUE(media.isUpdated());
    ASSERT_TRUE(context.save());
    EXPECT_FALSE(context.hasChanges());
    // The stored row has the new title, and its Z_OPT column reads 2 after this one saved update.
    EXPECT_EQ(storetest::sqlite(bible, "SELECT ZTITLE, Z_OPT FROM ZHVMEDIA WHERE ZSECTIONNAME = 'Exodus'"),
              "New title|2\n");

    auto added = HVMedia::insertNewObject(context);
    EXPECT_TRUE(added.isInserted());
    EXPECT_TRUE(context.hasChanges());
    // reset drops the unsaved insert and every handle taken from this context.
    context.reset();
    EXPECT_FALSE(context.hasChanges());
    // Handles from before the reset read nothing and change nothing.
    EXPECT_FALSE(media.isValid());
    EXPECT_EQ(media.title(), std::nullopt);
    EXPECT_FALSE(media.setValueForKey("title", "x"));
    EXPECT_TRUE(media.chapterMarkers().empty());
    // Three media remain, the stored ones, because the reset threw away the unsaved insert.
    EXPECT_EQ(context.fetchObjectsForEntityName("HVMedia").size(), 3u);
}

TEST_F(ObjectStoreTest, SaveRefusesWhatCannotBeWritten) {
    writeTwoStores();
    auto coordinator = openBoth();
    ManagedObjectContext context(coordinator);
    auto media = HVMedia::insertNewObject(context);
    auto module = HVMediaModule::insertNewObject(context);
    // The media goes in the first store (Bible) and the module in the second (Watchtower), so
    // linking them crosses files.
    ASSERT_TRUE(context.assignObject(media, coordinator->persistentStores()[0]));
    ASSERT_TRUE(context.assignObject(module, coordinator->persistentStores()[1]));
    media.setModule(module);
    HVError error;
    EXPECT_FALSE(context.save(&error));
    EXPECT_NE(error.description.find("two stores"), std::string::npos) << error.description;
    // The refused save wrote nothing to either file: Bible still has two media and Watchtower one
    // root row.
    EXPECT_EQ(storetest::sqlite(bible, "SELECT COUNT(*) FROM ZHVMEDIA"), "2\n");
    EXPECT_EQ(storetest::sqlite(watchtower, "SELECT COUNT(*) FROM ZHVMEDIAROOT"), "1\n");

    // A store of another coordinator, a saved object: not assignable.
    auto elsewhere = newCoordinator();
    auto foreign = elsewhere->addPersistentStore(dir / "Other.halvena");
    ASSERT_TRUE(foreign);
    EXPECT_FALSE(context.assignObject(media, foreign));
    const auto saved = context.fetchObjectsForEntityName("HVMediaModule").at(0);
    // A saved object already belongs to a store and cannot be moved to another one.
    EXPECT_FALSE(context.assignObject(saved, coordinator->persistentStores()[0]));

    // Without any store there is nowhere to save.
    ManagedObjectContext empty(newCoordinator());
    HVMedia::insertNewObject(empty);
    // The coordinator has no store, so the inserted media has nowhere to be saved.
    EXPECT_FALSE(empty.save(&error));
}

TEST_F(ObjectStoreTest, StoresAreFoundByPathAndRemoved) {
    writeTwoStores();
    auto coordinator = openBoth();
    HVError error;
    // "sub" does not exist, yet the path still matches the open Bible store, so the comparison
    // works on the path text.
    EXPECT_FALSE(coordinator->addPersistentStore(dir / "sub/../Bible.halvena", {}, &error));
    EXPECT_EQ(error.code, kStoreAlreadyAddedError);
    auto store = coordinator->persistentStoreForPath(dir / "./Bible.halvena");
    ASSERT_TRUE(store);
    // The store reports the path it was opened with, not the "./" form used to look it up.
    EXPECT_EQ(store->path(), bible);
    EXPECT_FALSE(coordinator->persistentStoreForPath(dir / "Missing.halvena"));

    ManagedObjectContext context(coordinator);
    const auto module = HVMediaModule::cast(context.fetchObjectsForEntityName("HVMediaModule", "title == 'Bible'")[0]);
    ASSERT_TRUE(coordinator->removePersistentStore(store, &error)) << error.description;
    EXPECT_FALSE(store->isOpen());
    // A store that has already been removed cannot be removed again.
    EXPECT_FALSE(coordinator->removePersistentStore(store));
    const auto remaining = context.fetchObjectsForEntityName("HVMediaModule");
    ASSERT_EQ(remaining.size(), 1u);
    EXPECT_EQ(HVMediaModule::cast(remaining[0]).title(), "Watchtower");
    // The handle stays, but its relationship reads nothing once its store is gone.
    EXPECT_TRUE(module.medias().empty());  // its store is closed
    // The file is free again: it can be deleted and opened anew.
    ASSERT_TRUE(std::filesystem::remove(bible));
    // With the file deleted, adding the same path opens a new, empty store.
    EXPECT_TRUE(coordinator->addPersistentStore(bible));
}

TEST_F(ObjectStoreTest, FetchErrorsAreReported) {
    writeTwoStores();
    ManagedObjectContext context(openBoth());
    struct Case {
        std::string entity;
        std::string format;
        std::string message;
    };
    // Each case must throw ObjectStoreException with the message part given. A to-many key such as
    // chapterMarkers is reported as not found in a comparison, just like an unknown key.
    const Case cases[] = {
        {"HVNothing", "", "no entity named HVNothing"},
        {"HVMedia", "nosuchkey == 1", "keypath nosuchkey not found in entity HVMedia"},
        {"HVMedia", "chapterMarkers == nil", "keypath chapterMarkers not found"},
        {"HVMedia", "module ==", "Unable to parse the format string"},
        {"HVMedia", "module == %@", "too few arguments"},
    };
    for (const auto& c : cases) {
        try {
            if (c.format.empty()) {
                context.fetchObjectsForEntityName(c.entity);
            } else {
                context.fetchObjectsForEntityName(c.entity, c.format);
            }
            // Reached only if nothing was thrown.
            ADD_FAILURE() << "no exception for " << c.entity << " " << c.format;
        } catch (const ObjectStoreException& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // executeFetchRequest and executeDictionaryFetchRequest report through an empty result and the
    // error argument rather than by throwing. Sorting by a relationship, or fetching one as a
    // dictionary property, is refused.
    FetchRequest bySet{"HVMedia"};
    bySet.sortDescriptors = {{"module", true}};
    HVError error;
    EXPECT_FALSE(context.executeFetchRequest(bySet, &error));
    FetchRequest dictionaries{"HVMedia"};
    dictionaries.propertiesToFetch = {"module"};
    EXPECT_FALSE(context.executeDictionaryFetchRequest(dictionaries, &error));
}

TEST_F(ObjectStoreTest, CoordinatorsOnTwoThreads) {
    // The generator builds stores on its own thread while the application reads on
    // the main one: each has its own coordinator and connections.
    auto build = [&](const std::string& path, const std::string& title) {
        std::vector<MediaSpec> media;
        // Each media has three markers, so a store holds 200 media and 600 markers.
        for (int i = 0; i < 200; ++i) media.push_back({title + std::to_string(i) + ".m4v", title, i, {0, 1, 2}, 3});
        writeModuleStore(path, title, media);
        // Five rounds, each with a new coordinator, overlap with the other thread working on its
        // own file.
        for (int round = 0; round < 5; ++round) {
            auto coordinator = newCoordinator();
            ASSERT_TRUE(coordinator->addPersistentStore(path));
            ManagedObjectContext context(coordinator);
            const auto module = HVMediaModule::cast(context.fetchObjectsForEntityName("HVMediaModule").at(0));
            ASSERT_EQ(module.medias().size(), 200u);
            ASSERT_EQ(context.fetchObjectsForEntityName("HVChapterMarker").size(), 600u);
        }
    };
    std::thread other(build, bible, "Bible");
    build(watchtower, "Watchtower");
    other.join();
    // After join, one coordinator opens both finished files: 200 + 200 media.
    ManagedObjectContext context(openBoth());
    EXPECT_EQ(context.fetchObjectsForEntityName("HVMedia").size(), 400u);
}

TEST_F(ObjectStoreTest, BatchMakesManySavesOneTransaction) {
    writeTwoStores();
    // A trigger put in from outside makes one particular save fail halfway.
    storetest::sqlite(bible,
                      "CREATE TRIGGER refuse BEFORE INSERT ON ZHVMEDIA WHEN NEW.ZTITLE = 'boom' "
                      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // Reads over a separate connection, so it only sees committed rows. Rows written by
    // writeModuleStore have their file name as title, as the before string shows.
    const auto titlesOutside = [&] {
        return storetest::sqlite(bible,
                                 "SELECT group_concat(ZTITLE, ',') FROM (SELECT ZTITLE FROM ZHVMEDIA "
                                 "ORDER BY Z_PK)");
    };
    auto coordinator = newCoordinator();
    auto store = coordinator->addPersistentStore(bible);
    ASSERT_TRUE(store);
    ManagedObjectContext context(coordinator);
    const auto add = [&](const std::string& title) {
        auto media = HVMedia::insertNewObject(context);
        media.setTitle(title);
        context.assignObject(media, store);
        return media;
    };
    const std::string before = "Bible/01 Genesis/01001.m4v,Bible/02 Exodus/02001.m4v\n";
    ASSERT_EQ(titlesOutside(), before);

    ASSERT_TRUE(store->beginBatch(nullptr));
    // A second beginBatch while one is open is refused.
    EXPECT_FALSE(store->beginBatch(nullptr));
    add("one");
    ASSERT_TRUE(context.save());
    // The save went through inside the batch, but the outside connection still sees the old
    // titles.
    EXPECT_EQ(titlesOutside(), before);  // written, not committed
    auto refused = add("boom");
    HVError error;
    // The trigger aborts the insert of "boom", and the message reaches the error description.
    EXPECT_FALSE(context.save(&error));
    EXPECT_NE(error.description.find("refused"), std::string::npos) << error.description;
    refused.setTitle("two");  // the failed save is undone alone; "one" stays
    ASSERT_TRUE(context.save());
    ASSERT_TRUE(store->commitBatch(&error)) << error.description;
    EXPECT_FALSE(store->inBatch());
    // After commit, the outside connection sees both batch saves in key order.
    EXPECT_EQ(titlesOutside(), "Bible/01 Genesis/01001.m4v,Bible/02 Exodus/02001.m4v,one,two\n");

    // A cancelled batch leaves nothing; the store saves normally afterwards.
    ASSERT_TRUE(store->beginBatch(nullptr));
    add("gone");
    ASSERT_TRUE(context.save());
    store->cancelBatch();
    // After cancelBatch there is no batch left to commit.
    EXPECT_FALSE(store->commitBatch(nullptr));
    ManagedObjectContext fresh(coordinator);  // the first context is stale after a cancel
    auto after = HVMedia::insertNewObject(fresh);
    after.setTitle("after");
    fresh.assignObject(after, store);
    ASSERT_TRUE(fresh.save(&error)) << error.description;
    // "gone" is absent because it was saved only inside the cancelled batch; "after" was saved
    // normally.
    EXPECT_EQ(titlesOutside(), "Bible/01 Genesis/01001.m4v,Bible/02 Exodus/02001.m4v,one,two,after\n");
}

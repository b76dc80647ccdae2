// The media object model: entity names and types, marker timing through a real
// file, module sort index, sorted markers, file presence.
#include "StoreTestSupport.h"
#include "TestSupport.h"
#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/UserDefaults.h"

#include <filesystem>

using namespace hv;
namespace fs = std::filesystem;

TEST(MediaModel, EntitiesAttributesAndRelationships) {
    // loadModel takes a model name and an extension; the two lines after the version check show
    // that a wrong name or a wrong extension each gives an empty result instead of a model.
    const auto model = HVMediaModel::loadModel("Halvena", "momd");
    ASSERT_TRUE(model);
    EXPECT_EQ(model->versionNumber(), HVMediaModel::kCurrentVersion);
    EXPECT_FALSE(HVMediaModel::loadModel("Other", "momd"));
    EXPECT_FALSE(HVMediaModel::loadModel("Halvena", "xcdatamodel"));

    using T = AttributeType;
    // One row per expected attribute: the entity it is looked up on, the attribute name, and the
    // storage type it must report.
    struct Attr {
        std::string entity, name;
        T type;
    };
    const Attr attributes[] = {
        {"HVMediaRoot", "title", T::String},
        {"HVMediaRoot", "sectionName", T::String},
        {"HVMediaRoot", "useTwoLevelsOnly", T::Boolean},
        {"HVMediaRoot", "sortIndex", T::Integer16},
        {"HVMediaModule", "title", T::String},
        {"HVMedia", "fileName", T::String},
        {"HVMedia", "fileSize", T::Integer64},
        {"HVMedia", "title", T::String},
        {"HVMedia", "subTitle", T::String},
        {"HVMedia", "sectionName", T::String},
        {"HVMedia", "mainCategory", T::String},
        {"HVMedia", "subCategory", T::String},
        {"HVMedia", "sortIndex", T::Integer32},
        {"HVMedia", "fileDuration", T::Double},
        {"HVMedia", "niceDuration", T::String},
        {"HVMedia", "source", T::String},
        {"HVMedia", "keywords", T::String},
        {"HVPicture", "playDuration", T::Double},
        {"HVPicture", "fileName", T::String},
        {"HVChapterMarker", "index", T::Integer32},
        {"HVChapterMarker", "title", T::String},
        {"HVChapterMarker", "startTime", T::Double},
        {"HVChapterMarker", "endTime", T::Double},
        {"HVChapterMarker", "niceDuration", T::String},
        {"HVDownload", "status", T::String},
        {"HVDownload", "retryCount", T::Integer32},
        {"HVDownload", "fileName", T::String},
        {"HVDownload", "dateStarted", T::Date},
        {"HVDownload", "title", T::String},
        {"HVDownload", "dateAdded", T::Date},
        {"HVDownload", "errorMessage", T::String},
        {"HVDownload", "fileSize", T::Integer64},
    };
    // Each row must resolve through entityNamed and then attributeIndex, and the type at that
    // index must match; the streamed names say which row failed.
    for (const auto& a : attributes) {
        const auto* entity = model->entityNamed(a.entity);
        ASSERT_TRUE(entity) << a.entity;
        const auto index = entity->attributeIndex(a.name);
        ASSERT_TRUE(index) << a.entity << "." << a.name;
        EXPECT_EQ(entity->attributes()[*index].type, a.type) << a.entity << "." << a.name;
    }
    // The counts pin these entities' attributes to the table, so an attribute added without a row
    // fails here: the table has 4 HVMediaRoot rows, 12 HVMedia rows and 8 HVDownload rows.
    EXPECT_EQ(model->entityNamed("HVMediaRoot")->attributes().size(), 4u);
    EXPECT_EQ(model->entityNamed("HVMedia")->attributes().size(), 12u);
    EXPECT_EQ(model->entityNamed("HVDownload")->attributes().size(), 8u);

    struct Rel {
        std::string entity, name, destination, inverse;
        bool toMany;
    };
    // Each pair names its inverse from both ends; HVPicture's chapterMarkers uses the same inverse
    // hvMedia, whose destination is HVMedia, the superentity checked below.
    const Rel relationships[] = {
        {"HVMediaModule", "medias", "HVMedia", "module", true},
        {"HVMedia", "module", "HVMediaModule", "medias", false},
        {"HVMedia", "chapterMarkers", "HVChapterMarker", "hvMedia", true},
        {"HVPicture", "chapterMarkers", "HVChapterMarker", "hvMedia", true},
        {"HVChapterMarker", "hvMedia", "HVMedia", "chapterMarkers", false},
    };
    for (const auto& r : relationships) {
        const auto* entity = model->entityNamed(r.entity);
        const auto index = entity->relationshipIndex(r.name);
        ASSERT_TRUE(index) << r.entity << "." << r.name;
        const auto& rel = entity->relationships()[*index];
        EXPECT_EQ(rel.destination->name(), r.destination);
        EXPECT_EQ(rel.inverseName, r.inverse);
        EXPECT_EQ(rel.toMany, r.toMany);
    }
    // The superentity links tie the tables together: HVMediaModule sits under HVMediaRoot and
    // HVPicture under HVMedia.
    EXPECT_EQ(model->entityNamed("HVMediaModule")->superentity()->name(), "HVMediaRoot");
    EXPECT_EQ(model->entityNamed("HVPicture")->superentity()->name(), "HVMedia");
}

TEST(MediaModel, ModelsThatCannotWorkAreRefused) {
    using Spec = ManagedObjectModel::EntitySpec;
    // Spec fields are name, superentity, attributes and relationships. Each model fails for one
    // cause, in order: a duplicate entity, a missing superentity, a duplicate attribute, an
    // inverse absent from the destination, both sides to-one, both sides to-many, and a
    // superentity cycle.
    const std::vector<std::vector<Spec>> bad = {
        {{"A", "", {}, {}}, {"A", "", {}, {}}},
        {{"A", "Missing", {}, {}}},
        {{"A", "", {{"x", AttributeType::String}, {"x", AttributeType::Double}}, {}}},
        {{"A", "", {}, {{"b", "B", "a", false}}}, {"B", "", {}, {}}},
        {{"A", "", {}, {{"b", "B", "a", false}}}, {"B", "", {}, {{"a", "A", "b", false}}}},
        {{"A", "", {}, {{"b", "B", "a", true}}}, {"B", "", {}, {{"a", "A", "b", true}}}},
        {{"A", "B", {}, {}}, {"B", "A", {}, {}}},
    };
    for (std::size_t i = 0; i < bad.size(); ++i) {
        HVError error;
        // A refusal must both return empty and fill the error description; the streamed index
        // names the failing model.
        EXPECT_FALSE(ManagedObjectModel::create(bad[i], 1, &error)) << i;
        EXPECT_FALSE(error.description.empty()) << i;
    }
}

TEST(MediaModel, ModuleSortIndexIsTheFirstCharacterAsSignedByte) {
    // Expected values are the first character's code kept as a signed 8-bit number. 'B' gives 66
    // whatever follows it. É is 201, and 201 - 256 = -55. € is 0x20AC, whose low byte 0xAC = 172
    // gives -84. An empty title gives 0.
    const std::pair<std::string, int> cases[] = {
        {"Bible", 66}, {"B", 66}, {"Watchtower", 87}, {"a", 97},     {"Écrits", -55}, {"€uro", -84},
        {"😀 x", 61},   {"", 0},   {"\xff", -1},       {"\xc3", -61},
    };
    for (const auto& [title, expected] : cases) {
        EXPECT_EQ(HVMediaModule::sortIndexForTitle(title), expected) << title;
    }
}

TEST(MediaModel, MarkerTimesSurviveTheFile) {
    hvtest::TempDir dir;
    const std::string path = dir / "Movies.halvena";
    // Each spec gives file name, section, sortIndex, marker start times and the file's duration;
    // the second media has no markers at all.
    storetest::writeModuleStore(
        path, "Books", {{"Books/three.m4v", "Books", 0, {0, 60, 150}, 200}, {"Books/none.m4v", "Books", 1, {}, 5}});
    auto coordinator = storetest::newCoordinator();
    ASSERT_TRUE(coordinator->addPersistentStore(path));
    ManagedObjectContext context(coordinator);

    const auto three =
        HVMedia::cast(context.fetchObjectsForEntityName("HVMedia", "fileName == %@", "Books/three.m4v").at(0));
    // Each marker ends where the next one starts, and the last ends at the duration: starts 0, 60
    // and 150 with duration 200 give ends 60, 150 and 200. Indexes count from 1.
    const auto markers = three.sortedMarkers();
    ASSERT_EQ(markers.size(), 3u);
    const double starts[] = {0, 60, 150}, ends[] = {60, 150, 200};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(markers[k].index(), k + 1);
        EXPECT_EQ(markers[k].startTime(), starts[k]);
        EXPECT_EQ(markers[k].endTime(), ends[k]);
        // The back link from each marker returns a handle equal to the media it was fetched from.
        EXPECT_EQ(markers[k].hvMedia(), three);
    }
    // A quoted literal in the format finds the row just as the %@ argument does above.
    const auto none = HVMedia::cast(context.fetchObjectsForEntityName("HVMedia", "fileName == 'Books/none.m4v'").at(0));
    EXPECT_TRUE(none.chapterMarkers().empty());
    EXPECT_TRUE(none.sortedMarkers().empty());

    // Sorted by index whatever order they were stored in.
    auto shuffled = HVMedia::insertNewObject(context);
    // Inserted as 3, 1, 2 so that insertion order and index order differ; these objects are never
    // saved.
    for (int index : {3, 1, 2}) {
        auto marker = HVChapterMarker::insertNewObject(context);
        marker.setIndex(index);
        shuffled.addChapterMarkersObject(marker);
    }
    std::vector<std::int64_t> order;
    for (const auto& m : shuffled.sortedMarkers()) order.push_back(*m.index());
    EXPECT_EQ(order, (std::vector<std::int64_t>{1, 2, 3}));
}

// The fixture's at() gives paths outside the media root; the last step shows that a media root of
// "~" reaches that same directory.
class MediaFileTest : public hvtest::TempHome {};

TEST_F(MediaFileTest, FileExistsUnderTheMediaRoot) {
    const std::string root = HVAppSettings::mediaRootDirectory();
    hvtest::writeFile(root + "/Books/a.m4v", "movie");
    hvtest::writeFile(at("outside.m4v"), "movie");
    ManagedObjectContext context(storetest::newCoordinator());
    auto media = HVMedia::insertNewObject(context);
    struct Case {
        std::optional<std::string> fileName;
        bool exists;
    };
    // Only a relative name of an existing file under the root counts. A missing file, no name, an
    // empty name, an escape with "..", an absolute path, and even a ".." path that comes back to
    // the same file all give false.
    const Case cases[] = {
        {"Books/a.m4v", true},        {"Books/b.m4v", false},     {std::nullopt, false},           {"", false},
        {"../../outside.m4v", false}, {at("outside.m4v"), false}, {"Books/../Books/a.m4v", false},
    };
    for (const auto& c : cases) {
        media.setFileName(c.fileName);
        // value_or("nil") labels the case with no name in the failure message.
        EXPECT_EQ(media.fileExists(), c.exists) << c.fileName.value_or("nil");
    }
    media.setFileName("Books/a.m4v");
    // filePath is the root and the relative name joined with "/".
    EXPECT_EQ(media.filePath(), root + "/Books/a.m4v");
    // Moved away: gone, while the item stays.
    fs::rename(root + "/Books/a.m4v", at("moved.m4v"));
    EXPECT_FALSE(media.fileExists());
    // The media root is read from the settings on every call (with "~" expanded).
    UserDefaults::standard().setString(kMediaRootDirKey, "~");
    // moved.m4v now lies directly in the directory "~" expands to, so the same object finds it
    // without being reloaded.
    media.setFileName("moved.m4v");
    EXPECT_TRUE(media.fileExists());
}

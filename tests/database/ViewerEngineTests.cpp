// The database viewer's list fetches, time texts, copied marker texts and the
// chapter-following scroll target.
#include "TestSupport.h"
#include "database/HVDatabaseViewerEngine.h"
#include "store/HVMediaModel.h"
#include "store/HVMediaModule.h"
#include "store/PersistentStoreCoordinator.h"

#include <gtest/gtest.h>

using namespace hv;

// Checks the database viewer engine in two ways. Table-driven cases cover its static helpers: time
// texts, the speed list, the chapter scroll row and the full-screen screen index. A fixture opens
// a store file in a temporary directory and inserts two modules with media. It then checks the
// section and title fetches, which filter by a module predicate, along with the log lines they
// write, and the marker texts, including a callback read once per line.
TEST(ViewerEngine, TimeTexts) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "00:00"},         {59.99, "00:59"},    {61, "01:01"},
        {3599, "59:59"},      {3599.9, "59:59"},   {3600, "01:00:00"},
        {3661.5, "01:01:01"}, {36000, "10:00:00"}, {360000, "100:00:00"},
        {-0.4, "00:00"},      {-75, "00:00"},      {std::numeric_limits<double>::quiet_NaN(), "00:00"},
    };
    // The cases show that seconds are cut, not rounded, so 59.99 gives 00:59. Hours appear from
    // 3600 on with no two-digit cap, so 360000 gives 100:00:00. Negative or NaN input gives 00:00,
    // and the streamed seconds name the failing case.
    for (const auto& c : cases)
        EXPECT_EQ(HVDatabaseViewerEngine::stringFromTimeInterval(c.seconds), c.text) << c.seconds;
}

TEST(ViewerEngine, SpeedChoicesInOrder) {
    EXPECT_EQ(HVDatabaseViewerEngine::speedChoices(), (std::vector<double>{0.5, 0.75, 1.0, 1.25, 1.5, 2.0, 3.0, 4.0}));
}

TEST(ViewerEngine, ScrollTargetKeepsThePlayingChapterNearTheMiddle) {
    const struct {
        int chapter, visible, count;
        std::optional<int> row;
    } cases[] = {
        {0, 10, 30, 5},   {3, 7, 30, 6}, {25, 10, 30, std::nullopt},
        {24, 10, 30, 29}, {0, 0, 1, 0},  {0, 4, 0, std::nullopt},
    };
    // The expected rows fit the chapter plus half the visible rows, rounded down: 0 with 10
    // visible gives 5 and 3 with 7 gives 6. Chapter 24 gives 29, the last of 30 rows, while 25
    // would give 30, so there is no target. An empty list gives none either.
    for (const auto& c : cases) {
        EXPECT_EQ(HVDatabaseViewerEngine::scrollRowForChapter(c.chapter, c.visible, c.count), c.row) << c.chapter;
    }
}

TEST(ViewerEngine, FullScreenTakesTheSecondScreenOnlyWhenThereIsOne) {
    const struct {
        bool useSecond;
        int screens, index;
    } cases[] = {{false, 1, 0}, {true, 1, 0}, {true, 0, 0}, {false, 2, 0}, {true, 2, 1}, {true, 3, 1}};
    // Index 1 is expected only when the second screen is wanted and at least two screens exist;
    // one screen, no screens or a declined second screen all give 0.
    for (const auto& c : cases) {
        EXPECT_EQ(HVDatabaseViewerEngine::fullScreenIndex(c.useSecond, c.screens), c.index) << c.useSecond << c.screens;
    }
}

class ViewerEngineStore : public ::testing::Test {
protected:
    void SetUp() override {
        coordinator = std::make_shared<PersistentStoreCoordinator>(HVMediaModel::loadModel());
        // ASSERT_TRUE ends SetUp when the store can't be added, so the test body never runs
        // against a coordinator without a store.
        ASSERT_TRUE(coordinator->addPersistentStore(dir / "Viewer.halvena"));
        context = std::make_unique<ManagedObjectContext>(coordinator);
        bible = module("Bible");
        songs = module("Songs");
    }
    HVMediaModule module(const std::string& title) {
        auto m = HVMediaModule::insertNewObject(*context);
        m.setTitle(title);
        return m;
    }
    // The title repeats the file name, and setModule is what lets of(m) select the item.
    HVMedia media(const HVMediaModule& m, const std::string& file, const std::string& section, int sortIndex) {
        auto item = HVMedia::insertNewObject(*context);
        item.setFileName(file);
        item.setTitle(file);
        item.setSectionName(section);
        item.setSortIndex(sortIndex);
        item.setModule(m);
        return item;
    }
    HVChapterMarker marker(int index, const std::string& title, double start) {
        auto item = HVChapterMarker::insertNewObject(*context);
        item.setIndex(index);
        item.setTitle(title);
        item.setStartTime(start);
        return item;
    }
    Predicate of(const HVMediaModule& m) { return *Predicate::withFormat("module == %@", m); }

    // Declared before the store members, so it is destroyed after them and the directory outlives
    // the coordinator and context.
    hvtest::TempDir dir;
    std::shared_ptr<PersistentStoreCoordinator> coordinator;
    std::unique_ptr<ManagedObjectContext> context;
    HVMediaModule bible, songs;
};

TEST_F(ViewerEngineStore, SectionsAreDistinctSortedAndOfTheModuleOnly) {
    media(bible, "b/Genesis.m4v", "Law", 1);
    media(bible, "b/Matthew.m4v", "Gospels", 5);
    media(bible, "b/Exodus.m4v", "Law", 1);
    media(bible, "b/Acts.m4v", "Acts", 5);
    media(songs, "s/One.m4v", "Kingdom Songs", 0);
    hvtest::LogCapture log;
    // Four media hold three distinct sections. The expected order puts Law (sort index 1) first,
    // then Acts before Gospels, which share index 5, and the Songs section is left out.
    EXPECT_EQ(HVDatabaseViewerEngine::groupData(*context, of(bible)),
              (std::vector<std::string>{"Law", "Acts", "Gospels"}));
    EXPECT_TRUE(log.contains("HViOSDatabaseViewController: loadData:loaded 3 group records"));
    EXPECT_EQ(HVDatabaseViewerEngine::groupData(*context, of(songs)), std::vector<std::string>{"Kingdom Songs"});
    EXPECT_TRUE(HVDatabaseViewerEngine::groupData(*context, of(module("Empty"))).empty());
}

TEST_F(ViewerEngineStore, TitlesOfOneSectionOfTheModule) {
    media(bible, "b/Exodus.m4v", "Law", 2);
    media(bible, "b/Genesis.m4v", "Law", 1);
    media(bible, "b/Matthew.m4v", "Gospels", 5);
    media(songs, "s/Law.m4v", "Law", 0);
    hvtest::LogCapture log;
    std::vector<std::string> files;
    for (const auto& title : HVDatabaseViewerEngine::titlesForSection(*context, "Law", of(bible))) {
        files.push_back(title.fileName().value_or(""));
    }
    // Genesis comes first although it was inserted second, because its sort index is 1 against 2.
    // The Songs item in Law is excluded by the module predicate.
    EXPECT_EQ(files, (std::vector<std::string>{"b/Genesis.m4v", "b/Exodus.m4v"}));
    EXPECT_TRUE(log.contains("HViOSDatabaseViewController: updateTitles: loaded 2 records"));
    EXPECT_TRUE(HVDatabaseViewerEngine::titlesForSection(*context, "Psalms", of(bible)).empty());
}

TEST_F(ViewerEngineStore, MarkerTexts) {
    const std::vector<HVChapterMarker> markers{marker(1, "Opening", 0), marker(2, "Middle part", 75.4),
                                               marker(3, "Long", 3725)};
    EXPECT_EQ(HVDatabaseViewerEngine::markersText(markers, false), "1 Opening\n2 Middle part\n3 Long\n");
    // With times, the start is split into hours, minutes and seconds, with leading zero units
    // dropped and fractions cut. So 75.4 gives 1 m 15 s, 3725 gives 1 h 2 m 5 s and 0 gives 0 s.
    EXPECT_EQ(HVDatabaseViewerEngine::markersText(markers, true),
              "1 Opening (0 s)\n2 Middle part (1 m 15 s)\n3 Long (1 h 2 m 5 s)\n");
    // The modifier is read at each line: released after the first line.
    int asked = 0;
    // asked++ == 0 holds only on the first call, so only the first line gets the extra newline
    // that the held modifier adds.
    EXPECT_EQ(HVDatabaseViewerEngine::markersText(markers, false, [&] { return asked++ == 0; }),
              "1 Opening\n\n2 Middle part\n3 Long\n");
    // No markers give an empty text, not a lone newline.
    EXPECT_EQ(HVDatabaseViewerEngine::markersText({}, true), "");
}

/*
 * Runs HViOSDatabaseGeneratorUtil over sync packages built in a temporary home with real media
 * made by ffmpeg, then opens the generated store and checks its module, media, picture and chapter
 * markers. generate() follows the page's call order, prepareDatabase before
 * addHVMediasToiOSDatabase, and records the added and ignored counts. Recording progress, delegate
 * and host objects capture every status, step and callback, so tests can check the number of
 * steps, that the delegate hears once per run, and whether stores were reloaded. The failure tests
 * check that a run that cannot finish leaves the package file, the store path and the load list as
 * they were.
 */
#include "TestSupport.h"
#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/KDUtility.h"
#include "core/UserDefaults.h"
#include "database/HViOSDatabaseGeneratorUtil.h"
#include "packages/HVPackageConstants.h"
#include "packages/HVSharingPackageFile.h"
#include "packages/HVSharingPackageManager.h"
#include "store/HVChapterMarker.h"
#include "store/HVDatabaseStores.h"
#include "store/HVMediaModel.h"
#include "store/HVMediaModule.h"
#include "store/HVPicture.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>

using namespace hv;
namespace fs = std::filesystem;

namespace {

// A short movie made by ffmpeg: tiny picture, three chapters at 0, 1 and 2.25 s, a title.
void makeMovie(const std::string& path, const std::string& title) {
    fs::create_directories(fs::path(path).parent_path());
    // The chapters go into a metadata file beside the movie, read as a second input.
    // TIMEBASE=1/1000 makes START and END milliseconds, so 2250 means 2.25 s.
    const std::string meta = path + ".ffmeta";
    hvtest::writeFile(meta, ";FFMETADATA1\ntitle=" + title +
                                "\n\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=One\n"
                                "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2250\ntitle=Two\n"
                                "[CHAPTER]\nTIMEBASE=1/1000\nSTART=2250\nEND=3000\ntitle=Three\n");
    // -map 0 takes the picture from the test source, while -map_metadata 1 and -map_chapters 1
    // take the title and chapters from the metadata file. The video lasts 3 s, so the last chapter
    // ends with the file.
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=32x24:rate=10:duration=3 -i '" +
                                meta + "' -map 0 -map_metadata 1 -map_chapters 1 -c:v libx264 -preset ultrafast '" +
                                path + "'";
    // ASSERT inside a void helper only returns from the helper; the calling test is still marked
    // as failed.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    fs::remove(meta);
}

// One 8x8 frame of a single colour, written in the format the file extension names.
void makePicture(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i color=c=blue:size=8x8 -frames:v 1 '" + path + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

// Records what the generator reports. reset sets max to 100 and value to 0, and onIncrement runs
// after each step, which is how a test cancels part-way.
struct RecordingProgress : HVGeneratorProgress {
    double max = 0, value = 0;
    std::vector<std::string> statuses;
    std::function<void()> onIncrement;
    int increments = 0;
    void setMaxValue(double m) override { max = m; }
    double maxValue() const override { return max; }
    void incrementBy(double d) override {
        value += d;
        ++increments;
        if (onIncrement) onIncrement();
    }
    void reset() override {
        max = 100;
        value = 0;
    }
    void setStatus(const std::string& text) override { statuses.push_back(text); }
};

// Counts doneWithAction calls, which the tests expect once per run whatever its outcome.
struct CountingDelegate : HViOSDatabaseGeneratorUtilDelegate {
    int done = 0;
    void doneWithAction() override { ++done; }
};

// Counts unloads and reloads; it hands out no coordinator.
struct RecordingHost : HVDatabaseHost {
    int unloads = 0, reloads = 0;
    void unloadAllDatabases() override { ++unloads; }
    void reloadSourceListFromCoreData() override { ++reloads; }
    std::shared_ptr<PersistentStoreCoordinator> applicationCoordinator() override { return nullptr; }
};

class GeneratorTest : public hvtest::TempHome {
protected:
    // The media root is read once per test, after the disk structure is in place.
    void SetUp() override {
        TempHome::SetUp();
        HVAppSettings::checkDiskStructure();
        media = HVAppSettings::mediaRootDirectory();
    }
    // Writes a sync package listing each name under fileName, in the order given. Media sort
    // indexes do not follow this order; they come from the names once sorted.
    void writePackage(const std::string& name, const std::vector<std::string>& fileNames) {
        Plist::ArrayItems files;
        for (const auto& f : fileNames) {
            Plist entry = Plist::dict();
            entry.set("fileName", f);
            files.push_back(entry);
        }
        Plist package = Plist::dict();
        package.set("files", Plist(files));
        ASSERT_TRUE(HVSharingPackageFile::write(HVSharingPackageManager::fileNameForSyncPackage(name), package));
    }
    // Runs a generation as the database page does.
    void generate(const std::string& name) {
        HViOSDatabaseGeneratorUtil generator;
        generator.delegate = &delegate;
        generator.host = &host;
        generator.progressIndicator = &progress;
        // With cancelAfter set, the stop flag is raised as soon as the step count reaches it, so
        // cancelAfter = 1 stops the run after its first step.
        if (cancelAfter > 0) {
            progress.onIncrement = [&] {
                if (progress.increments >= cancelAfter) generator.shouldStop = true;
            };
        }
        generator.prepareDatabase(name);
        generator.addHVMediasToiOSDatabase(name);
        added = generator.addedCount();
        ignored = generator.ignoredCount();
    }
    // Opens the generated store with a fresh coordinator and fetches every HVMediaModule. The
    // context is handed back through keep so that it stays alive while the caller uses the
    // returned modules.
    std::vector<HVMediaModule> modulesOf(const std::string& name, std::shared_ptr<ManagedObjectContext>* keep) {
        auto coordinator = std::make_shared<PersistentStoreCoordinator>(HVMediaModel::loadModel());
        EXPECT_TRUE(coordinator->addPersistentStore(HViOSDatabaseGeneratorUtil::databasePathForPackage(name)));
        *keep = std::make_shared<ManagedObjectContext>(coordinator);
        std::vector<HVMediaModule> modules;
        for (auto& o : (*keep)->fetchObjectsForEntityName("HVMediaModule")) modules.push_back(HVMediaModule::cast(o));
        return modules;
    }
    std::vector<std::string> loadListNames() {
        std::vector<std::string> names;
        for (const auto& e : HVDatabaseStores::databasesToLoad()) names.push_back(e.get("databaseName")->stringValue());
        return names;
    }
    // Names of the package's entries in file order; an entry without a fileName reads as an empty
    // string.
    std::vector<std::string> packageFileNames(const std::string& name) {
        std::vector<std::string> names;
        const Plist package = HVSharingPackageFile::read(HVSharingPackageManager::fileNameForSyncPackage(name));
        for (const Plist* e : HVSharingPackageFile::fileEntries(package)) {
            names.push_back(HVSharingPackageFile::stringValue(*e, "fileName").value_or(""));
        }
        return names;
    }

    std::string media;
    RecordingProgress progress;
    CountingDelegate delegate;
    RecordingHost host;
    // 0 means never cancel.
    int cancelAfter = 0;
    int added = 0, ignored = 0;
};

}  // namespace

TEST_F(GeneratorTest, TwoLevelPackageWithMoviesAndAPicture) {
    makeMovie(media + "/Books/b10.m4v", "Tenth");
    makeMovie(media + "/Books/b2.m4v", "Second");
    makePicture(media + "/Books/cover.png");
    hvtest::writeFile(media + "/Books/broken.m4v", "not a movie");
    hvtest::writeFile(media + "/Books/notes.txt", "skip me");
    // Six entries: two movies, a picture, a file that is not a movie, a text file and a .DS_Store.
    // The first three are added and broken.m4v is ignored. The text and .DS_Store entries drop out
    // without a step, which makes four steps in all.
    writePackage("Books", {"Books/b10.m4v", "Books/notes.txt", "Books/cover.png", "Books/b2.m4v", "Books/broken.m4v",
                           "Books/.DS_Store"});
    hvtest::LogCapture log;
    generate("Books");

    EXPECT_EQ(delegate.done, 1);  // told once, although the database also went into its package
    EXPECT_EQ(host.unloads, 1);
    EXPECT_EQ(host.reloads, 1);
    EXPECT_EQ(added, 3);
    EXPECT_EQ(ignored, 1);
    EXPECT_TRUE(log.contains("addHVMediasToiOSDatabase: Ignoring this file: Books/broken.m4v"));
    EXPECT_EQ(progress.increments, 4);  // the text and the .DS_Store entries take no step
    // The status says which file stayed out and why, not only the log.
    EXPECT_EQ(progress.statuses.back(),
              "Complete. Skipped 1 file that is not in the database: Books/broken.m4v (not a movie this program can "
              "read).");
    EXPECT_EQ(loadListNames(), (std::vector<std::string>{"Playlists.halvena", "Books.halvena"}));
    // The database's own entry goes to the front of the package's file list.
    EXPECT_EQ(packageFileNames("Books").front(), "Databases/Books.halvena");

    std::shared_ptr<ManagedObjectContext> context;
    const auto modules = modulesOf("Books", &context);
    ASSERT_EQ(modules.size(), 1u);
    const HVMediaModule& module = modules[0];
    EXPECT_EQ(module.title(), "Books");
    EXPECT_EQ(module.sortIndex(), 66);
    EXPECT_EQ(module.sectionName(), "Library");
    EXPECT_EQ(module.useTwoLevelsOnly(), true);
    auto medias = module.medias();
    // Media come back in no fixed order, so they are sorted by sortIndex before checking.
    ASSERT_EQ(medias.size(), 3u);
    std::sort(medias.begin(), medias.end(),
              [](const HVMedia& a, const HVMedia& b) { return a.sortIndex() < b.sortIndex(); });
    // Positions in the sorted list: .DS_Store, b2, b10 (digit runs by value), broken, cover, notes.
    EXPECT_EQ(medias[0].fileName(), "Books/b2.m4v");
    // Each media keeps its position among all six package names once sorted, so b2 is 1 and cover
    // is 4, although positions 0, 3 and 5 are not in the store.
    EXPECT_EQ(medias[0].sortIndex(), 1);
    EXPECT_EQ(medias[0].title(), "Second");
    EXPECT_EQ(medias[0].sectionName(), "Books");
    EXPECT_EQ(medias[0].mainCategory(), "Books");
    EXPECT_EQ(medias[1].fileName(), "Books/b10.m4v");
    EXPECT_EQ(medias[1].sortIndex(), 2);
    EXPECT_EQ(medias[2].fileName(), "Books/cover.png");
    EXPECT_EQ(medias[2].sortIndex(), 4);
    const HVPicture picture = HVPicture::cast(medias[2]);
    ASSERT_TRUE(picture);
    // A picture plays for a fixed 5 seconds and has no file duration of its own.
    EXPECT_EQ(picture.playDuration(), 5.0);
    EXPECT_EQ(picture.title(), "cover");
    EXPECT_FALSE(picture.fileDuration().has_value());

    // Markers are numbered from 1. Each ends where the next one starts, and the last ends at the
    // movie's own duration, which must be within 0.2 s of the 3 s asked for.
    const auto markers = medias[0].sortedMarkers();
    ASSERT_EQ(markers.size(), 3u);
    const double duration = medias[0].fileDuration().value_or(0);
    EXPECT_NEAR(duration, 3.0, 0.2);
    const char* titles[] = {"One", "Two", "Three"};
    const double starts[] = {0, 1.0, 2.25};
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(markers[k].index(), static_cast<std::int64_t>(k + 1));
        EXPECT_EQ(markers[k].title(), titles[k]);
        EXPECT_NEAR(markers[k].startTime().value_or(-1), starts[k], 0.01);
        const double end = k < 2 ? markers[k + 1].startTime().value_or(-1) : duration;
        EXPECT_DOUBLE_EQ(markers[k].endTime().value_or(-1), end);
    }
    // The chapter from 0 to 1 s reads 1 s, and the whole movie reads 3 s.
    EXPECT_EQ(markers[0].niceDuration(), "1 s");
    EXPECT_EQ(medias[0].niceDuration(), "3 s");
}

// refreshLocalSharingPackages builds the package list first, so the test can see the run update
// that existing entry to the with-database status image. The second run replaces the store, and
// neither the load list nor the package gains a second entry.
TEST_F(GeneratorTest, GeneratingTwiceReplacesTheStoreAndKeepsOneEntryEach) {
    makeMovie(media + "/Talks/Assembly/zeal.m4v", "Zeal");
    writePackage("Talks", {"Talks/Assembly/zeal.m4v"});
    // A package list already made is brought up to date by the run.
    auto& manager = HVSharingPackageManager::sharedManager();
    manager.refreshLocalSharingPackages();
    generate("Talks");
    generate("Talks");
    const auto listed = manager.listOfAdvancedSyncPackages();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].get(kPackageListStatusImageKey)->stringValue(), kStatusImageWithDatabase);
    EXPECT_EQ(delegate.done, 2);
    EXPECT_EQ(loadListNames(), (std::vector<std::string>{"Playlists.halvena", "Talks.halvena"}));
    EXPECT_EQ(packageFileNames("Talks"),
              (std::vector<std::string>{"Databases/Talks.halvena", "Talks/Assembly/zeal.m4v"}));
    std::shared_ptr<ManagedObjectContext> context;
    const auto modules = modulesOf("Talks", &context);
    ASSERT_EQ(modules.size(), 1u);
    // One level deeper than the package folder: not a two-level module.
    EXPECT_FALSE(modules[0].useTwoLevelsOnly().has_value());
    ASSERT_EQ(modules[0].medias().size(), 1u);
    // Under this root, the folder is the section and the first letter of the file name is the main
    // category.
    EXPECT_EQ(modules[0].medias()[0].sectionName(), "Assembly");
    EXPECT_EQ(modules[0].medias()[0].mainCategory(), "z");
}

// A file with a label is left out without a progress step, so two files give one addition and one
// step. Where labels cannot be set, the test is skipped.
TEST_F(GeneratorTest, LabelledFilesStayOutWithoutAProgressStep) {
    makeMovie(media + "/Books/keep.m4v", "Keep");
    makeMovie(media + "/Books/red.m4v", "Red");
    if (!KDUtility::setFinderLabelForPath(media + "/Books/red.m4v", 6)) GTEST_SKIP() << "no user xattrs here";
    writePackage("Books", {"Books/keep.m4v", "Books/red.m4v"});
    generate("Books");
    EXPECT_EQ(added, 1);
    EXPECT_EQ(progress.increments, 1);
}

// Adding to the package is switched off, so only the store and the load list could change.
// Cancelling after the first step leaves one file added, removes the half-made store, lists
// nothing new and still tells the delegate once.
TEST_F(GeneratorTest, CancelDeletesThePartialStoreAndLeavesTheLists) {
    makeMovie(media + "/Books/a.m4v", "A");
    makeMovie(media + "/Books/b.m4v", "B");
    writePackage("Books", {"Books/a.m4v", "Books/b.m4v"});
    UserDefaults::standard().setBool(kAddiOSDatabaseToPackageKey, false);
    cancelAfter = 1;
    generate("Books");
    EXPECT_EQ(added, 1);
    EXPECT_EQ(delegate.done, 1);
    EXPECT_EQ(progress.statuses.back(), "Canceled.");
    EXPECT_FALSE(fs::exists(HViOSDatabaseGeneratorUtil::databasePathForPackage("Books")));
    EXPECT_EQ(loadListNames(), std::vector<std::string>{"Playlists.halvena"});
    EXPECT_EQ(packageFileNames("Books"), (std::vector<std::string>{"Books/a.m4v", "Books/b.m4v"}));
}

// With the package setting off, the database is listed, but the package file keeps its entries and
// the host is never asked to reload.
TEST_F(GeneratorTest, WithoutThePackageSettingTheDatabaseIsOnlyListed) {
    makeMovie(media + "/Books/a.m4v", "A");
    writePackage("Books", {"Books/a.m4v", "../outside.m4v"});
    UserDefaults::standard().setBool(kAddiOSDatabaseToPackageKey, false);
    generate("Books");
    EXPECT_EQ(delegate.done, 1);
    EXPECT_EQ(host.reloads, 0);
    EXPECT_EQ(ignored, 1);  // a name that climbs out of the media folder is never opened
    EXPECT_EQ(loadListNames(), (std::vector<std::string>{"Playlists.halvena", "Books.halvena"}));
    EXPECT_EQ(packageFileNames("Books"), (std::vector<std::string>{"Books/a.m4v", "../outside.m4v"}));
    // A missing package gives a module without media.
    generate("Nothing");
    std::shared_ptr<ManagedObjectContext> context;
    const auto modules = modulesOf("Nothing", &context);
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_TRUE(modules[0].medias().empty());
}

// A second add of the same name is ignored; the list holds the default entry plus one, switched
// on.
TEST_F(GeneratorTest, AddNewDatabaseListsOnce) {
    HViOSDatabaseGeneratorUtil::addNewDatabase("A.halvena");
    HViOSDatabaseGeneratorUtil::addNewDatabase("A.halvena");
    const auto entries = HVDatabaseStores::databasesToLoad();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].get("databaseName")->stringValue(), "A.halvena");
    EXPECT_TRUE(entries[1].get("shouldLoad")->boolValue());
}

// Three ways for the store write to fail, each arranged and then undone around one run. Every case
// must end with a status beginning "Failed: cannot write the database: ", the delegate told once
// and no reload. The package file must be unchanged, nothing may be left at the store path, and
// the load list must be as before.
TEST_F(GeneratorTest, ARunThatCannotWriteItsStoreFailsAndOffersNothing) {
    makeMovie(media + "/Books/a.m4v", "A");
    writePackage("Books", {"Books/a.m4v"});
    const std::string databases = HVAppSettings::databasesDirectory();
    const std::string store = HViOSDatabaseGeneratorUtil::databasePathForPackage("Books");
    const std::string packagePath = HVSharingPackageManager::fileNameForSyncPackage("Books");
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<void()> undo;
    };
    // The file-size limit is saved once, before any case changes it, so the third case's undo can
    // restore the original.
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    const Case cases[] = {
        {"the databases folder is a file",
         [&] {
             // With a plain file where the databases folder should be, nothing can be created
             // inside it.
             fs::remove_all(databases);
             hvtest::writeFile(databases, "a file");
         },
         [&] {
             fs::remove(databases);
             fs::create_directories(databases);
         }},
        {"a folder stands where the store goes",
         [&] {
             // A non-empty folder at the store path; the undo step also checks that its file
             // survived the failed run.
             fs::create_directories(store);
             hvtest::writeFile(store + "/keep", "mine");
         },
         [&] {
             EXPECT_EQ(hvtest::readFile(store + "/keep"), "mine");
             fs::remove_all(store);
         }},
        // A full disk: writes beyond a few pages fail.
        {"the disk is full",
         [&] {
             ::signal(SIGXFSZ, SIG_IGN);
             // RLIMIT_FSIZE caps the size of files this process may write, here at 8192 bytes.
             // SIGXFSZ ends the process by default when a write passes the cap, so it is ignored
             // first and the write fails with an error instead.
             struct rlimit small = saved;
             small.rlim_cur = 8192;
             ::setrlimit(RLIMIT_FSIZE, &small);
         },
         [&] {
             ::setrlimit(RLIMIT_FSIZE, &saved);
             ::signal(SIGXFSZ, SIG_DFL);
         }},
    };
    for (const auto& c : cases) {
        // The package is read before each case so that its contents can be compared after the run.
        const std::string packageBefore = hvtest::readFile(packagePath);
        progress.statuses.clear();
        delegate.done = 0;
        host.reloads = 0;
        c.arrange();
        generate("Books");
        c.undo();
        ASSERT_FALSE(progress.statuses.empty()) << c.what;
        // rfind with a start of 0 can only match at position 0, so this checks that the status
        // begins with the prefix.
        EXPECT_EQ(progress.statuses.back().rfind("Failed: cannot write the database: ", 0), 0u)
            << c.what << ": " << progress.statuses.back();
        EXPECT_EQ(delegate.done, 1) << c.what;
        EXPECT_EQ(host.reloads, 0) << c.what;
        EXPECT_EQ(hvtest::readFile(packagePath), packageBefore) << c.what << ": the package must not change";
        EXPECT_FALSE(fs::exists(store)) << c.what;
        EXPECT_EQ(loadListNames(), std::vector<std::string>{"Playlists.halvena"}) << c.what;
    }
    // Afterwards a run with room finishes as before.
    generate("Books");
    // The folder, the limit and the signal were all restored, so this run completes and puts the
    // database first in the package.
    EXPECT_EQ(progress.statuses.back(), "Complete.");
    EXPECT_EQ(packageFileNames("Books"), (std::vector<std::string>{"Databases/Books.halvena", "Books/a.m4v"}));
}

// The package text is cut off mid-dictionary and cannot be parsed. The run must fail with a read
// error, leave the file exactly as written and create no store.
TEST_F(GeneratorTest, ADamagedPackageIsNeitherUsedNorWrittenOver) {
    const std::string packagePath = HVSharingPackageManager::fileNameForSyncPackage("Books");
    const std::string damaged = "<plist><dict><key>files</key><array><dict><key>fileName</key>";
    hvtest::writeFile(packagePath, damaged);
    generate("Books");
    EXPECT_EQ(progress.statuses.back().rfind("Failed: cannot read the package: ", 0), 0u) << progress.statuses.back();
    EXPECT_EQ(delegate.done, 1);
    EXPECT_EQ(hvtest::readFile(packagePath), damaged);
    EXPECT_FALSE(fs::exists(HViOSDatabaseGeneratorUtil::databasePathForPackage("Books")));
    // Asked directly, the package is not written over either.
    HVError error;
    // Asked directly to add a database to that package, the call refuses and fills in the error's
    // description.
    EXPECT_FALSE(HViOSDatabaseGeneratorUtil::addNewDatabaseToSharingPackage("Books.halvena", &error));
    EXPECT_FALSE(error.description.empty());
    EXPECT_EQ(hvtest::readFile(packagePath), damaged);
}

// Names holding a tab or a newline are skipped. The status and the log show the control character
// as a backslash escape, and the status names only the first of the two.
TEST_F(GeneratorTest, NamesThatAreNotCleanTextStayOutOfTheStore) {
    makeMovie(media + "/Books/a.m4v", "A");
    writePackage("Books", {"Books/a.m4v", "Books/tab\tname.m4v", "Books/line\nbreak.m4v"});
    hvtest::LogCapture log;
    generate("Books");
    EXPECT_EQ(added, 1);
    EXPECT_EQ(ignored, 2);
    EXPECT_EQ(progress.statuses.back(),
              "Complete. Skipped 2 files whose names are not valid text, the first: Books/tab\\tname.m4v");
    EXPECT_TRUE(
        log.contains("addHVMediasToiOSDatabase: Ignoring this file, its name is not valid text: "
                     "Books/line\\nbreak.m4v"));
    std::shared_ptr<ManagedObjectContext> context;
    const auto modules = modulesOf("Books", &context);
    ASSERT_EQ(modules.size(), 1u);
    ASSERT_EQ(modules[0].medias().size(), 1u);
    EXPECT_EQ(modules[0].medias()[0].fileName(), "Books/a.m4v");
}

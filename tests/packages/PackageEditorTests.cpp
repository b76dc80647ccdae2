/*
 * Drives the package editor through loading, adding, marking and building packages in a temporary
 * home whose packages folder SetUp creates. An editor is built from a list entry holding a title
 * and a package path, plus a flag saying whether it updates an existing package.
 * loadCurrentSharingPackage then merges the package's entries with the files under its target
 * folder into ordered rows. Rows change through addFiles, addAllFilesAtRoot, setRowChecked and the
 * smart copy control. startOrStop runs a build that waitForBuild waits on, buildSyncPackage
 * returns the build's result directly, and both report through the listener and delegate.
 */
#include "PackageTestSupport.h"
#include "TestSupport.h"
#include "core/Clock.h"
#include "core/HVConstants.h"
#include "core/KDUtility.h"
#include "core/NotificationCenter.h"
#include "packages/HVDesktopUtil+Packages.h"
#include "packages/HVFileDigest.h"
#include "packages/HVPackageConstants.h"
#include "packages/HVSharingPackageEditor.h"
#include "packages/HVSharingPackageFile.h"

#include <sys/stat.h>

#include <filesystem>

using namespace hv;
using hvtest::readFile;
using hvtest::writeFile;
namespace fs = std::filesystem;
using File = HVSharingPackageFile;

namespace {

// Records each listener and delegate call so a test can count them; onProgress lets a test act
// from inside a running build.
struct Recorder : HVSharingPackageEditorListener, HVSharingPackageEditorDelegate {
    std::vector<std::string> statuses, buttons;
    int closes = 0, stops = 0, updates = 0, cancels = 0;
    std::function<void(double)> onProgress;
    void statusChanged(const std::string& text) override { statuses.push_back(text); }
    void buttonTitleChanged(const std::string& title) override { buttons.push_back(title); }
    void progressChanged(double value, double) override {
        if (onProgress) onProgress(value);
    }
    void closeRequested() override { ++closes; }
    void buildStopped() override { ++stops; }
    void updateSharingPackages() override { ++updates; }
    void cancelUpdatePackage() override { ++cancels; }
};

std::string str(const Plist& row, const char* key) { return File::stringValue(row, key).value_or("<none>"); }

class PackageEditorTest : public hvtest::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        fs::create_directories(at("Halvena/Packages"));
    }
    std::string media(const std::string& rel) const { return at("Halvena/Media/" + rel); }
    std::string packagePath(const std::string& name) const {
        return at("Halvena/Packages/" + name + ".sharingpackage");
    }
    // Builds the minimal entry an editor opens from, a title and the package path, without writing
    // anything to disk.
    Plist listEntry(const std::string& name) const {
        Plist entry = Plist::dict();
        entry.set(kPackageListTitleKey, name);
        entry.set(kPackageListPathKey, packagePath(name));
        return entry;
    }
    // fileName -> (relativePath, shouldiOSSync) of every row, in order.
    static std::vector<std::tuple<std::string, std::string, bool>> summary(const HVSharingPackageEditor& editor) {
        std::vector<std::tuple<std::string, std::string, bool>> out;
        for (const Plist& row : editor.rows()) {
            out.emplace_back(str(row, kFileNameKey), str(row, kFileRelativePathKey),
                             File::flagValue(row, kFileShouldiOSSyncKey));
        }
        return out;
    }
};

TEST_F(PackageEditorTest, AddingAFolderListsOnlyOrdinaryFiles) {
    // .DS_Store files, dot-files, the Icon\r file, Iconic.m4v and files labelled 3 or 6 are
    // skipped, while label 2 and MyIcon.png are kept.
    const std::string kept[] = {"Books/a.m4v", "Books/sub/b.mp4", "Books/label2.m4v", "Books/MyIcon.png"};
    const std::string skipped[] = {"Books/.DS_Store",  "Books/sub/.DS_Store",  "Books/.hidden.m4v", "Books/Icon\r",
                                   "Books/Iconic.m4v", "Books/sub/label3.m4v", "Books/label6.m4v"};
    for (const auto& rel : kept) writeFile(media(rel), "x");
    for (const auto& rel : skipped) writeFile(media(rel), "x");
    fs::create_directories(media("Books/empty folder"));
    // A FIFO, an empty folder and a dangling link add no rows either.
    ASSERT_EQ(::mkfifo(media("Books/pipe.m4v").c_str(), 0644), 0);
    fs::create_symlink(media("Books/nowhere"), media("Books/dangling.m4v"));
    // A link is followed to a file but not into a folder; a hidden folder is listed.
    writeFile(media("Books/.cache/in-hidden.m4v"), "x");
    writeFile(at("outside/linked.m4v"), "x");
    fs::create_symlink(at("outside/linked.m4v"), media("Books/link.m4v"));
    fs::create_directory_symlink(at("outside"), media("Books/linked folder"));
    ASSERT_TRUE(KDUtility::setFinderLabelForPath(media("Books/sub/label3.m4v"), 3));
    ASSERT_TRUE(KDUtility::setFinderLabelForPath(media("Books/label6.m4v"), 6));
    ASSERT_TRUE(KDUtility::setFinderLabelForPath(media("Books/label2.m4v"), 2));

    HVSharingPackageEditor editor(listEntry("Books"), false);
    hvtest::LogCapture log;
    editor.addAllFilesAtRoot(media("Books"), true);
    editor.addAllFilesAtRoot(media("Books/"), false);  // nothing twice
    using Row = std::tuple<std::string, std::string, bool>;
    // Rows come back sorted by full path, each marked for iOS sync, with the path stored relative
    // to the media root.
    const std::vector<Row> expected = {
        {media("Books/.cache/in-hidden.m4v"), "Books/.cache/in-hidden.m4v", true},
        {media("Books/MyIcon.png"), "Books/MyIcon.png", true},
        {media("Books/a.m4v"), "Books/a.m4v", true},
        {media("Books/label2.m4v"), "Books/label2.m4v", true},
        {media("Books/link.m4v"), "Books/link.m4v", true},
        {media("Books/sub/b.mp4"), "Books/sub/b.mp4", true},
    };
    EXPECT_EQ(summary(editor), expected);
    // The log names each added file relative to the folder being added.
    EXPECT_TRUE(log.contains("addAllFilesAtRoot: adding path: sub/b.mp4"));
    EXPECT_TRUE(editor.doesFileAlreadyExist(media("Books/a.m4v")));

    // A folder that cannot be listed adds nothing and says why in the log.
    editor.addAllFilesAtRoot(media("Missing"), true);
    EXPECT_EQ(editor.rowCount(), expected.size());
    EXPECT_TRUE(log.contains("addAllFilesAtRoot: reading dir error: "));
}

TEST_F(PackageEditorTest, AddingByHandKeepsToTheMediaRoot) {
    writeFile(media("Books/a.m4v"), "a");
    writeFile(media("Loose/one.m4v"), "1");
    writeFile(at("elsewhere/x.m4v"), "x");
    HVSharingPackageEditor editor(listEntry("Mixed"), false);
    // Only files at or below the media root are taken: the folder adds its file, the repeated file
    // appears once, and both items outside the root add nothing.
    EXPECT_EQ(editor.addFiles({media("Books"), media("Loose/one.m4v"), media("Loose/one.m4v"), at("elsewhere/x.m4v"),
                               at("elsewhere")}),
              2u);
    using Row = std::tuple<std::string, std::string, bool>;
    const std::vector<Row> expected = {{media("Books/a.m4v"), "Books/a.m4v", true},
                                       {media("Loose/one.m4v"), "Loose/one.m4v", true}};
    EXPECT_EQ(summary(editor), expected);
    // The first folder given becomes the target root, stored relative to the media root.
    EXPECT_EQ(editor.targetRootSmartDir(), "Books");
}

TEST_F(PackageEditorTest, ANestedFolderIsFoundAgainWhenReopened) {
    writeFile(media("Books/Sub/a.m4v"), "a");
    writeFile(media("Books/other.m4v"), "o");
    Plist placeholder = listEntry("Nested");
    {
        HVSharingPackageEditor editor(placeholder, false);
        editor.setTitle("Nested");
        // A nested folder becomes the target with its full relative path.
        EXPECT_EQ(editor.addFiles({media("Books/Sub")}), 0u);
        EXPECT_EQ(editor.targetRootSmartDir(), "Books/Sub");
        // The package is built to disk so the reopened editor has something to load.
        ASSERT_TRUE(editor.buildSyncPackage());
    }
    writeFile(media("Books/Sub/b.m4v"), "b");
    // Reopened in update mode after a new file appeared in the folder.
    HVSharingPackageEditor reopened(listEntry("Nested"), true);
    hvtest::LogCapture log;
    reopened.loadCurrentSharingPackage();
    using Row = std::tuple<std::string, std::string, bool>;
    const std::vector<Row> expected = {{media("Books/Sub/a.m4v"), "Books/Sub/a.m4v", true},
                                       {media("Books/Sub/b.m4v"), "Books/Sub/b.m4v", true}};
    EXPECT_EQ(summary(reopened), expected);
    // No newFile line is logged: both rows were matched while scanning the nested target, unlike
    // the outside entry in the merge test.
    EXPECT_FALSE(log.contains("newFile"));
}

TEST_F(PackageEditorTest, LoadingMergesThePackageWithItsFolder) {
    for (const char* rel : {"Bible/a.m4v", "Bible/b.m4v", "Bible/new.m4v", "Other/x.m4v"}) writeFile(media(rel), rel);
    writeFile(at("Halvena/Databases/Bible.halvena"), "db");
    const auto date = pkgtest::dateAt(1'600'000'000);
    // Each entry carries a cached digest, title and date, so the test can see which rows keep the
    // package's data.
    const auto entry = [&](const std::string& name, bool sync) {
        Plist e = Plist::dict();
        e.set(kFileNameKey, name);
        e.set(kFileHashKey, "cached-" + name);
        e.set(kFileTitleKey, "Title " + name);
        e.set(kFileModificationDateKey, Plist(date));
        if (sync) e.set(kFileShouldiOSSyncKey, true);
        return e;
    };
    // Package order differs from the folder's; a gone file, the database and a
    // hostile name are dropped.
    const Plist package = File::makePackage(
        "Bible", kSmartCopyManual, true, "Bible",
        {entry("Databases/Bible.halvena", true), entry("Bible/b.m4v", true), entry("Bible/gone.m4v", true),
         entry("Bible/a.m4v", false), entry("../Halvena/Databases/Bible.halvena", true), entry("Other/x.m4v", false)});
    ASSERT_TRUE(File::write(packagePath("Bible"), package));

    HVSharingPackageEditor editor(listEntry("Bible"), true);
    Recorder recorder;
    editor.setListener(&recorder);
    hvtest::LogCapture log;
    editor.loadCurrentSharingPackage();
    using Row = std::tuple<std::string, std::string, bool>;
    // Package entries keep their order and sync flags, and an entry outside the target folder is
    // kept under its own name. A folder file the package lacks, new.m4v, comes last and is marked
    // for sync.
    const std::vector<Row> expected = {
        {media("Bible/b.m4v"), "Bible/b.m4v", true},
        {media("Bible/a.m4v"), "Bible/a.m4v", false},
        {media("Other/x.m4v"), "Other/x.m4v", false},
        {media("Bible/new.m4v"), "Bible/new.m4v", true},
    };
    EXPECT_EQ(summary(editor), expected);
    const auto rows = editor.rows();
    EXPECT_EQ(str(rows[0], kFileHashKey), "cached-Bible/b.m4v");
    EXPECT_EQ(str(rows[0], kFileTitleKey), "Title Bible/b.m4v");
    EXPECT_EQ(File::dateValue(rows[1], kFileModificationDateKey), date);
    // The appended file has no digest until a build computes one.
    EXPECT_EQ(rows[3].get(kFileHashKey), nullptr);
    EXPECT_TRUE(
        log.contains("HVEditSharingPackageWindowController: updateSelectedSharingPackage: Not adding "
                     "Bible/gone.m4v because it doesn't exist"));
    EXPECT_TRUE(log.contains("HVEditSharingPackageWindowController: updateSelectedSharingPackage: newFile: " +
                             media("Other/x.m4v")));
    // Update mode labels the button Update.
    EXPECT_EQ(editor.buttonTitle(), "Update");
    EXPECT_EQ(editor.title(), "Bible");
    EXPECT_TRUE(editor.shouldAddiOSDatabaseToPackage());
    EXPECT_EQ(editor.smartCopyLabel(), kSmartCopyManual);
    ASSERT_FALSE(recorder.statuses.empty());
    // The status starts with Loading... and ends up empty.
    EXPECT_EQ(recorder.statuses.front(), "Loading...");
    EXPECT_EQ(editor.statusText(), "");
}

TEST_F(PackageEditorTest, ReloadingKeepsThePackageOrderAndItsRepeatedNames) {
    for (const char* rel : {"Talks/a.m4v", "Talks/b.m4v", "Talks/c.m4v"}) writeFile(media(rel), rel);
    const auto entry = [](const std::string& name) { return Plist::dict({{kFileNameKey, Plist(name)}}); };
    ASSERT_TRUE(File::write(packagePath("Talks"),
                            File::makePackage("Talks", kSmartCopyManual, false, "Talks",
                                              {entry("Talks/b.m4v"), entry("Talks/a.m4v"), entry("Talks/b.m4v")})));
    HVSharingPackageEditor editor(listEntry("Talks"), true);
    hvtest::LogCapture log;
    editor.loadCurrentSharingPackage();
    // A name the package repeats keeps its second row, which finds no file of its own.
    using Row = std::tuple<std::string, std::string, bool>;
    // Package rows without a sync key load unmarked. Only the repeated second row is logged as
    // newFile, since the first one matches the folder file. c.m4v, found only in the folder, comes
    // last and is marked for sync.
    const std::vector<Row> expected = {{media("Talks/b.m4v"), "Talks/b.m4v", false},
                                       {media("Talks/a.m4v"), "Talks/a.m4v", false},
                                       {media("Talks/b.m4v"), "Talks/b.m4v", false},
                                       {media("Talks/c.m4v"), "Talks/c.m4v", true}};
    EXPECT_EQ(summary(editor), expected);
    EXPECT_TRUE(log.contains("updateSelectedSharingPackage: newFile: " + media("Talks/b.m4v")));
    EXPECT_FALSE(log.contains("updateSelectedSharingPackage: newFile: " + media("Talks/a.m4v")));

    // The loaded rows are known by name: adding them again adds nothing, a new file comes last.
    writeFile(media("Talks/d.m4v"), "d");
    // Adding rows that are already loaded adds nothing, and scanning the folder adds only d.m4v.
    editor.addFiles({media("Talks/a.m4v"), media("Talks/c.m4v")});
    editor.addAllFilesAtRoot(media("Talks"), true);
    ASSERT_EQ(editor.rowCount(), expected.size() + 1);
    EXPECT_EQ(str(editor.rows().back(), kFileNameKey), media("Talks/d.m4v"));
}

TEST_F(PackageEditorTest, SmartCopyMarksByCalendarDays) {
    ManualClock clock;
    // Noon local time, so that no daylight-saving shift moves a day boundary.
    std::tm noon{};
    // Months count from zero, so 5 is June; tm_isdst -1 lets mktime choose the daylight setting.
    noon.tm_year = 2026 - 1900, noon.tm_mon = 5, noon.tm_mday = 15, noon.tm_hour = 12, noon.tm_isdst = -1;
    const auto now = std::chrono::system_clock::from_time_t(std::mktime(&noon));
    clock.setWallTime(now);
    Clock::setShared(&clock);
    // Steps back calendar days through tm_mday, so mktime normalises across month ends and keeps
    // the time at noon.
    const auto daysAgo = [&](int days) {
        std::tm t = noon;
        t.tm_mday -= days;
        t.tm_isdst = -1;
        return std::chrono::system_clock::from_time_t(std::mktime(&t));
    };
    // The ages straddle each rule's edge: 90/91, 270/271, 365/366 and 730/731 days.
    const int ages[] = {0, 90, 91, 270, 271, 365, 366, 730, 731};
    Plist::ArrayItems files;
    for (int age : ages) {
        const std::string rel = "Set/" + std::to_string(age) + ".m4v";
        writeFile(media(rel), "x");
        Plist e = Plist::dict();
        e.set(kFileNameKey, rel);
        e.set(kFileReleaseDateKey, Plist(daysAgo(age)));
        if (age == 731) e.set(kFileShouldiOSSyncKey, true);
        files.push_back(e);
    }
    ASSERT_TRUE(File::write(packagePath("Set"), File::makePackage("Set", kSmartCopyManual, false, "", files)));

    struct Case {
        std::string label;
        std::vector<bool> marks;  // per age above
    };
    // Each rule marks release dates within its span, inclusive: last 3 months takes ages 0 and 90,
    // 9 months goes up to 270, a year up to 365 and two years up to 730. Manual keeps the stored
    // marks, where only the 731-day file was set, and All marks everything.
    const Case cases[] = {
        {kSmartCopyManual, {false, false, false, false, false, false, false, false, true}},
        {kSmartCopyLast3Months, {true, true, false, false, false, false, false, false, false}},
        {kSmartCopyLast9Months, {true, true, true, true, false, false, false, false, false}},
        {kSmartCopyLastYear, {true, true, true, true, true, true, false, false, false}},
        {kSmartCopyLast2Years, {true, true, true, true, true, true, true, true, false}},
        {kSmartCopyAll, {true, true, true, true, true, true, true, true, true}},
    };
    for (const auto& c : cases) {
        // A fresh editor for each case keeps one rule's marks from carrying into the next.
        HVSharingPackageEditor editor(listEntry("Set"), true);
        editor.loadCurrentSharingPackage();
        editor.iOSSmartCopyControlClicked(c.label);
        std::vector<bool> marks;
        for (const Plist& row : editor.rows()) marks.push_back(File::flagValue(row, kFileShouldiOSSyncKey));
        EXPECT_EQ(marks, c.marks) << c.label;
    }

    // A package saved with a rule gets its marks recomputed when opened.
    ASSERT_TRUE(File::write(packagePath("Set"), File::makePackage("Set", kSmartCopyLast3Months, false, "", files)));
    // Loading reapplies the stored rule: last 3 months gives two marks, for ages 0 and 90, and
    // drops the stored mark on 731.
    HVSharingPackageEditor reopened(listEntry("Set"), true);
    reopened.loadCurrentSharingPackage();
    EXPECT_EQ(reopened.smartCopyLabel(), kSmartCopyLast3Months);
    const auto rows = reopened.rows();
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                            [](const Plist& r) { return File::flagValue(r, kFileShouldiOSSyncKey); }),
              2);
    Clock::setShared(nullptr);
}

TEST_F(PackageEditorTest, BuildWritesThePackageAndTellsEveryone) {
    writeFile(media("Talks/one.m4v"), "one");
    writeFile(media("Talks/two.m4v"), "two");
    writeFile(media("Talks/gone.m4v"), "soon gone");
    ASSERT_EQ(::mkfifo(media("Talks/pipe.m4v").c_str(), 0644), 0);
    // The placeholder on disk names the target folder, so loading scans Talks.
    Plist placeholder = listEntry("Talks");
    placeholder.set(kPackageTargetRootSmartDirKey, "Talks");
    ASSERT_TRUE(placeholder.writeFile(packagePath("Talks")));

    HVSharingPackageEditor editor(placeholder, false);
    Recorder recorder;
    editor.setListener(&recorder);
    editor.setDelegate(&recorder);
    editor.loadCurrentSharingPackage();
    ASSERT_EQ(editor.rowCount(), 3u);  // the FIFO is no media file
    // Added by hand, the FIFO gets a row even though the folder scan skipped it.
    editor.addFiles({media("Talks/pipe.m4v")});
    // Rows are in sorted order, so row 0 is gone.m4v and unchecking it clears its sync mark.
    // Deleting the file next makes it unreadable at build time.
    editor.setRowChecked(0, false);  // gone.m4v
    fs::remove(media("Talks/gone.m4v"));
    editor.setTitle("My Talks");
    editor.iOSSmartCopyControlClicked(kSmartCopyManual);

    std::vector<std::string> posted;
    ScopedObserver observer(kNewSharingPackageNotification,
                            [&](const Notification& n) { posted.push_back(std::any_cast<std::string>(n.object)); });
    hvtest::LogCapture log;
    // startOrStop starts the build and returns true, and waitForBuild blocks until the build ends.
    ASSERT_TRUE(editor.startOrStop());
    editor.waitForBuild();

    const Plist written = File::read(packagePath("Talks"));
    EXPECT_EQ(str(written, kPackageNameKey), "My Talks");
    EXPECT_EQ(str(written, kPackageSmartCopyKey), kSmartCopyManual);
    EXPECT_EQ(str(written, kPackageTargetRootSmartDirKey), "Talks");
    const auto entries = File::fileEntries(written);
    // All four rows are written, including the two unreadable ones. Relative paths are not stored,
    // and only the unchecked row lacks the sync key.
    ASSERT_EQ(entries.size(), 4u);
    const char* names[] = {"Talks/gone.m4v", "Talks/one.m4v", "Talks/two.m4v", "Talks/pipe.m4v"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(str(*entries[i], kFileNameKey), names[i]);
        EXPECT_EQ(entries[i]->get(kFileRelativePathKey), nullptr);
        EXPECT_EQ(entries[i]->get(kFileShouldiOSSyncKey) != nullptr, i != 0) << names[i];
    }
    EXPECT_EQ(str(*entries[1], kFileHashKey), "7692c3ad3540bb803c020b3aee66cd8887123234ea0c6e7143c0add73ff431ed");
    // The two unreadable files are gone.m4v and the FIFO.
    EXPECT_EQ(editor.statusText(), "Completed package. 2 files could not be read.");
    EXPECT_TRUE(log.contains("buildSyncPackage: could not read " + media("Talks/gone.m4v")));
    EXPECT_TRUE(log.contains("buildSyncPackage: could not read " + media("Talks/pipe.m4v")));
    EXPECT_TRUE(log.contains("buildSyncPackage: added fileName: " + media("Talks/two.m4v")));
    // After a successful build, the notification carries the package path, the delegate gets one
    // update and one close, and the button returns to Create.
    EXPECT_EQ(posted, std::vector<std::string>{packagePath("Talks")});
    EXPECT_EQ(recorder.updates, 1);
    EXPECT_EQ(recorder.closes, 1);
    EXPECT_EQ(editor.buttonTitle(), "Create");
    EXPECT_FALSE(editor.isRunning());
    // The history of button titles starts with Create and passes through Stop.
    EXPECT_EQ(recorder.buttons.front(), "Create");
    EXPECT_NE(std::find(recorder.buttons.begin(), recorder.buttons.end(), "Stop"), recorder.buttons.end());

    // Reopened without changes, every digest comes from the package.
    HVSharingPackageEditor again(listEntry("Talks"), true);
    again.loadCurrentSharingPackage();
    hvtest::LogCapture second;
    ASSERT_TRUE(again.buildSyncPackage());
    // No digest is regenerated, because each file found again reuses the digest stored in the
    // package.
    EXPECT_FALSE(second.contains("buildFileDictionary: generating hash"));
    const Plist rebuilt = File::read(packagePath("Talks"));
    EXPECT_EQ(File::fileEntries(rebuilt).size(), 3u);  // gone.m4v dropped
}

TEST_F(PackageEditorTest, AFileRewrittenWithinItsSecondGetsANewDigest) {
    writeFile(media("Same/a.m4v"), "first");
    pkgtest::setModified(media("Same/a.m4v"), 1300000000);
    Plist placeholder = listEntry("Same");
    placeholder.set(kPackageTargetRootSmartDirKey, "Same");
    ASSERT_TRUE(placeholder.writeFile(packagePath("Same")));
    const auto build = [&] {
        HVSharingPackageEditor editor(listEntry("Same"), true);
        editor.loadCurrentSharingPackage();
        ASSERT_TRUE(editor.buildSyncPackage());
    };
    const auto digest = [&] {
        const Plist package = File::read(packagePath("Same"));
        const auto entries = File::fileEntries(package);
        return entries.empty() ? std::string() : str(*entries[0], kFileHashKey);
    };
    // The first build stores a digest for the first contents.
    build();
    // Same date, other contents and size: the old digest would fail every peer's check.
    writeFile(media("Same/a.m4v"), "second and longer");
    // The rewrite keeps the same modification time but changes the size and contents.
    pkgtest::setModified(media("Same/a.m4v"), 1300000000);
    build();
    // The stored digest changes, so a matching date alone does not let the build reuse the cached
    // one.
    EXPECT_EQ(digest(), "a558b3f5843581dd954e84a176e7946de46a900e48029ef6b9cf3a5d4d37ba08");
}

TEST_F(PackageEditorTest, OddFileNamesAreSkippedAndThePackageStaysReadable) {
    const std::string clean[] = {"Odd/amp & <lt> \"q\".m4v", "Odd/ünïcødé \u263A.m4v"};
    // A tab, a newline, an escape, a lone Latin-1 byte, a C1 control in UTF-8 and DEL each make a
    // name unusable.
    const std::string odd[] = {"Odd/tab\there.m4v",   "Odd/new\nline.m4v",   "Odd/esc\x1b[31m.m4v",
                               "Odd/latin1 \xe9.m4v", "Odd/c1 \xc2\x85.m4v", "Odd/del\x7f.m4v"};
    for (const auto& rel : clean) writeFile(media(rel), "x");
    for (const auto& rel : odd) writeFile(media(rel), "x");
    Plist placeholder = listEntry("Odd");
    placeholder.set(kPackageTargetRootSmartDirKey, "Odd");
    ASSERT_TRUE(placeholder.writeFile(packagePath("Odd")));
    HVSharingPackageEditor editor(placeholder, false);
    hvtest::LogCapture log;
    editor.loadCurrentSharingPackage();
    editor.addFiles({media(odd[0])});  // chosen by hand: skipped the same way
    ASSERT_TRUE(editor.buildSyncPackage());

    // All six are counted once each, even though odd[0] was also added by hand.
    EXPECT_EQ(editor.skippedNames().size(), std::size(odd));
    // rfind from position 0 returning 0 checks that the status starts with this text.
    EXPECT_EQ(editor.statusText().rfind(
                  "Completed package. Skipped 6 files whose names are not valid text, the first: Odd/", 0),
              0u)
        << editor.statusText();
    // The log escapes the bad byte as \xe9, so the log line itself stays valid text.
    EXPECT_TRUE(
        log.contains("HVEditSharingPackageWindowController: skipping a file whose name is not valid text: "
                     "Odd/latin1 \\xe9.m4v"));
    // Python's reader takes the package and finds exactly the clean names.
    const auto dump = hvtest::runCommand(pkgtest::oracle() + " dump " + hvtest::shellQuoted(packagePath("Odd")));
    ASSERT_EQ(dump.status, 0) << dump.output;
    const auto names = hvtest::runCommand(
        "python3 -c 'import json,sys; print(sorted(f[\"fileName\"] for f in json.loads(sys.stdin.read())[\"files\"]))' "
        "<<'EOF'\n" +
        dump.output + "EOF\n");
    EXPECT_EQ(names.output, "['Odd/amp & <lt> \"q\".m4v', 'Odd/ünïcødé \u263A.m4v']\n");
}

TEST_F(PackageEditorTest, APackageThatCannotBeWrittenSaysWhyAndLeavesNothing) {
    writeFile(media("W/a.m4v"), "a");
    struct Case {
        std::string path, title, status;
    };
    // A missing parent folder reports the system error; a control character in the title is caught
    // when the property list is written.
    const Case cases[] = {
        {at("missing/W.sharingpackage"), "W",
         "Could not write the package: " + at("missing/W.sharingpackage") + ": No such file or directory"},
        {packagePath("W"), "W\x01",
         "Could not write the package: property list holds text that is not valid UTF-8 or has control characters"},
    };
    for (const auto& c : cases) {
        Plist placeholder = listEntry("W");
        placeholder.set(kPackageListPathKey, c.path);
        placeholder.set(kPackageTargetRootSmartDirKey, "W");
        HVSharingPackageEditor editor(placeholder, false);
        editor.loadCurrentSharingPackage();
        editor.setTitle(c.title);
        ASSERT_EQ(editor.rowCount(), 1u);
        EXPECT_FALSE(editor.buildSyncPackage());
        EXPECT_EQ(editor.statusText(), c.status);
        EXPECT_EQ(editor.buttonTitle(), "Create");
        // The packages folder stays empty: a failed write leaves no package or partial file behind
        // there.
        EXPECT_TRUE(fs::is_empty(at("Halvena/Packages")));
    }
}

TEST_F(PackageEditorTest, StopLeavesThePreviousPackageUntouched) {
    // Four 1000-byte files, each filled with its own letter.
    for (int i = 0; i < 4; ++i) writeFile(media("Big/f" + std::to_string(i) + ".bin"), std::string(1000, 'a' + i));
    // A hand-written package that the stopped build must leave byte for byte as it is.
    const std::string old =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>name</key><string>old</string>"
        "<key>targetRootSmartDir</key><string>Big</string></dict></plist>";
    writeFile(packagePath("Big"), old);
    HVSharingPackageEditor editor(listEntry("Big"), true);
    Recorder recorder;
    editor.setListener(&recorder);
    // One worker makes progress reports come from a single file at a time.
    editor.setWorkerCount(1);
    editor.loadCurrentSharingPackage();
    ASSERT_EQ(editor.rowCount(), 4u);
    // The first progress report reaching 1 presses the button again while the build runs, which
    // stops it.
    recorder.onProgress = [&](double value) {
        if (value >= 1) editor.startOrStop();  // the button reads "Stop" now
    };
    std::vector<std::string> posted;
    ScopedObserver observer(kNewSharingPackageNotification, [&](const Notification&) { posted.push_back("x"); });
    ASSERT_TRUE(editor.startOrStop());
    editor.waitForBuild();
    // Once stopped, the file is unchanged, buildStopped is called once, nothing closes or is
    // posted, and the button goes back to Update.
    EXPECT_EQ(readFile(packagePath("Big")), old);
    EXPECT_EQ(recorder.stops, 1);
    EXPECT_EQ(recorder.closes, 0);
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(editor.buttonTitle(), "Update");
    EXPECT_FALSE(editor.isRunning());
}

TEST_F(PackageEditorTest, EmptyListDoesNotBuildAndCancelKeepsOnlyExistingPackages) {
    fs::create_directories(media("Empty"));
    struct Case {
        bool update;
        bool fileKept;
    };
    // For a new package, cancelling deletes the placeholder file; for an update, the existing file
    // is kept.
    for (const Case c : {Case{false, false}, Case{true, true}}) {
        Plist placeholder = listEntry("Empty");
        placeholder.set(kPackageTargetRootSmartDirKey, "Empty");
        ASSERT_TRUE(placeholder.writeFile(packagePath("Empty")));
        const std::string before = readFile(packagePath("Empty"));
        HVSharingPackageEditor editor(placeholder, c.update);
        Recorder recorder;
        editor.setListener(&recorder);
        editor.setDelegate(&recorder);
        editor.loadCurrentSharingPackage();
        // With no rows the build does not start and the file is left untouched.
        EXPECT_FALSE(editor.startOrStop());
        EXPECT_FALSE(editor.isRunning());
        EXPECT_EQ(readFile(packagePath("Empty")), before);
        editor.cancelAction();
        EXPECT_EQ(fs::exists(packagePath("Empty")), c.fileKept) << c.update;
        EXPECT_EQ(recorder.cancels, 1);
        EXPECT_EQ(recorder.closes, 1);
    }
}

TEST_F(PackageEditorTest, DatabaseStepRunsAfterTheWrite) {
    writeFile(media("Db/a.m4v"), "a");
    // Records what the step was given and whether the package file already existed when it ran,
    // then calls done at once.
    struct Step : HVPackageDatabaseStep {
        std::string title, path;
        bool fileExisted = false;
        void generate(const std::string& t, const std::string& p, HVSharingPackageEditorListener* listener,
                      std::function<void()> done) override {
            title = t, path = p;
            fileExisted = fs::exists(p);
            if (listener) listener->statusChanged("generating");
            // Calling done lets the editor go on to its closing steps.
            done();
        }
        void stop() override {}
    };
    auto step = std::make_shared<Step>();
    Plist placeholder = listEntry("Db");
    placeholder.set(kPackageTargetRootSmartDirKey, "Db");
    placeholder.set(kPackageShouldAddiOSDatabaseKey, true);
    ASSERT_TRUE(placeholder.writeFile(packagePath("Db")));
    HVSharingPackageEditor editor(placeholder, false);
    Recorder recorder;
    editor.setListener(&recorder);
    editor.setDatabaseStep(step);
    editor.loadCurrentSharingPackage();
    EXPECT_TRUE(editor.shouldAddiOSDatabaseToPackage());
    ASSERT_TRUE(editor.buildSyncPackage());
    EXPECT_EQ(step->title, "Db");
    EXPECT_EQ(step->path, packagePath("Db"));
    // The step saw the package file already written.
    EXPECT_TRUE(step->fileExisted);
    // The editor announced the database step in its status, then closed once and reset the button.
    EXPECT_NE(std::find(recorder.statuses.begin(), recorder.statuses.end(), "Working on iOS."),
              recorder.statuses.end());
    EXPECT_EQ(recorder.closes, 1);
    EXPECT_EQ(editor.buttonTitle(), "Create");
}

}  // namespace

TEST_F(PackageEditorTest, StatusNamesTheFileBeingReadWithProgressWithinALargeFile) {
    writeFile(media("Films/a.m4v"), "small");
    writeFile(media("Films/c.m4v"), "small too");
    // Three chunks and a byte: the status counts through it.
    writeFile(media("Films/big.m4v"), std::string(3 * HVFileDigest::kChunkSize + 1, 'x'));
    Plist placeholder = listEntry("Films");
    placeholder.set(kPackageTargetRootSmartDirKey, "Films");
    ASSERT_TRUE(placeholder.writeFile(packagePath("Films")));
    HVSharingPackageEditor editor(placeholder, false);
    Recorder recorder;
    editor.setListener(&recorder);
    editor.loadCurrentSharingPackage();
    // The database step is off so the statuses hold only file reads.
    editor.setShouldAddiOSDatabaseToPackage(false);
    // One worker keeps the statuses in row order.
    editor.setWorkerCount(1);
    ASSERT_EQ(editor.rowCount(), 3u);
    // The loading statuses are dropped so only the build's remain.
    recorder.statuses.clear();
    ASSERT_TRUE(editor.buildSyncPackage());

    // Each file's name is shown as it is read. For big.m4v, read in four chunks of 3×chunk+1
    // bytes, the first three give 33.3, 66.6 and 99.9 percent, truncated to 33, 66 and 99, and
    // then the bare name returns.
    std::vector<std::string> expected;
    for (const Plist& row : editor.rows()) {
        const std::string path = str(row, kFileNameKey);
        expected.push_back(path);
        if (path.ends_with("big.m4v")) {
            for (const char* percent : {" (33%)", " (66%)", " (99%)"}) expected.push_back(path + percent);
            expected.push_back(path);
        }
    }
    expected.push_back("");  // the progress bar is reset
    expected.push_back("Completed package.");
    EXPECT_EQ(recorder.statuses, expected);
}

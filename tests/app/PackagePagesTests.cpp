/*
 * Drives the package creator page offscreen in a temporary home, with every alert captured instead
 * of shown. Each test writes media files, opens the create sheet, moves into the package editor,
 * and checks what reaches the disk and the lists. The fixture makes the page in SetUp and destroys
 * it in TearDown before the alert presenter is reset, so the page is gone before the presenter is
 * cleared. Helpers click page buttons by object name, find sheet buttons by visible text, and read
 * a table column as a string list. The presenter returns the fixture's answer, so a test sets the
 * wanted button index before it triggers a question.
 */
#include "HVAlerts.h"
#include "TestSupport.h"
#include "core/HVConstants.h"
#include "core/NotificationCenter.h"
#include "packages/HVPackageConstants.h"
#include "packages/HVSharingPackageFile.h"
#include "pages/HVCreateNewSharingPackageWindowController.h"
#include "pages/HVEditSharingPackageWindowController.h"
#include "pages/HVSyncPackageCreatorViewController.h"

#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <filesystem>
#include <thread>

using namespace hv;
using hvtest::writeFile;
namespace fs = std::filesystem;

namespace {

// Fixture holding one creator page, the alerts it raised in order, and the button index every
// alert is answered with.
class PackagePagesTest : public hvtest::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        // Both folders exist before the page is made: packages are written under Packages, and a
        // built database lands under Databases.
        fs::create_directories(at("Halvena/Packages"));
        fs::create_directories(at("Halvena/Databases"));
        // Each request is appended to alerts and answered with the current answer, an index into
        // the request's buttons. The delete questions show this: with buttons Delete and Cancel, 0
        // picks Delete and 1 picks Cancel.
        HVAlerts::setPresenter([this](QWidget*, const HVAlertRequest& request) {
            alerts.push_back(request);
            return answer;
        });
        // The page is made after the presenter is installed, so an alert raised while the page
        // loads is captured too.
        page = std::make_unique<HVSyncPackageCreatorViewController>();
        page->show();
    }
    void TearDown() override {
        // The page is destroyed first, while the presenter still refers to this fixture's alerts
        // and answer.
        page.reset();
        HVAlerts::setPresenter({});
        TempHome::TearDown();
    }
    // Absolute path of a file under the home's media folder; the create sheet offers that folder's
    // top-level folders.
    std::string media(const std::string& rel) const { return at("Halvena/Media/" + rel); }
    // A package named N is the file Packages/N.sharingpackage; for example, "Talks" gives
    // Halvena/Packages/Talks.sharingpackage.
    std::string packagePath(const std::string& name) const {
        return at("Halvena/Packages/" + name + ".sharingpackage");
    }

    // Reads column c of every row, top to bottom; every row must hold an item in that column.
    QStringList column(QTableWidget* table, int c) const {
        QStringList out;
        for (int r = 0; r < table->rowCount(); ++r) out << table->item(r, c)->text();
        return out;
    }
    // Clicks a page button found by its object name; the button must exist.
    void click(const char* objectName) { page->findChild<QPushButton*>(objectName)->click(); }
    // Returns the first button in the sheet whose text matches exactly, or nullptr when none does.
    QPushButton* buttonIn(QWidget* sheet, const QString& text) {
        for (auto* b : sheet->findChildren<QPushButton*>()) {
            if (b->text() == text) return b;
        }
        return nullptr;
    }
    // Create -> choose folder -> editor open on it.
    HVEditSharingPackageWindowController* openEditorForNewPackage(const QString& folder) {
        // Clicking Create opens the create sheet, which the page then exposes through createSheet.
        click("createButton");
        auto* sheet = page->createSheet();
        // Null when no create sheet opened.
        if (!sheet) return nullptr;
        const QStringList names = column(sheet->mainTableView(), 0);
        // indexOf gives -1 when the folder is not offered, for example when it already has a
        // package.
        const int row = static_cast<int>(names.indexOf(folder));
        if (row < 0) return nullptr;
        sheet->mainTableView()->selectRow(row);
        // Next with a row selected opens the editor on that folder, which the page returns through
        // editorSheet.
        buttonIn(sheet, "Next")->click();
        return page->editorSheet();
    }

    std::unique_ptr<HVSyncPackageCreatorViewController> page;
    std::vector<HVAlertRequest> alerts;
    // Button index returned for every alert; 0 picks the first button.
    int answer = 0;
};

TEST_F(PackagePagesTest, CreateBuildAndListAPackage) {
    writeFile(media("Talks/one.m4v"), "one");
    writeFile(media("Talks/sub/two.m4v"), "two");
    writeFile(media("Halvena Demo/demo.m4v"), "demo");
    // A fresh home lists no packages.
    EXPECT_EQ(page->packagesTableView()->rowCount(), 0);

    click("createButton");
    auto* sheet = page->createSheet();
    ASSERT_TRUE(sheet);
    // Only Talks is offered; the folder named Halvena Demo holds a movie but is not listed.
    EXPECT_EQ(column(sheet->mainTableView(), 0), QStringList{"Talks"});
    EXPECT_EQ(column(sheet->mainTableView(), 1), QStringList{"3 files"});
    // The "?" button raises one informational alert with a single OK button.
    buttonIn(sheet, "?")->click();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "Getting media");
    EXPECT_EQ(alerts[0].informativeText, "You can get it from friends, or you can download it on your own.");
    EXPECT_EQ(alerts[0].buttons, QStringList{"OK"});
    buttonIn(sheet, "Cancel")->click();
    // Cancel closes the sheet, and the page no longer returns it.
    EXPECT_FALSE(page->createSheet());

    auto* editor = openEditorForNewPackage("Talks");
    ASSERT_TRUE(editor);
    // Choosing the folder writes the package file at once, before anything is built.
    EXPECT_TRUE(fs::exists(packagePath("Talks")));  // the placeholder
    // The date is shown whole, on one line.
    {
        QTableWidget* list = page->packagesTableView();
        // A narrow list and one event pass give the header a real layout before it is measured.
        list->resize(300, 200);
        QApplication::processEvents();
        EXPECT_FALSE(list->wordWrap());
        // sizeHintForColumn is public on QAbstractItemView but protected on QTableView, hence the
        // cast. The date column must be at least as wide as its widest content.
        EXPECT_GE(list->horizontalHeader()->sectionSize(1),
                  static_cast<QAbstractItemView*>(list)->sizeHintForColumn(1));
    }
    // The file list fills in after the editor opens, so QTRY_COMPARE polls. A file in a subfolder
    // is listed by its path under the media folder.
    QTRY_COMPARE(editor->filesTable()->rowCount(), 2);
    EXPECT_EQ(column(editor->filesTable(), 2), (QStringList{"Talks/one.m4v", "Talks/sub/two.m4v"}));
    // New files start checked; the title defaults to the folder name, and the button reads Create.
    EXPECT_EQ(editor->filesTable()->item(0, 0)->checkState(), Qt::Checked);
    EXPECT_EQ(editor->titleField()->text(), "Talks");
    EXPECT_EQ(editor->startOrStopButton()->text(), "Create");
    // Unmark the second file by its check box; no database for this one.
    editor->filesTable()->item(1, 0)->setCheckState(Qt::Unchecked);
    // The first check box found is the database option; turning it off skips the database step.
    editor->findChild<QCheckBox*>()->setChecked(false);
    editor->titleField()->setText("Talks of 2026");

    // A QPointer becomes null when the editor is deleted, which is how the sheet's closing is
    // seen.
    QPointer<HVEditSharingPackageWindowController> watch(editor);
    editor->startOrStopButton()->click();
    QTRY_VERIFY(watch.isNull());  // the sheet closes itself when the package is written
    // The list shows the file's name, Talks, not the new title.
    QTRY_COMPARE(column(page->packagesTableView(), 0), QStringList{"Talks"});

    // The edited title is stored under the package name key. Both files stay as entries; the check
    // marks live only in each entry's sync flag.
    const Plist written = HVSharingPackageFile::read(packagePath("Talks"));
    EXPECT_EQ(HVSharingPackageFile::stringValue(written, kPackageNameKey), "Talks of 2026");
    const auto entries = HVSharingPackageFile::fileEntries(written);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(HVSharingPackageFile::flagValue(*entries[0], kFileShouldiOSSyncKey));
    EXPECT_FALSE(HVSharingPackageFile::flagValue(*entries[1], kFileShouldiOSSyncKey));

    // A package folder is no longer offered.
    click("createButton");
    // Talks now has a package, so the sheet offers no folder at all.
    ASSERT_TRUE(page->createSheet());
    EXPECT_EQ(page->createSheet()->mainTableView()->rowCount(), 0);
    buttonIn(page->createSheet(), "Cancel")->click();

    // Reopened for update, it keeps its marks; Cancel leaves the file.
    page->packagesTableView()->selectRow(0);
    // Opened for update, the editor's button reads Update, and the unchecked mark is read back
    // from the written file.
    page->updateSelectedSharingPackage();
    auto* update = page->editorSheet();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->startOrStopButton()->text(), "Update");
    QTRY_COMPARE(update->filesTable()->rowCount(), 2);
    EXPECT_EQ(update->filesTable()->item(1, 0)->checkState(), Qt::Unchecked);
    QPointer<HVEditSharingPackageWindowController> watchUpdate(update);
    buttonIn(update, "Cancel")->click();
    QTRY_VERIFY(watchUpdate.isNull());
    // Cancel on an update leaves the existing file, unlike Cancel on a new package.
    EXPECT_TRUE(fs::exists(packagePath("Talks")));

    // Delete asks first, naming the package; Cancel keeps it, Delete removes the file and the row.
    page->packagesTableView()->setCurrentCell(0, 0);
    alerts.clear();
    // Answer 1 is the second button, Cancel: the question is asked but nothing is removed.
    answer = 1;
    click("deleteButton");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "Delete the sharing package “Talks”?");
    EXPECT_EQ(alerts[0].buttons, (QStringList{"Delete", "Cancel"}));
    EXPECT_TRUE(fs::exists(packagePath("Talks")));
    EXPECT_EQ(page->packagesTableView()->rowCount(), 1);
    // Answer 0 picks Delete, so the file and its row both go.
    answer = 0;
    click("deleteButton");
    EXPECT_FALSE(fs::exists(packagePath("Talks")));
    EXPECT_EQ(page->packagesTableView()->rowCount(), 0);
}

TEST_F(PackagePagesTest, CreateSheetSortsFoldersShowsTheirIconAndSaysWhyNextWaits) {
    // The names mix case and numbers to pin the order.
    for (const char* folder : {"talks 10", "Books", "talks 9", "Songs", "apple"})
        writeFile(media(std::string(folder) + "/a.m4v"), "a");
    click("createButton");
    auto* sheet = page->createSheet();
    ASSERT_TRUE(sheet);
    // Upper-case names sort before lower-case ones, and "talks 9" comes before "talks 10", so
    // numbers compare by value and not by character.
    EXPECT_EQ(column(sheet->mainTableView(), 0), (QStringList{"Books", "Songs", "apple", "talks 9", "talks 10"}));
    // Folder rows carry an icon.
    EXPECT_FALSE(sheet->mainTableView()->item(0, 0)->icon().isNull());
    // Next with nothing chosen stays and says why; choosing a row clears the reason.
    buttonIn(sheet, "Next")->click();
    // Next with no row chosen keeps the same sheet and opens no editor.
    EXPECT_EQ(page->createSheet(), sheet);
    EXPECT_FALSE(page->editorSheet());
    EXPECT_FALSE(sheet->reasonLabel()->text().isEmpty());
    sheet->mainTableView()->selectRow(1);
    // Selecting a row is enough to empty the reason label.
    EXPECT_TRUE(sheet->reasonLabel()->text().isEmpty());
    buttonIn(sheet, "Cancel")->click();
}

TEST_F(PackagePagesTest, CancellingANewPackageLeavesNoFile) {
    writeFile(media("Books/a.m4v"), "a");
    auto* editor = openEditorForNewPackage("Books");
    ASSERT_TRUE(editor);
    // The package file exists while its editor is open.
    ASSERT_TRUE(fs::exists(packagePath("Books")));
    QTRY_COMPARE(editor->filesTable()->rowCount(), 1);

    // Files chosen by hand join the list; one outside the media folder is refused.
    writeFile(media("Extra/b.m4v"), "b");
    // This file is in the home but not under the media folder.
    writeFile(at("outside.m4v"), "o");
    // The chooser is replaced so that no dialog opens. It returns one path inside the media folder
    // and one outside.
    editor->setFileChooser([&] {
        return QStringList{QString::fromStdString(media("Extra/b.m4v")), QString::fromStdString(at("outside.m4v"))};
    });
    buttonIn(editor, "Add Files…")->click();
    QTRY_COMPARE(editor->filesTable()->rowCount(), 2);
    // Only the file under the media folder joins the list, and the status counts the one refused.
    EXPECT_EQ(editor->statusLabel()->text(), "1 item(s) outside the media folder were not added.");

    // Check state of column 0 for each row, top to bottom.
    const auto marks = [&] {
        QList<bool> out;
        for (int r = 0; r < editor->filesTable()->rowCount(); ++r) {
            out << (editor->filesTable()->item(r, 0)->checkState() == Qt::Checked);
        }
        return out;
    };
    buttonIn(editor, "Uncheck All")->click();
    // Uncheck All clears every row; Check Selected then checks only the selected row 1.
    QTRY_COMPARE(marks(), (QList<bool>{false, false}));
    editor->filesTable()->selectRow(1);
    buttonIn(editor, "Check Selected")->click();
    QTRY_COMPARE(marks(), (QList<bool>{false, true}));
    // The All segment checks every row again.
    buttonIn(editor, "All")->click();  // a smart-copy segment
    QTRY_COMPARE(marks(), (QList<bool>{true, true}));

    QPointer<HVEditSharingPackageWindowController> watch(editor);
    buttonIn(editor, "Cancel")->click();
    QTRY_VERIFY(watch.isNull());
    // Cancel on a new package removes the file written for it, and no row is listed.
    EXPECT_FALSE(fs::exists(packagePath("Books")));
    EXPECT_EQ(page->packagesTableView()->rowCount(), 0);
}

// Notifications are posted from a plain std::thread, yet the page's list must still follow them.
TEST_F(PackagePagesTest, ListFollowsNotificationsFromAnyThread) {
    EXPECT_EQ(page->packagesTableView()->rowCount(), 0);
    struct Case {
        const char* notification;
        const char* package;
    };
    int expected = 0;
    // Both the new-package and the new-database notification make the page list the packages
    // again.
    for (const Case c : {Case{kNewSharingPackageNotification, "One"}, Case{kNewDatabaseNotification, "Two"}}) {
        // The file is written before the post so that the new listing finds it.
        writeFile(packagePath(c.package), "<plist/>");
        std::thread poster([&] { NotificationCenter::defaultCenter().post(c.notification, packagePath(c.package)); });
        // join makes sure the post happened before the wait. The expected count grows by one per
        // case: 1, then 2.
        poster.join();
        ++expected;
        QTRY_COMPARE(page->packagesTableView()->rowCount(), expected);
    }
}

TEST_F(PackagePagesTest, BuildWithTheDatabaseStep) {
    // These bytes are not a real movie, yet the build with a database still finishes.
    writeFile(media("Songs/a.m4v"), "not really a movie");
    auto* editor = openEditorForNewPackage("Songs");
    ASSERT_TRUE(editor);
    QTRY_COMPARE(editor->filesTable()->rowCount(), 1);
    // New packages have the database option on by default.
    EXPECT_TRUE(editor->findChild<QCheckBox*>()->isChecked());  // new packages get a database
    QPointer<HVEditSharingPackageWindowController> watch(editor);
    editor->startOrStopButton()->click();
    QTRY_VERIFY(watch.isNull());
    // The database is named after the package and written under Databases.
    EXPECT_TRUE(fs::exists(at("Halvena/Databases/Songs.halvena")));
    const Plist written = HVSharingPackageFile::read(packagePath("Songs"));
    const auto entries = HVSharingPackageFile::fileEntries(written);
    ASSERT_EQ(entries.size(), 2u);
    // The database entry comes first, by its path under the Halvena folder; the media file
    // follows, by its path under the media folder.
    EXPECT_EQ(HVSharingPackageFile::stringValue(*entries[0], kFileNameKey), "Databases/Songs.halvena");
    EXPECT_EQ(HVSharingPackageFile::stringValue(*entries[1], kFileNameKey), "Songs/a.m4v");
}

}  // namespace

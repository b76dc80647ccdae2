/*
 * Drives the database-generator page through its buttons. It builds a one-second clip with ffmpeg
 * and a one-entry sync package in a temporary home, then starts the delegate and generates the
 * "Books" database. It then unticks, saves and deletes entries, checking the table, the library
 * section of the navigation list and the alerts. The fixture swaps in an alert presenter that
 * records each alert and answers with a chosen button index. waitFor lets the event loop run until
 * generation ends, so the test can wait for it.
 */
#include "HVAlerts.h"
#include "HVMainWindow.h"
#include "HViOSDatabaseGeneratorViewController.h"
#include "HalvenaAppDelegate.h"
#include "SourceListView.h"
#include "TestSupport.h"
#include "core/HVAppSettings.h"
#include "packages/HVSharingPackageFile.h"
#include "packages/HVSharingPackageManager.h"
#include "ui_HViOSDatabaseGenerator.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <cstdlib>
#include <filesystem>

using namespace hv;
namespace fs = std::filesystem;

namespace {
// Each alert the page raises is stored in alerts and answered with answer, so a test sets answer
// before the call that may ask.
class DatabasePageTest : public hvtest::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        // The presenter captures this, so TearDown removes it before the fixture goes away.
        HVAlerts::setPresenter([this](QWidget*, const HVAlertRequest& request) {
            alerts.push_back(request);
            return answer;
        });
    }
    void TearDown() override {
        // The delegate is destroyed first, while the recording presenter is still installed.
        delegate.reset();
        HVAlerts::setPresenter({});
        TempHome::TearDown();
    }
    // Polls every 10 ms and lets queued events run in between, for up to ms milliseconds (60 s by
    // default). The result is a last call to done, so a condition met on the final tick still
    // counts.
    bool waitFor(const std::function<bool()>& done, int ms = 60000) {
        QElapsedTimer timer;
        timer.start();
        while (!done() && timer.elapsed() < ms) QTest::qWait(10);
        return done();
    }
    std::unique_ptr<HalvenaAppDelegate> delegate;
    std::vector<HVAlertRequest> alerts;
    // Index of the button the presenter reports as pressed: with Delete and Cancel offered, 0
    // deletes and 1 cancels.
    int answer = 0;
};

// Lists the children of the second top-level row of the model, which these tests read as the
// library section, in model order.
QStringList libraryTitles(SourceListView& list) {
    QStringList titles;
    auto* model = list.sourceModel();
    const QModelIndex library = model->index(1, 0);
    for (int i = 0; i < model->rowCount(library); ++i) titles << model->index(i, 0, library).data().toString();
    return titles;
}
}  // namespace

TEST_F(DatabasePageTest, GenerateListsTheModuleAtOnce) {
    HVAppSettings::checkDiskStructure();
    const std::string media = HVAppSettings::mediaRootDirectory();
    fs::create_directories(media + "/Books");
    // std::system returns 0 only when ffmpeg ran and succeeded, so the test stops here if ffmpeg
    // is absent or fails; the path is single-quoted for the shell.
    ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=32x24:rate=10:duration=1 "
                           "-c:v libx264 -preset ultrafast '" +
                           media + "/Books/a.m4v'")
                              .c_str()),
              0);
    // The package's only file is named relative to the media root, matching the clip written
    // above.
    Plist entry = Plist::dict();
    entry.set("fileName", "Books/a.m4v");
    Plist package = Plist::dict();
    package.set("files", Plist(Plist::ArrayItems{entry}));
    ASSERT_TRUE(HVSharingPackageFile::write(HVSharingPackageManager::fileNameForSyncPackage("Books"), package));

    HalvenaAppDelegate::initialize(nullptr, at("OldRoot"));
    delegate = std::make_unique<HalvenaAppDelegate>();
    delegate->awakeFromNib();
    delegate->window->show();
    auto* page = static_cast<HViOSDatabaseGeneratorViewController*>(delegate->databaseGeneratorViewController);
    ASSERT_NE(page, nullptr);
    // The page is what the window shows until an entry is chosen.
    EXPECT_TRUE(page->isVisible());
    auto* ui = page->ui();
    // Before generation there are two rows; Books becomes the third at index 2.
    EXPECT_EQ(ui->databasesToLoadTableView->rowCount(), 2);  // the default entry and the demo
    EXPECT_EQ(ui->syncPackagePopUpButton->itemText(0), "Select One");
    EXPECT_EQ(libraryTitles(*delegate->sourceList), QStringList{"Halvena Demo"});

    // The page chosen in the navigation list stays chosen while modules come and go above it.
    SourceListView& list = *delegate->sourceList;
    const auto selectedIdentifier = [&] {
        const int row = list.selectedRow();
        return row >= 0 ? list.itemAtRow(row)->identifier : QString();
    };
    // Scans the flattened rows and selects the one whose identifier is iOSDatabases.
    for (int r = 0; r < list.rowCountFlat(); ++r) {
        if (list.itemAtRow(r)->identifier == "iOSDatabases") list.selectRow(r);
    }
    ASSERT_EQ(selectedIdentifier(), "iOSDatabases");

    // "Select One" starts nothing.
    ui->startOrStopButton->click();
    EXPECT_EQ(ui->startOrStopButton->text(), "Start");

    ui->syncPackagePopUpButton->setCurrentText("Books");
    ui->startOrStopButton->click();
    EXPECT_EQ(ui->startOrStopButton->text(), "Stop");
    // The button text turns back to Start when generation ends, which may take up to the default
    // 60 s.
    ASSERT_TRUE(waitFor([&] { return ui->startOrStopButton->text() == "Start"; }));
    EXPECT_EQ(ui->statusLabel->text(), "Complete.");
    EXPECT_EQ(ui->databasesToLoadTableView->rowCount(), 3);
    EXPECT_EQ(ui->databasesToLoadTableView->item(2, 1)->text(), "Books.halvena");
    EXPECT_EQ(libraryTitles(*delegate->sourceList), (QStringList{"Books", "Halvena Demo"}));
    EXPECT_EQ(selectedIdentifier(), "iOSDatabases");
    EXPECT_TRUE(page->isVisible());

    // Unticking and saving takes the module out of the navigation list.
    ui->databasesToLoadTableView->item(2, 0)->setCheckState(Qt::Unchecked);
    ui->saveChangesButton->click();
    EXPECT_EQ(libraryTitles(*delegate->sourceList), QStringList{"Halvena Demo"});
    // Deleting asks first, naming the database; Cancel keeps it.
    answer = 1;
    // Row 1 is the demo database. With answer 1 (Cancel) the alert is recorded, but the file and
    // all three rows stay.
    page->deleteClickedRow(1);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "Delete the database “Halvena Demo.halvena”?");
    EXPECT_EQ(alerts[0].buttons, (QStringList{"Delete", "Cancel"}));
    EXPECT_TRUE(fs::exists(HVAppSettings::databasesDirectory() + "/Halvena Demo.halvena"));
    EXPECT_EQ(ui->databasesToLoadTableView->rowCount(), 3);
    // Confirmed, it removes the file and the entry.
    answer = 0;
    // With answer 0 (Delete) the file goes. The library is then empty, because Books was unticked
    // before.
    page->deleteClickedRow(1);
    EXPECT_FALSE(fs::exists(HVAppSettings::databasesDirectory() + "/Halvena Demo.halvena"));
    EXPECT_TRUE(libraryTitles(*delegate->sourceList).isEmpty());
    EXPECT_EQ(ui->databasesToLoadTableView->rowCount(), 2);
}

// The two external-drive pages, offscreen, driven by their buttons.
#include "HVAlerts.h"
#include "HVDesktopNotifier.h"
#include "HVHardDriveSyncViewController.h"
#include "HVMainWindow.h"
#include "HalvenaAppDelegate.h"
#include "SourceListItem.h"
#include "SourceListView.h"
#include "TestSupport.h"
#include "core/NotificationCenter.h"
#include "packages/HVSharingPackageFile.h"
#include "packages/HVSharingPackageManager.h"
#include "ui_HVHardDriveSync.h"

#include <QApplication>
#include <QTest>

#include <filesystem>

using namespace hv;
using hvtest::readFile;
using hvtest::writeFile;
namespace fs = std::filesystem;

namespace {

// Upper bound in milliseconds on every wait for a copy to end.
constexpr int kWaitMs = 60000;

// Each test gets an empty stick directory under the temporary home as the drive. Alerts are
// recorded and always answered with button 0.
class HardDrivePagesTest : public hvtest::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        HVAlerts::setPresenter([this](QWidget*, const HVAlertRequest& request) {
            alerts.push_back(request);
            return 0;
        });
        drive = at("stick");
        fs::create_directories(drive);
    }
    void TearDown() override {
        // The page and the delegate go before the presenter is cleared, because the presenter
        // captures this.
        page.reset();
        delegate.reset();
        HVAlerts::setPresenter({});
        TempHome::TearDown();
    }
    // Builds one package file entry. The iOSDatabase key is only present when database is true.
    static Plist entry(const std::string& name, std::int64_t size, bool database = false) {
        Plist e = Plist::dict();
        e.set("fileName", name);
        e.set("fileSize", size);
        if (database) e.set("iOSDatabase", true);
        return e;
    }
    // The parent directory is made first, so a package can go into a fresh tree such as the
    // drive's Packages folder. Whatever the path, the package is made with "Talks" and "Manual" as
    // its first two arguments.
    void writePackage(const std::string& path, Plist::ArrayItems entries) {
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_TRUE(HVSharingPackageFile::write(
            path, HVSharingPackageFile::makePackage("Talks", "Manual", false, "", entries)));
    }
    // The window is given a fixed 900x600 size before it is shown.
    void startDelegate() {
        HalvenaAppDelegate::initialize(nullptr, at("OldRoot"));
        delegate = std::make_unique<HalvenaAppDelegate>();
        delegate->awakeFromNib();
        delegate->window->resize(900, 600);
        delegate->window->show();
    }
    // Returns the first flattened row with that identifier, or -1 when there is none.
    int rowOf(const QString& identifier) const {
        for (int r = 0; r < delegate->sourceList->rowCountFlat(); ++r) {
            if (delegate->sourceList->itemAtRow(r)->identifier == identifier) return r;
        }
        return -1;
    }
    QStringList libraryTitles() const {
        QStringList titles;
        auto* model = delegate->sourceList->sourceModel();
        const QModelIndex library = model->index(1, 0);
        for (int c = 0; c < model->rowCount(library); ++c) titles << model->index(c, 0, library).data().toString();
        return titles;
    }
    // Start from the button and wait until the page is idle again.
    bool startAndWait(HVHardDriveSyncViewController& p) {
        // A click that leaves the button at Start means the page did not start, so this returns
        // false at once. Otherwise it returns whether the engine stopped running within kWaitMs.
        p.ui()->startOrStopButton->click();
        if (p.ui()->startOrStopButton->text() != "Stop") return false;
        return QTest::qWaitFor([&] { return !p.engine().isRunning(); }, kWaitMs);
    }

    std::unique_ptr<HalvenaAppDelegate> delegate;
    std::unique_ptr<HVHardDriveSyncViewController> page;
    std::vector<HVAlertRequest> alerts;
    std::string drive;
};

}  // namespace

TEST_F(HardDrivePagesTest, CopyToDrivePage) {
    // "first talk" is 10 bytes, matching the size given in the package entry.
    writeFile(at("Halvena/Media/Talks/one.m4v"), "first talk");
    writePackage(at("Halvena/Packages/Talks.sharingpackage"), {entry("Talks/one.m4v", 10)});
    page = std::make_unique<HVHardDriveSyncViewController>(nullptr);
    // The action is set before setupDirection, so the title, labels and visible controls follow
    // toHardDrive.
    page->setTargetAction("toHardDrive");
    page->setupDirection();
    page->show();
    auto* ui = page->ui();
    EXPECT_EQ(ui->titleLabel->text(), "Copy to External Hard Drive");
    EXPECT_EQ(ui->toFromLabel->text(), "To:");
    EXPECT_TRUE(ui->syncPackagePopUpButton->isVisible());
    EXPECT_FALSE(ui->fromSyncPackageLabel->isVisible());
    EXPECT_FALSE(ui->selectFromSyncPackageButton->isVisible());
    EXPECT_TRUE(ui->selectToFromButton->isVisible());
    EXPECT_FALSE(ui->compareContentsCheckBox->isVisible());  // a repair takes files from a drive
    // The page shows a picture for its direction.
    EXPECT_FALSE(ui->imageView->pixmap().isNull());
    EXPECT_EQ(ui->syncPackagePopUpButton->itemText(0), "Select One");

    // Start before a folder and a package are chosen does nothing.
    ui->startOrStopButton->click();
    EXPECT_EQ(ui->startOrStopButton->text(), "Start");

    QStringList panels;
    // Replaces the folder dialog: each title asked for is recorded, and the drive path is returned
    // as the choice.
    page->setPanelAnswer([&](const QString& title) {
        panels << title;
        return QString::fromStdString(drive);
    });
    ui->selectToFromButton->click();
    EXPECT_EQ(panels, QStringList{"Select a folder"});
    // The target is the chosen folder with /Halvena appended.
    EXPECT_EQ(ui->targetPathLabel->text().toStdString(), drive + "/Halvena");
    ui->syncPackagePopUpButton->setCurrentText("Talks");
    ASSERT_TRUE(startAndWait(*page));
    EXPECT_EQ(ui->statusLabel->text(), "Complete");
    EXPECT_EQ(ui->startOrStopButton->text(), "Start");
    // The media file keeps its path relative to the media root under the drive's Halvena folder,
    // and the package file is copied too.
    EXPECT_EQ(readFile(drive + "/Halvena/Media/Talks/one.m4v"), "first talk");
    EXPECT_TRUE(fs::exists(drive + "/Halvena/Packages/Talks.sharingpackage"));
    EXPECT_TRUE(alerts.empty());

    // A package made later is offered at once.
    writePackage(at("Halvena/Packages/Books.sharingpackage"), {});
    // The notification carries the new package's path, and the menu gains Books without losing the
    // current choice.
    NotificationCenter::defaultCenter().post("NewSharingPackageNotification",
                                             at("Halvena/Packages/Books.sharingpackage"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return ui->syncPackagePopUpButton->findText("Books") >= 0; }, kWaitMs));
    EXPECT_EQ(ui->syncPackagePopUpButton->currentText(), "Talks");
}

TEST_F(HardDrivePagesTest, UpdateFromDrivePageShowsFailures) {
    // One file on the drive is missing: the only file fails.
    writePackage(drive + "/Halvena/Packages/Talks.sharingpackage", {entry("Talks/gone.m4v", 4)});
    page = std::make_unique<HVHardDriveSyncViewController>(nullptr);
    page->setTargetAction("fromHardDrive");
    page->setupDirection();
    page->show();
    auto* ui = page->ui();
    EXPECT_EQ(ui->titleLabel->text(), "Update from External Hard Drive");
    EXPECT_EQ(ui->toFromLabel->text(), "From:");
    EXPECT_FALSE(ui->syncPackagePopUpButton->isVisible());
    EXPECT_FALSE(ui->selectToFromButton->isVisible());
    EXPECT_TRUE(ui->selectFromSyncPackageButton->isVisible());
    // The target stays empty until a package is chosen.
    EXPECT_EQ(ui->targetPathLabel->text(), "");
    EXPECT_TRUE(ui->compareContentsCheckBox->isVisible());
    EXPECT_EQ(ui->compareContentsCheckBox->text(), "Compare contents too (slower)");
    // The box drives the engine's setting directly. It is unticked again so the run below does not
    // compare contents.
    ui->compareContentsCheckBox->setChecked(true);
    EXPECT_TRUE(page->engine().comparesContents());
    ui->compareContentsCheckBox->setChecked(false);
    // The end of a copy the user did not watch is told on the desktop.
    std::vector<std::pair<QString, QString>> sent;
    // Desktop notices are captured in sent instead of being shown.
    HVDesktopNotifier::setSender([&](const QString& summary, const QString& body) {
        sent.emplace_back(summary, body);
        return true;
    });
    // Another window is made active so that the page is not the one in use. A threshold of 0 lets
    // a run of any length be notified.
    QWidget other;
    other.show();
    QApplication::setActiveWindow(&other);
    page->setNotifyAfter(0);

    page->setPanelAnswer([&](const QString& title) {
        EXPECT_EQ(title, "Select a Sharing Package to import");
        return QString::fromStdString(drive + "/Halvena/Packages/Talks.sharingpackage");
    });
    ui->selectFromSyncPackageButton->click();
    EXPECT_EQ(ui->fromSyncPackageLabel->text().toStdString(), drive + "/Halvena/Packages/Talks.sharingpackage");
    // The target is taken from the package path two levels up:
    // drive/Halvena/Packages/Talks.sharingpackage gives drive/Halvena.
    EXPECT_EQ(ui->targetPathLabel->text().toStdString(), drive + "/Halvena");
    ASSERT_TRUE(startAndWait(*page));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "Sync failed.");
    // The failure detail pairs the entry's relative path with the system error text for the
    // missing file.
    EXPECT_EQ(alerts[0].informativeText, "Talks/gone.m4v: No such file or directory");
    EXPECT_EQ(alerts[0].buttons, QStringList{"OK"});
    EXPECT_EQ(alerts[0].style, QMessageBox::Critical);
    EXPECT_EQ(ui->statusLabel->text(), "All 1 Files Failed");
    // The sender is cleared before sent is checked, because its lambda holds sent by reference.
    HVDesktopNotifier::setSender({});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "Update from the drive ended");
    EXPECT_EQ(sent[0].second, "1 of 1 files failed.");
}

TEST_F(HardDrivePagesTest, NavigationEntriesOpenTheirOwnPageAndAnImportReloadsTheLibrary) {
    startDelegate();
    int created = 0;
    // Counts every page the delegate creates, whatever its identifier.
    QObject::connect(delegate.get(), &HalvenaAppDelegate::pageCreated, [&](const QString&) { ++created; });
    SourceListView& list = *delegate->sourceList;
    list.selectRow(rowOf("toHardDrive"));
    list.selectRow(rowOf("updateFromUSB"));
    // Going back to toHardDrive reuses its page, so three selections create only two pages.
    list.selectRow(rowOf("toHardDrive"));
    auto* toDrive = qobject_cast<HVHardDriveSyncViewController*>(delegate->toHardDriveSharingViewController);
    auto* fromDrive = qobject_cast<HVHardDriveSyncViewController*>(delegate->fromHardDriveSyncViewController);
    ASSERT_NE(toDrive, nullptr);
    ASSERT_NE(fromDrive, nullptr);
    EXPECT_EQ(created, 2);
    // The updateFromUSB entry opens the page whose action is fromHardDrive.
    EXPECT_EQ(toDrive->engine().targetAction(), "toHardDrive");
    EXPECT_EQ(fromDrive->engine().targetAction(), "fromHardDrive");
    EXPECT_TRUE(toDrive->isVisible());
    EXPECT_FALSE(fromDrive->isVisible());

    // A drive carrying a database (a copy of the demo store under another name).
    ASSERT_EQ(libraryTitles(), QStringList{"Halvena Demo"});
    const std::string store = drive + "/Halvena/Databases/Copy.halvena";
    fs::create_directories(fs::path(store).parent_path());
    // The demo store is copied under another name. Its entry gives the real file size and is
    // marked as a database.
    fs::copy_file(at("Halvena/Databases/Halvena Demo.halvena"), store);
    writePackage(drive + "/Halvena/Packages/Copy.sharingpackage",
                 {entry("Databases/Copy.halvena", static_cast<std::int64_t>(fs::file_size(store)), true)});
    list.selectRow(rowOf("updateFromUSB"));
    fromDrive->setPanelAnswer(
        [&](const QString&) { return QString::fromStdString(drive + "/Halvena/Packages/Copy.sharingpackage"); });
    fromDrive->ui()->selectFromSyncPackageButton->click();
    ASSERT_TRUE(startAndWait(*fromDrive));
    EXPECT_EQ(fromDrive->ui()->statusLabel->text(), "Complete");
    EXPECT_TRUE(alerts.empty());
    EXPECT_TRUE(fs::exists(at("Halvena/Databases/Copy.halvena")));
    EXPECT_TRUE(fs::exists(at("Halvena/Packages/Copy.sharingpackage")));
    // The new store's module is listed without a restart.
    EXPECT_EQ(libraryTitles(), (QStringList{"Halvena Demo", "Halvena Demo"}));
}

// The main paths of the application in real windows: the screen is grabbed from
// the X server, so what a native window would cover shows as covered.
#include "HVAlerts.h"
#include "HVHardDriveSyncViewController.h"
#include "HVMainWindow.h"
#include "HVMoviePlayer.h"
#include "HVNetworkSyncViewController.h"
#include "HVPreferencesWindowController.h"
#include "HViOSDatabaseGeneratorViewController.h"
#include "HalvenaAppDelegate.h"
#include "SourceListView.h"
#include "TestSupport.h"
#include "core/HVAppSettings.h"
#include "net/server/HVActivityRecord.h"
#include "pages/HVActivityMonitorWindowController.h"
#include "pages/HVBonjourSharingViewController.h"
#include "pages/HVCreateNewSharingPackageWindowController.h"
#include "pages/HVEditSharingPackageWindowController.h"
#include "pages/HVSyncPackageCreatorViewController.h"
#include "pages/HViOSDatabaseViewController.h"
#include "ui_HVActivityMonitor.h"
#include "ui_HVBonjourSharingView.h"
#include "ui_HVHardDriveSync.h"
#include "ui_HVNetworkSyncView.h"
#include "ui_HVPreferences.h"
#include "ui_HViOSDatabaseGenerator.h"

#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStandardItemModel>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <functional>

using namespace hv;
namespace fs = std::filesystem;

namespace {

constexpr int kWaitMs = 30000;

/// The whole screen as the X server shows it.
QImage grabScreen(const char* name) {
    QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
    // For a person looking into a failure: HALVENA_X11_SHOTS names a folder for the grabs.
    const QString folder = qEnvironmentVariable("HALVENA_X11_SHOTS");
    if (!folder.isEmpty()) {
        QDir().mkpath(folder);
        shot.save(folder + "/" + name + ".png");
    }
    return shot;
}

/// Share of a widget's own pixels that the screen shows at its place: a widget
/// under a native window, or not drawn at all, scores low.
double shownOnScreen(QWidget* widget, const QImage& screen) {
    const QImage own = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const qreal ratio = QGuiApplication::primaryScreen()->devicePixelRatio();
    const QPoint origin = widget->mapToGlobal(QPoint(0, 0)) * ratio;
    int same = 0, all = 0;
    for (int y = 0; y < own.height(); ++y) {
        for (int x = 0; x < own.width(); ++x) {
            const QPoint at = origin + QPoint(x, y);
            if (!screen.rect().contains(at)) continue;
            const QColor a = own.pixelColor(x, y), b = screen.pixelColor(at);
            ++all;
            if (std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 &&
                std::abs(a.blue() - b.blue()) < 24) {
                ++same;
            }
        }
    }
    return all ? static_cast<double>(same) / all : 0.0;
}

/// How many distinct colours (coarsely) the screen shows in a rectangle: a movie
/// frame has many, an empty black pane one.
int coloursIn(const QImage& screen, const QRect& rect) {
    QSet<int> seen;
    for (int y = rect.top(); y <= rect.bottom(); y += 3) {
        for (int x = rect.left(); x <= rect.right(); x += 3) {
            if (!screen.rect().contains(x, y)) continue;
            const QColor c = screen.pixelColor(x, y);
            seen.insert((c.red() / 32) * 64 + (c.green() / 32) * 8 + c.blue() / 32);
        }
    }
    return static_cast<int>(seen.size());
}

/// Waits (bounded) until the screen shows every one of the widgets as Qt draws
/// it; the last grab is returned for further looks.
QImage waitUntilShown(const std::vector<QWidget*>& widgets, const char* name, bool* allShown,
                      const std::function<bool(const QImage&)>& andThen = {}) {
    QImage screen;
    *allShown = QTest::qWaitFor(
        [&] {
            screen = grabScreen(name);
            for (QWidget* widget : widgets) {
                if (shownOnScreen(widget, screen) <= 0.9) return false;
            }
            return !andThen || andThen(screen);
        },
        kWaitMs);
    return screen;
}

bool press(const char* keys) {
    // Through the X server's keyboard, as a user types: shortcuts, focus and the window manager all take part.
    return hvtest::runCommand(std::string("xdotool key --clearmodifiers ") + keys, 20).status == 0;
}

int rowOf(const SourceListView& list, const QString& identifier) {
    for (int r = 0; r < list.rowCountFlat(); ++r) {
        if (list.itemAtRow(r)->identifier == identifier) return r;
    }
    return -1;
}

class DesktopX11Test : public hvtest::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        // Questions would wait for a person: answer each with its first button and keep it.
        HVAlerts::setPresenter([this](QWidget*, const HVAlertRequest& request) {
            alerts.push_back(request.message.toStdString());
            return 0;
        });
    }
    void TearDown() override {
        delegate.reset();
        HVAlerts::setPresenter({});
        TempHome::TearDown();
    }
    std::unique_ptr<HalvenaAppDelegate> delegate;
    std::vector<std::string> alerts;
};

}  // namespace

TEST_F(DesktopX11Test, MainPathsInRealWindows) {
    // First start: the demo is installed and listed.
    HalvenaAppDelegate::initialize(nullptr, at("OldRoot"));
    delegate = std::make_unique<HalvenaAppDelegate>();
    delegate->openURL = [](const QUrl&) {};
    delegate->awakeFromNib();
    HalvenaAppDelegate& app = *delegate;
    app.window->resize(1100, 700);
    app.window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.window, kWaitMs));
    app.window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(app.window, kWaitMs));
    SourceListView& list = *app.sourceList;
    ASSERT_GE(rowOf(list, "MediaModuleHalvena Demo"), 0);

    // A module played: the picture and its controls over it are on the screen.
    list.selectRow(rowOf(list, "MediaModuleHalvena Demo"));
    ASSERT_NE(app.databaseViewController, nullptr);
    HViOSDatabaseViewController& viewer = *app.databaseViewController;
    ASSERT_TRUE(viewer.selectedMovie);
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewer.selectedMovie->loadState() >= HVMoviePlayer::kLoadStatePlayable; },
                                kWaitMs))
        << viewer.selectedMovie->loadError().toStdString();
    viewer.play();
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewer.movieView->showsSomething(); }, kWaitMs));
    // The real pointer over the movie shows the controls.
    QCursor::setPos(viewer.movieView->mapToGlobal(viewer.movieView->rect().center()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewer.fEncodingControlBox->isVisible(); }, kWaitMs));
    viewer.togglePlaying();  // hold still for the grabs
    viewer.updatePlayPauseButton();
    // The opaque controls: what Qt draws for them is what the screen shows.
    // ... over a frame of the movie: many colours where an empty pane has one.
    const QRect moviePane(viewer.bottomPane->mapToGlobal(QPoint(0, 0)),
                          viewer.bottomPane->size() - QSize(0, viewer.fEncodingControlBox->height()));
    bool shown = false;
    QImage screen = waitUntilShown({viewer.previousMarkerButton, viewer.playPauseButton, viewer.nextMarkerButton,
                                    viewer.speedComboBox, viewer.fullScreenButton},
                                   "1-playing", &shown, [&](const QImage& s) { return coloursIn(s, moviePane) > 8; });
    EXPECT_TRUE(shown) << "the controls over the movie are not on the screen";

    // Full screen by its key and back by Escape, the controls visible in both.
    ASSERT_TRUE(press("F11"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return viewer.movieView->isInFullScreenMode() && viewer.movieView->isVisible() &&
                   viewer.movieView->window()->geometry() == viewer.movieView->screen()->geometry();
        },
        kWaitMs));
    QCursor::setPos(viewer.movieView->mapToGlobal(QPoint(40, 40)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewer.fEncodingControlBox->isVisible(); }, kWaitMs));
    screen = waitUntilShown(
        {viewer.playPauseButton, viewer.fullScreenButton}, "2-full-screen", &shown, [&](const QImage& s) {
            return coloursIn(s, s.rect().adjusted(0, 0, 0, -viewer.fEncodingControlBox->height())) > 8;
        });
    EXPECT_TRUE(shown) << "no movie with its controls in full screen";
    viewer.movieView->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(viewer.movieView, kWaitMs));
    ASSERT_TRUE(press("Escape"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !viewer.movieView->isInFullScreenMode() && viewer.movieView->isVisible(); }, kWaitMs));
    QCursor::setPos(viewer.movieView->mapToGlobal(viewer.movieView->rect().center() + QPoint(3, 3)));
    ASSERT_TRUE(QTest::qWaitFor([&] { return viewer.fEncodingControlBox->isVisible(); }, kWaitMs));
    waitUntilShown({viewer.playPauseButton, viewer.markersTableView->viewport()}, "3-back", &shown);
    EXPECT_TRUE(shown) << "no controls after full screen";

    // A package created with its database, and the iOS databases page showing it.
    const std::string media = HVAppSettings::mediaRootDirectory();
    fs::create_directories(media + "/Talks");
    ASSERT_EQ(hvtest::runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=10:duration=1 "
                                 "-c:v libx264 -preset ultrafast '" +
                                 media + "/Talks/one.m4v'")
                  .status,
              0);
    list.selectRow(rowOf(list, "sharingPackages"));
    ASSERT_NE(app.syncPackageCreatorViewController, nullptr);
    HVSyncPackageCreatorViewController& packages = *app.syncPackageCreatorViewController;
    packages.createNewSharingPackage();
    HVCreateNewSharingPackageWindowController* sheet = packages.createSheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, kWaitMs));
    ASSERT_EQ(sheet->mainTableView()->rowCount(), 1);
    sheet->mainTableView()->selectRow(0);
    waitUntilShown({sheet->mainTableView()->viewport()}, "4-new-package", &shown);
    EXPECT_TRUE(shown);
    sheet->nextAction();
    QPointer<HVEditSharingPackageWindowController> editor = packages.editorSheet();
    ASSERT_TRUE(editor);
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor->filesTable()->rowCount() == 1; }, kWaitMs));
    ASSERT_TRUE(editor->findChild<QCheckBox*>()->isChecked());  // with its database
    editor->startOrStopButton()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return editor.isNull(); }, 120000));
    list.selectRow(rowOf(list, "iOSDatabases"));
    auto* page = static_cast<HViOSDatabaseGeneratorViewController*>(app.databaseGeneratorViewController);
    QTableWidget* table = page->ui()->databasesToLoadTableView;
    ASSERT_TRUE(QTest::qWaitFor([&] { return table->rowCount() == 3; }, kWaitMs));
    EXPECT_EQ(table->item(2, 1)->text(), "Talks.halvena");
    EXPECT_GE(rowOf(list, "MediaModuleTalks"), 0);
    waitUntilShown({table->viewport(), page->ui()->saveChangesButton}, "5-databases", &shown);
    EXPECT_TRUE(shown) << "the iOS databases page is not on the screen";
    EXPECT_TRUE(alerts.empty()) << alerts.front();

    // The sharing page before any start: the red dot has words, and the main window's
    // indicator says where the setting is.
    list.selectRow(rowOf(list, "sharing"));
    auto* sharing = dynamic_cast<HVBonjourSharingViewController*>(app.bonjourSharingViewController.get());
    ASSERT_NE(sharing, nullptr);
    EXPECT_EQ(sharing->ui()->statusLabel->text(), "Sharing is off");
    waitUntilShown({sharing->ui()->statusLabel, app.sharingStatusLabel}, "6-sharing-off", &shown);
    EXPECT_TRUE(shown) << "the sharing page's status is not on the screen";

    // Delete asks in a real alert; closing it without its first button deletes nothing.
    ASSERT_GE(sharing->ui()->filesTableView->rowCount(), 1);
    sharing->ui()->filesTableView->selectRow(0);
    HVAlerts::setPresenter({});
    bool questionShown = false;
    QTimer::singleShot(0, [&] {
        QMessageBox* box = nullptr;
        if (QTest::qWaitFor([&] { return (box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())); },
                            kWaitMs)) {
            waitUntilShown({box}, "7-delete-question", &questionShown);
            box->reject();
        }
    });
    sharing->ui()->deleteButton->click();
    HVAlerts::setPresenter([this](QWidget*, const HVAlertRequest& request) {
        alerts.push_back(request.message.toStdString());
        return 0;
    });
    EXPECT_TRUE(questionShown) << "no Delete question on the screen";
    EXPECT_GE(sharing->ui()->filesTableView->rowCount(), 1) << "closing the question deleted nothing";

    // The activity monitor: one form for every "When", the refused log-in said so.
    sharing->openLogWindow();
    QPointer<HVActivityMonitorWindowController> monitor = sharing->activityMonitorWindowController;
    ASSERT_TRUE(monitor);
    HVActivityRecord::postFileDownloadAttempt("Anonymous", "/Media/Talks/one.m4v");
    HVActivityRecord::postUserLoginAttempt("mallory");
    ASSERT_TRUE(QTest::qWaitFor([&] { return monitor->recordsArrayController()->rowCount() == 2; }, kWaitMs));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(monitor, kWaitMs));
    waitUntilShown({monitor->ui()->recordsTableView->viewport()}, "8-activity", &shown);
    EXPECT_TRUE(shown);
    monitor->close();

    // The setting the indicator points to.
    app.showPreferencesWindow();
    HVPreferencesWindowController* prefs = app.preferencesWindowController;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(prefs, kWaitMs));
    waitUntilShown({prefs->ui()->shouldStartSharingCheckBox}, "9-preferences", &shown);
    EXPECT_TRUE(shown) << "the switch is not on the screen";
    prefs->cancel();

    // The network page: each button says what it does, the bar its share in figures.
    list.selectRow(rowOf(list, "updateFromNetwork"));
    auto* network = qobject_cast<HVNetworkSyncViewController*>(app.networkSyncViewController);
    ASSERT_NE(network, nullptr);
    network->engine().startOrStop();  // nothing chosen: it says what is missing
    EXPECT_EQ(network->ui()->downloadStatusLabel->text(), "Choose a server first.");
    EXPECT_EQ(network->ui()->refreshServersButton->text(), "Search Again");
    EXPECT_EQ(network->ui()->refreshPackagesButton->text(), "Reload Packages");
    EXPECT_EQ(network->ui()->refreshDownloadsButton->text(), "Check Again");
    QApplication::processEvents();  // the layout takes the new text's width
    EXPECT_GE(network->ui()->downloadStatusLabel->width(), network->ui()->downloadStatusLabel->sizeHint().width());
    waitUntilShown({network->ui()->refreshServersButton, network->ui()->refreshDownloadsButton,
                    network->ui()->downloadStatusLabel, network->ui()->compareContentsCheckBox},
                   "10-network", &shown);
    EXPECT_TRUE(shown) << "the network page is not on the screen";

    // Shrunk as far as it goes, the window keeps the page's buttons whole.
    app.window->resize(400, 300);
    QApplication::processEvents();
    for (auto* button : network->findChildren<QPushButton*>()) {
        if (button->isVisible()) {
            EXPECT_GE(button->width(), button->minimumSizeHint().width()) << button->text().toStdString();
        }
    }
    waitUntilShown({network->ui()->startOrStopButton}, "11-network-small", &shown);
    EXPECT_TRUE(shown);

    // Updating from a drive can also compare contents.
    list.selectRow(rowOf(list, "updateFromUSB"));
    auto* fromDrive = qobject_cast<HVHardDriveSyncViewController*>(app.fromHardDriveSyncViewController);
    ASSERT_NE(fromDrive, nullptr);
    EXPECT_TRUE(fromDrive->isVisible());
    EXPECT_FALSE(network->isVisible());
    waitUntilShown({fromDrive->ui()->titleLabel, fromDrive->ui()->compareContentsCheckBox}, "12-from-drive", &shown);
    EXPECT_TRUE(shown) << "the compare box is not on the screen";
}

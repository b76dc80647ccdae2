// The database viewer over the demo module and its real movie: the three linked
// lists, the missing-file alert, speed rules, seeking by marker, time texts, full
// screen, the control overlay, the module window and copying markers.
#include "HVAlerts.h"
#include "HVMainWindow.h"
#include "HVMoviePlayer.h"
#include "HalvenaAppDelegate.h"
#include "KDSourceListDataFactory.h"
#include "SourceListView.h"
#include "TestSupport.h"
#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/UserDefaults.h"
#include "database/HViOSDatabaseGeneratorUtil.h"
#include "pages/HViOSDatabaseAssistant.h"
#include "pages/HViOSDatabaseViewController.h"
#include "pages/HViOSDatabaseWindowController.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QTableWidget>
#include <QTest>

#include <filesystem>
#include <fstream>

using namespace hv;
namespace fs = std::filesystem;

namespace {

// Upper bound in milliseconds, twenty seconds, for waits on movie loading and on alerts.
constexpr int kWaitMs = 20000;

// Whether the painted cells of a table show clearly red text.
bool hasRedText(QTableWidget* table) {
    // A fixed size, so the painted area is the same in every test.
    table->resize(400, 200);
    // grab paints the viewport now, so this reads what is drawn on this paint and not any stored
    // color.
    const QImage image = table->viewport()->grab().toImage();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Clearly red means red above 180 with green and blue both below 90. For example,
            // 255,0,0 passes and 200,200,200 does not.
            if (c.red() > 180 && c.green() < 90 && c.blue() < 90) return true;
        }
    }
    return false;
}

/// The row of the first LIBRARY entry (the demo module on a fresh home).
int moduleRow(const SourceListView& list) {
    // Scans rows in flat order and returns the first whose identifier begins with MediaModule, or
    // -1.
    for (int r = 0; r < list.rowCountFlat(); ++r) {
        if (list.itemAtRow(r)->identifier.startsWith("MediaModule")) return r;
    }
    return -1;
}

// Texts of one column, top to bottom; every cell needs an item.
QStringList column(const QTableWidget& table, int column) {
    QStringList texts;
    for (int r = 0; r < table.rowCount(); ++r) texts << table.item(r, column)->text();
    return texts;
}

// Row of the first entry in the selected rows, or -1 when nothing is selected.
int selected(const QTableWidget& table) {
    const auto rows = table.selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

class ViewerTest : public hvtest::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        // Every alert is recorded and answered with button 0.
        HVAlerts::setPresenter([this](QWidget*, const HVAlertRequest& request) {
            alerts.push_back(request);
            return 0;
        });
    }
    void TearDown() override {
        // Deleting a window deletes the top-level widgets it owns (a combo box's popup) too.
        QList<QPointer<QWidget>> windows;
        // The windows are collected in QPointers first, because deleting one can delete other
        // top-level widgets in the list; those then read as null and are skipped.
        for (QWidget* w : QApplication::topLevelWidgets()) windows << w;
        for (const QPointer<QWidget>& w : windows) {
            // Only module windows are deleted here.
            if (w && qobject_cast<HViOSDatabaseWindowController*>(w.data())) delete w.data();
        }
        // The delegate goes before the presenter is reset, so alerts raised on the way out are
        // still captured.
        delegate.reset();
        HVAlerts::setPresenter({});
        TempHome::TearDown();
    }
    // Builds the application as it launches, over an OldRoot path in the home. openURL is replaced
    // so no link is opened, and the window gets a fixed 1000 by 700 size so layouts match across
    // tests.
    HalvenaAppDelegate& start() {
        HalvenaAppDelegate::initialize(nullptr, at("OldRoot"));
        delegate = std::make_unique<HalvenaAppDelegate>();
        delegate->openURL = [](const QUrl&) {};
        delegate->awakeFromNib();
        delegate->window->resize(1000, 700);
        delegate->window->show();
        return *delegate;
    }
    /// Starts and selects the demo module in the navigation list.
    HViOSDatabaseViewController& showDemo() {
        auto& app = start();
        const int row = moduleRow(*app.sourceList);
        // EXPECT rather than ASSERT, because gtest's ASSERT needs a void function and this one
        // returns a reference.
        EXPECT_GE(row, 0);
        app.sourceList->selectRow(row);
        // Selecting a module row creates the main window's database page.
        EXPECT_NE(app.databaseViewController, nullptr);
        return *app.databaseViewController;
    }
    // True once a movie is chosen and its load state has reached playable or a later state, within
    // kWaitMs.
    static bool waitPlayable(HViOSDatabaseViewController& viewer) {
        return QTest::qWaitFor(
            [&] {
                return viewer.selectedMovie && viewer.selectedMovie->loadState() >= HVMoviePlayer::kLoadStatePlayable;
            },
            kWaitMs);
    }
    // The demo movie a fresh home holds under its media folder.
    std::string demoMovie() const { return at("Halvena/Media/Halvena Demo/ATV Times.m4v"); }

    std::unique_ptr<HalvenaAppDelegate> delegate;
    std::vector<HVAlertRequest> alerts;
};

}  // namespace

TEST_F(ViewerTest, DemoModuleShowsItsSectionsTitlesAndMarkers) {
    auto& viewer = showDemo();
    ASSERT_FALSE(viewer.groupData.empty());
    // One main-table row for each group.
    EXPECT_EQ(viewer.mainTableView->rowCount(), static_cast<int>(viewer.groupData.size()));
    // The first section and its first title are selected without any user action.
    EXPECT_EQ(selected(*viewer.mainTableView), 0);
    ASSERT_TRUE(viewer.titlesArray);
    ASSERT_EQ(viewer.titlesArray->size(), 1u);
    EXPECT_EQ(viewer.titlesArray->front().fileName(), "Halvena Demo/ATV Times.m4v");
    EXPECT_EQ(selected(*viewer.titlesTableView), 0);
    ASSERT_TRUE(viewer.markersArray);
    EXPECT_EQ(viewer.markersTableView->rowCount(), 3);
    // The three markers are numbered 1, 2, 3 in column 0.
    EXPECT_EQ(column(*viewer.markersTableView, 0), (QStringList{"1", "2", "3"}));
    EXPECT_TRUE(alerts.empty());
    // The title's movie is open, from the media root.
    ASSERT_TRUE(viewer.selectedMovie);
    EXPECT_EQ(viewer.selectedMovie->url(), QUrl::fromLocalFile(QString::fromStdString(demoMovie())));
    // lastMedia records the title last shown; the missing-file test relies on it to ask only once.
    EXPECT_EQ(viewer.lastMedia, viewer.titlesArray->front());
    EXPECT_TRUE(viewer.isMovieTimerRunning());
    // A title whose file is present is not drawn red.
    EXPECT_NE(viewer.titleTextColor(0), QColor(Qt::red));
    // Once loaded the duration is known (6 s).
    ASSERT_TRUE(waitPlayable(viewer)) << viewer.selectedMovie->loadError().toStdString();
    // The duration, in seconds, is known only once the movie is playable.
    EXPECT_NEAR(viewer.selectedMovieDuration, 6.0, 0.1);
}

TEST_F(ViewerTest, NumbersAndTimesShowWholeInANarrowList) {
    auto& viewer = showDemo();
    auto* splitter = viewer.findChild<QSplitter*>("mainSplitter");
    ASSERT_NE(splitter, nullptr);
    // A narrow left pane, 260 of the 1000 pixels.
    splitter->setSizes({260, 740});
    QApplication::processEvents();
    struct Case {
        QTableWidget* table;
        int column;  // shown whole, inside the viewport
    };
    // The marker number, the marker time and the titles' column 1 must each lie within the
    // viewport and be at least as wide as their widest content.
    for (const Case c :
         {Case{viewer.markersTableView, 0}, Case{viewer.markersTableView, 2}, Case{viewer.titlesTableView, 1}}) {
        QHeaderView* header = c.table->horizontalHeader();
        EXPECT_LE(header->sectionViewportPosition(c.column) + header->sectionSize(c.column),
                  c.table->viewport()->width());
        // The cast is needed because sizeHintForColumn is protected on QTableView.
        EXPECT_GE(header->sectionSize(c.column), static_cast<QAbstractItemView*>(c.table)->sizeHintForColumn(c.column));
    }
}

TEST_F(ViewerTest, ListsFollowSelections) {
    auto& viewer = showDemo();
    ASSERT_TRUE(viewer.markersArray);
    // No section: no titles and no markers.
    viewer.mainTableView->clearSelection();
    viewer.updateTitles();
    viewer.updateMarkers();
    // With no section both arrays are null, and both tables have no rows.
    EXPECT_FALSE(viewer.titlesArray);
    EXPECT_FALSE(viewer.markersArray);
    EXPECT_EQ(viewer.titlesTableView->rowCount(), 0);
    EXPECT_EQ(viewer.markersTableView->rowCount(), 0);
    // Choosing the section again brings both back through the selection.
    viewer.mainTableView->selectRow(0);
    ASSERT_TRUE(viewer.titlesArray);
    EXPECT_EQ(viewer.titlesArray->size(), 1u);
    ASSERT_TRUE(viewer.markersArray);
    EXPECT_EQ(viewer.markersArray->size(), 3u);
    // Clearing the title empties the markers.
    viewer.titlesTableView->clearSelection();
    // With no title selected, the markers array is null.
    EXPECT_FALSE(viewer.markersArray);
}

TEST_F(ViewerTest, ATitleTurnsRedWhenItsFileGoesMissingWhileShown) {
    start();
    delegate->sourceList->selectRow(moduleRow(*delegate->sourceList));
    auto& viewer = *delegate->databaseViewController;
    viewer.titlesTableView->clearSelection();
    // While the file exists, nothing is red.
    EXPECT_FALSE(hasRedText(viewer.titlesTableView));
    // Only the file is removed; the model still holds the title.
    fs::remove(demoMovie());
    // No reload: the next paint asks again.
    EXPECT_TRUE(hasRedText(viewer.titlesTableView));
}

TEST_F(ViewerTest, MissingFileIsRedAndAlertedOnce) {
    start();
    // Removed before the module is chosen, so the first load finds it missing.
    fs::remove(demoMovie());
    delegate->sourceList->selectRow(moduleRow(*delegate->sourceList));
    auto& viewer = *delegate->databaseViewController;
    // One critical alert with a single OK button, whose informative text is the missing file's
    // full path.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "File not on your disk");
    EXPECT_EQ(alerts[0].informativeText, QString::fromStdString(demoMovie()));
    EXPECT_EQ(alerts[0].buttons, QStringList{"OK"});
    EXPECT_EQ(alerts[0].style, QMessageBox::Critical);
    // No movie is opened for a missing file.
    EXPECT_FALSE(viewer.selectedMovie);
    EXPECT_EQ(viewer.titleTextColor(0), QColor(Qt::red));
    EXPECT_TRUE(hasRedText(viewer.titlesTableView));
    // Refreshing while that title stays the last one shown asks nothing again.
    viewer.loadData();
    viewer.updateMedia();
    EXPECT_EQ(alerts.size(), 1u);
}

TEST_F(ViewerTest, SpeedAppliesWhilePlayingAndOnlyStoresWhilePaused) {
    // Stored before launch, so the speed menu starts at 1.5.
    UserDefaults::standard().setObject(kPreferredSpeedKey, Plist(1.5));
    auto& viewer = showDemo();
    ASSERT_TRUE(viewer.selectedMovie);
    EXPECT_EQ(viewer.speedComboBox->currentData().toDouble(), 1.5);
    QStringList offered;
    for (int i = 0; i < viewer.speedComboBox->count(); ++i) offered << viewer.speedComboBox->itemText(i);
    // Eight fixed rates, each shown with at least one decimal.
    EXPECT_EQ(offered, (QStringList{"0.5", "0.75", "1.0", "1.25", "1.5", "2.0", "3.0", "4.0"}));

    // A double-click on the title plays at the preferred speed.
    QTableWidget& titles = *viewer.titlesTableView;
    const QPoint titleCell = titles.visualItemRect(titles.item(0, 0)).center();
    // The click selects the title; the double-click then plays it at the preferred speed.
    QTest::mouseClick(titles.viewport(), Qt::LeftButton, {}, titleCell);
    QTest::mouseDClick(titles.viewport(), Qt::LeftButton, {}, titleCell);
    EXPECT_EQ(viewer.selectedMovie->rate(), 1.5);
    // The play button's checked state is brought up to date by an explicit call after each rate
    // change.
    viewer.updatePlayPauseButton();
    EXPECT_TRUE(viewer.playPauseButton->isChecked());

    viewer.speedComboBox->setCurrentIndex(viewer.speedComboBox->findData(2.0));
    // While playing, updateSpeed applies the new rate and saves it as the preference.
    viewer.updateSpeed();
    EXPECT_EQ(viewer.selectedMovie->rate(), 2.0);
    // reload reads the stored defaults again, showing that 2.0 was written and not only held in
    // memory.
    UserDefaults::standard().reload();
    EXPECT_EQ(UserDefaults::standard().doubleForKey(kPreferredSpeedKey), 2.0);

    // togglePlaying pauses, and the rate becomes 0.
    viewer.togglePlaying();
    EXPECT_EQ(viewer.selectedMovie->rate(), 0);
    viewer.updatePlayPauseButton();
    EXPECT_FALSE(viewer.playPauseButton->isChecked());
    viewer.speedComboBox->setCurrentIndex(viewer.speedComboBox->findData(0.75));
    viewer.updateSpeed();
    // While paused, the choice is saved but the rate stays 0; the next play starts at 0.75.
    EXPECT_EQ(viewer.selectedMovie->rate(), 0);
    EXPECT_EQ(UserDefaults::standard().doubleForKey(kPreferredSpeedKey), 0.75);
    viewer.togglePlaying();
    EXPECT_EQ(viewer.selectedMovie->rate(), 0.75);
    // A rate changed from elsewhere while playing comes back to the preferred speed.
    viewer.selectedMovie->setRate(1.0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return viewer.selectedMovie->rate() == 0.75; }, kWaitMs));
    // Leaves the movie paused.
    viewer.togglePlaying();
}

TEST_F(ViewerTest, MarkersSeekAndFollowThePlayingChapter) {
    auto& viewer = showDemo();
    ASSERT_TRUE(viewer.selectedMovie && viewer.markersArray && viewer.markersArray->size() == 3u);
    ASSERT_TRUE(waitPlayable(viewer));
    const auto& markers = *viewer.markersArray;
    auto& movie = *viewer.selectedMovie;

    // Choosing a marker row seeks to that marker's start time.
    viewer.markersTableView->selectRow(1);
    EXPECT_DOUBLE_EQ(movie.currentTime(), *markers[1].startTime());
    // Stepping to the next marker moves the selection and seeks together.
    viewer.advanceToNextMarker();
    EXPECT_EQ(selected(*viewer.markersTableView), 2);
    EXPECT_DOUBLE_EQ(movie.currentTime(), *markers[2].startTime());
    viewer.advanceToNextMarker();  // already at the last one
    EXPECT_EQ(selected(*viewer.markersTableView), 2);
    // Two steps back from row 2 land on row 0.
    viewer.advanceToPreviousMarker();
    viewer.advanceToPreviousMarker();
    EXPECT_EQ(selected(*viewer.markersTableView), 0);
    EXPECT_DOUBLE_EQ(movie.currentTime(), *markers[0].startTime());

    // The playhead entering another chapter selects its marker without seeking again.
    const double inside = *markers[1].startTime() + 0.5;
    // A time half a second into the second chapter selects marker row 1 but keeps that exact time
    // instead of jumping to the marker's start.
    viewer.setSelectedMovieCurrentTime(inside);
    EXPECT_EQ(selected(*viewer.markersTableView), 1);
    EXPECT_DOUBLE_EQ(movie.currentTime(), inside);
    // The flag that holds back the seek is clear again afterwards, so the next choice seeks.
    EXPECT_FALSE(viewer.ignoreChapterChange);
    // ... and the next choice of the user seeks as usual.
    viewer.markersTableView->selectRow(2);
    EXPECT_DOUBLE_EQ(movie.currentTime(), *markers[2].startTime());

    // Dragging the time slider seeks.
    viewer.timeSlider->setSliderDown(true);
    // Slider positions are milliseconds: 3000 is 3.0 s, which lies in the second chapter, row 1.
    viewer.timeSlider->setSliderPosition(3000);
    viewer.timeSlider->setSliderDown(false);
    EXPECT_DOUBLE_EQ(movie.currentTime(), 3.0);
    EXPECT_EQ(selected(*viewer.markersTableView), 1);

    // Time texts on the timer's tick.
    viewer.setSelectedMovieCurrentTime(2.4);
    // One tick of checkMovieTime formats both texts in whole seconds: 2.4 s shows as 00:02, and
    // the 3.6 s left of the 6 s movie shows as 00:03.
    viewer.checkMovieTime();
    EXPECT_EQ(viewer.movieCurrentTime, "00:02");
    EXPECT_EQ(viewer.currentTimeLabel->text(), "00:02");
    EXPECT_EQ(viewer.movieRemainingTime, "00:03");
    EXPECT_DOUBLE_EQ(viewer.selectedMovieCurrentTime(), 2.4);
}

TEST_F(ViewerTest, FullScreenUsesTheMainScreenWhenThereIsOnlyOne) {
    auto& app = start();
    app.fullScreen();  // no viewer yet: nothing happens
    app.sourceList->selectRow(moduleRow(*app.sourceList));
    auto& viewer = *app.databaseViewController;
    ASSERT_TRUE(viewer.selectedMovie);
    // The screen list is replaced by the primary screen alone.
    viewer.screens = [] { return QList<QScreen*>{QGuiApplication::primaryScreen()}; };
    // The second-monitor choice is on, but with a single screen full screen still uses the primary
    // one.
    viewer.secondMonitorButton->setChecked(true);
    // A mouse move starts the overlay's idle timer.
    viewer.mouseMoved(QPoint(5, 5));
    ASSERT_TRUE(viewer.isHudTimerRunning());
    app.fullScreen();
    // In full screen the movie view becomes its own top-level window on the chosen screen.
    ASSERT_TRUE(viewer.movieView->isInFullScreenMode());
    EXPECT_EQ(viewer.movieView->fullScreenScreen(), QGuiApplication::primaryScreen());
    EXPECT_TRUE(viewer.movieView->isWindow());
    // On the only screen the controls go along with the movie, over the picture, and fade when idle.
    EXPECT_EQ(viewer.fEncodingControlBox->parentWidget(), viewer.movieView);
    EXPECT_FALSE(viewer.fEncodingControlBox->isHidden());
    viewer.mouseMoved(QPoint(5, 5));
    EXPECT_TRUE(viewer.isHudTimerRunning());
    // Escape leaves full screen; the overlay is back over the movie.
    QTest::keyClick(viewer.movieView, Qt::Key_Escape);
    EXPECT_FALSE(viewer.movieView->isInFullScreenMode());
    EXPECT_FALSE(viewer.movieView->isWindow());
    EXPECT_EQ(viewer.fEncodingControlBox->parentWidget(), viewer.bottomPane);
    EXPECT_FALSE(viewer.fEncodingControlBox->isHidden());

    // The menu command goes both ways.
    app.fullScreen();
    EXPECT_TRUE(viewer.movieView->isInFullScreenMode());
    app.fullScreen();
    EXPECT_FALSE(viewer.movieView->isInFullScreenMode());

    // Each toggle flips between fitting and filling the picture; the view starts out preserving
    // the aspect ratio.
    viewer.toggleAspectRatio();
    EXPECT_FALSE(viewer.movieView->preservesAspectRatio());
    viewer.toggleAspectRatio();
    EXPECT_TRUE(viewer.movieView->preservesAspectRatio());
}

TEST_F(ViewerTest, OverlayHidesAfterFourIdleSecondsOutsideFullScreen) {
    auto& viewer = showDemo();
    const QPoint overMovie(5, 5);
    // Centre of the control box's geometry; mouseMoved at this point counts as being over the box.
    const QPoint overBox = viewer.fEncodingControlBox->geometry().center();
    viewer.mouseMoved(overMovie);
    EXPECT_TRUE(viewer.isHudTimerRunning());
    // Each hudTimerFired call is one idle second, and three are not enough to hide the box.
    for (int i = 0; i < 3; ++i) viewer.hudTimerFired();
    EXPECT_FALSE(viewer.fEncodingControlBox->isHidden());
    // Movement starts the idle count again.
    viewer.mouseMoved(overMovie);
    for (int i = 0; i < 3; ++i) viewer.hudTimerFired();
    EXPECT_FALSE(viewer.fEncodingControlBox->isHidden());
    // The fourth idle second starts the fade.
    viewer.hudTimerFired();
    // It fades out, then hides.
    for (int waited = 0; waited < 3000 && !viewer.fEncodingControlBox->isHidden(); waited += 10) QTest::qWait(10);
    EXPECT_TRUE(viewer.fEncodingControlBox->isHidden());
    EXPECT_FALSE(viewer.isHudTimerRunning());
    // Once hidden, the timer stops and the idle count is back to 0.
    EXPECT_EQ(viewer.hudTimerSeconds, 0);
    // Over the box it shows and stays.
    viewer.mouseMoved(overBox);
    EXPECT_FALSE(viewer.fEncodingControlBox->isHidden());
    // Over the box no timer runs, so the box never fades while the pointer rests there.
    EXPECT_FALSE(viewer.isHudTimerRunning());
}

TEST_F(ViewerTest, PlayerKeys) {
    auto& viewer = showDemo();
    ASSERT_TRUE(waitPlayable(viewer));
    QWidget* window = delegate->window;
    window->activateWindow();
    // Key clicks need an active window, so the test waits for activation first.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    viewer.titlesTableView->setFocus();
    auto& movie = *viewer.selectedMovie;
    // Target of the key and the expected state after it: playing, full screen, and the selected
    // marker row.
    struct Step {
        QWidget* target;
        int key;
        bool playing, fullScreen;
        int marker;
    };
    // Keys work wherever the viewer has focus, and on the movie when it is a full-screen window of its own.
    const Step steps[] = {
        {viewer.titlesTableView, Qt::Key_Space, true, false, 0},
        {viewer.markersTableView, Qt::Key_Space, false, false, 0},
        {viewer.titlesTableView, Qt::Key_Right, false, false, 1},
        {viewer.titlesTableView, Qt::Key_Right, false, false, 2},
        {viewer.titlesTableView, Qt::Key_Left, false, false, 1},
        {viewer.titlesTableView, Qt::Key_F, false, true, 1},
        {viewer.movieView, Qt::Key_Space, true, true, 1},
        {viewer.movieView, Qt::Key_Space, false, true, 1},
        {viewer.movieView, Qt::Key_Left, false, true, 0},
        {viewer.movieView, Qt::Key_Escape, false, false, 0},
        {viewer.titlesTableView, Qt::Key_F, false, true, 0},
        {viewer.movieView, Qt::Key_F11, false, false, 0},
    };
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(n++);
        // The target's window is the movie view itself while in full screen, and the main window
        // otherwise.
        step.target->window()->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(step.target->window()));
        step.target->setFocus();
        QTest::keyClick(step.target, static_cast<Qt::Key>(step.key));
        // A rate above zero counts as playing.
        EXPECT_EQ(movie.rate() > 0, step.playing);
        EXPECT_EQ(viewer.movieView->isInFullScreenMode(), step.fullScreen);
        EXPECT_EQ(selected(*viewer.markersTableView), step.marker);
    }
    // Typing in the search field is typing, not playing.
    viewer.searchField->setFocus();
    // Outside the search field, the f and space keys would enter full screen and start playing.
    QTest::keyClicks(viewer.searchField, "f f");
    EXPECT_EQ(viewer.searchField->text(), "f f");
    EXPECT_EQ(movie.rate(), 0);
    EXPECT_FALSE(viewer.movieView->isInFullScreenMode());
}

TEST_F(ViewerTest, APictureTitleShowsThePictureUnderTheControls) {
    auto& app = start();
    // A solid red picture, 64 by 48.
    QImage red(64, 48, QImage::Format_RGB32);
    red.fill(QColor(220, 20, 20));
    fs::create_directories(at("Halvena/Media/Pictures"));
    ASSERT_TRUE(red.save(QString::fromStdString(at("Halvena/Media/Pictures/red.png"))));
    // A package with one entry, the picture's path under the media folder.
    Plist entry = Plist::dict();
    entry.set("fileName", "Pictures/red.png");
    Plist package = Plist::dict();
    package.set("files", Plist(Plist::ArrayItems{entry}));
    ASSERT_TRUE(package.writeFile(at("Halvena/Packages/Pictures.sharingpackage")));
    // Builds the module's database directly, with the app as host; afterwards the navigation list
    // holds MediaModulePictures.
    HViOSDatabaseGeneratorUtil generator;
    generator.host = &app;
    generator.prepareDatabase("Pictures");
    generator.addHVMediasToiOSDatabase("Pictures");

    SourceListView& list = *app.sourceList;
    int row = -1;
    for (int r = 0; r < list.rowCountFlat(); ++r) {
        // Identifiers are MediaModule followed by the package name; the last match wins.
        if (list.itemAtRow(r)->identifier == "MediaModulePictures") row = r;
    }
    ASSERT_GE(row, 0);
    list.selectRow(row);
    auto& viewer = *app.databaseViewController;
    EXPECT_TRUE(alerts.empty());
    // A picture opens no movie and raises no alert.
    EXPECT_FALSE(viewer.selectedMovie);
    EXPECT_TRUE(viewer.movieView->hasPicture());

    // Seen as the user sees it: the picture fills the pane, the control bar is drawn over its lower edge.
    viewer.mouseMoved(QPoint(5, 5));
    const QImage shot = viewer.bottomPane->grab().toImage();
    const QRect bar = viewer.fEncodingControlBox->geometry();
    // Halfway between the pane's top and the bar's top the pixel must be the picture's red.
    const QColor picture = shot.pixelColor(shot.width() / 2, bar.top() / 2);
    EXPECT_GT(picture.red(), 180);
    EXPECT_LT(picture.green(), 60);
    // Just inside the bar's left edge the pixel is dark, with red below 80.
    const QColor under = shot.pixelColor(bar.left() + 2, bar.center().y());
    EXPECT_LT(under.red(), 80) << "the bar is not drawn over the picture";
    // Its buttons are drawn too: the play button's label is there to read.
    const QRect play = viewer.playPauseButton->geometry().translated(bar.topLeft());
    bool label = false;
    for (int y = play.top(); y <= play.bottom() && !label; ++y) {
        // Any pixel in the button's area that differs from the bar's background counts as its
        // drawn label.
        for (int x = play.left(); x <= play.right() && !label; ++x) label = shot.pixelColor(x, y) != under;
    }
    EXPECT_TRUE(label);

    // A movie title afterwards replaces the picture.
    for (int r = 0; r < list.rowCountFlat(); ++r) {
        // Choosing the demo module loads its movie and removes the picture.
        if (list.itemAtRow(r)->identifier == "MediaModuleHalvena Demo") list.selectRow(r);
    }
    ASSERT_TRUE(viewer.selectedMovie);
    EXPECT_FALSE(viewer.movieView->hasPicture());
}

TEST_F(ViewerTest, ModuleOpensInItsOwnWindow) {
    auto& app = start();
    const int row = moduleRow(*app.sourceList);
    ASSERT_GE(row, 0);
    // Through the navigation list's context menu, as the user opens it.
    SourceListItem* item = app.sourceList->itemAtRow(row);
    // A right-button press at (1,1), handed with the item to the factory that builds the context
    // menu.
    const QMouseEvent rightClick(QEvent::MouseButtonPress, QPointF(1, 1), QPointF(1, 1), Qt::RightButton,
                                 Qt::RightButton, Qt::NoModifier);
    auto menu = app.sourceListDataFactory->menuForEvent(rightClick, item);
    ASSERT_TRUE(menu);
    // The menu has exactly one action, which names the module.
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().at(0)->text(), QStringLiteral("Open %1 In New Window").arg(item->title));
    menu->actions().at(0)->trigger();
    HViOSDatabaseWindowController* window = nullptr;
    // Takes the last module window found among the top-level widgets.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* found = qobject_cast<HViOSDatabaseWindowController*>(w)) window = found;
    }
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), app.sourceList->itemAtRow(row)->title);
    // The viewer fills the window's content area.
    window->centralWidget()->layout()->activate();
    EXPECT_EQ(window->viewController->geometry(), window->centralWidget()->rect());
    ASSERT_TRUE(window->viewController->markersArray);
    EXPECT_EQ(window->viewController->markersArray->size(), 3u);
    // The main window's page was never made.
    EXPECT_EQ(app.databaseViewController, nullptr);
}

TEST_F(ViewerTest, CopiesMarkersPlainAndWithTimeCodes) {
    auto& viewer = showDemo();
    ASSERT_TRUE(viewer.markersArray);
    const auto& markers = *viewer.markersArray;
    QString plain, alt;
    for (const auto& m : markers) {
        // Plain copying gives one line per marker: index, space, title, newline. With Alt held,
        // each line is followed by a blank line.
        plain += QStringLiteral("%1 %2\n").arg(*m.index()).arg(QString::fromStdString(m.title().value_or("")));
        alt += QStringLiteral("%1 %2\n\n").arg(*m.index()).arg(QString::fromStdString(m.title().value_or("")));
    }
    // The modifier lookup is replaced, so the test decides whether Alt is held.
    viewer.assistant->currentModifiers = [] { return Qt::KeyboardModifiers(); };
    viewer.assistant->copyMarkers();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), plain);
    viewer.assistant->currentModifiers = [] { return Qt::KeyboardModifiers(Qt::AltModifier); };
    viewer.assistant->copyMarkers();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), alt);
    viewer.assistant->currentModifiers = [] { return Qt::KeyboardModifiers(); };
    viewer.assistant->copyMarkersWithTimeCodes();
    // With time codes the first line reads "1 title (0 s)", and three markers give three newlines.
    EXPECT_TRUE(QGuiApplication::clipboard()->text().startsWith(
        QStringLiteral("1 %1 (0 s)\n").arg(QString::fromStdString(markers[0].title().value_or("")))));
    EXPECT_EQ(QGuiApplication::clipboard()->text().count('\n'), 3);
}

TEST_F(ViewerTest, PlayerOpensMoviesOnly) {
    start();
    HVError error;
    // A text file with a movie extension.
    std::ofstream(at("notes.m4v")) << "plain text";
    EXPECT_FALSE(HVMoviePlayer::movieWithURL(QUrl::fromLocalFile(QString::fromStdString(at("notes.m4v"))), &error));
    EXPECT_FALSE(error.description.empty());
    // A network address is refused as well.
    EXPECT_FALSE(HVMoviePlayer::movieWithURL(QUrl("http://127.0.0.1/movie.m4v"), &error));

    auto movie = HVMoviePlayer::movieWithURL(QUrl::fromLocalFile(QString::fromStdString(demoMovie())), &error);
    ASSERT_TRUE(movie) << error.description;
    EXPECT_NEAR(movie->duration(), 6.0, 0.1);
    EXPECT_EQ(movie->rate(), 0);
    // Chapter lookup answers before loading ends: 0 s is in chapter 0, and 5.9 s is in the last of
    // the three.
    EXPECT_EQ(movie->chapterIndexForTime(0), 0u);
    EXPECT_EQ(movie->chapterIndexForTime(5.9), 2u);
    int chapterChanges = 0;
    // Counts chapterChanged signals from this point on.
    QObject::connect(movie.get(), &HVMoviePlayer::chapterChanged, [&] { ++chapterChanges; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return movie->loadState() != HVMoviePlayer::kLoadStateLoading; }, kWaitMs));
    EXPECT_EQ(movie->loadState(), HVMoviePlayer::kLoadStatePlayable) << movie->loadError().toStdString();
    movie->setCurrentTime(5.5);
    EXPECT_DOUBLE_EQ(movie->currentTime(), 5.5);
    // Seeking from chapter 0 to 5.5 s raises exactly one chapter change before setCurrentTime
    // returns.
    EXPECT_EQ(chapterChanges, 1);
    movie->setCurrentTime(99);  // past the end: the end
    EXPECT_DOUBLE_EQ(movie->currentTime(), movie->duration());
}

TEST_F(ViewerTest, AMovieThePlayerCannotDecodeReportsALoadError) {
    auto& app = start();
    // Our reader only needs the headers; with unknown codecs the playback side must refuse it.
    std::string bytes;
    {
        std::ifstream in(demoMovie(), std::ios::binary);
        bytes.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // Every occurrence of each four-byte codec tag is overwritten with "qqqq", which has the same
    // length, so all offsets in the file stay valid.
    for (const std::string codec : {"avc1", "mp4a"}) {
        // The search resumes four bytes on, past the tag just replaced.
        for (size_t at = bytes.find(codec); at != std::string::npos; at = bytes.find(codec, at + 4)) {
            bytes.replace(at, 4, "qqqq");
        }
    }
    // Truncates the demo movie and writes the altered bytes in its place.
    std::ofstream(demoMovie(), std::ios::binary | std::ios::trunc) << bytes;
    HVError error;
    auto movie = HVMoviePlayer::movieWithURL(QUrl::fromLocalFile(QString::fromStdString(demoMovie())), &error);
    // Opening still succeeds, because only the headers are read at this stage.
    ASSERT_TRUE(movie) << error.description;
    ASSERT_TRUE(QTest::qWaitFor([&] { return movie->loadState() != HVMoviePlayer::kLoadStateLoading; }, kWaitMs));
    // The failure shows up only in the load state once loading ends.
    EXPECT_EQ(movie->loadState(), HVMoviePlayer::kLoadStateError);
    EXPECT_FALSE(movie->loadError().isEmpty());

    // The viewer tells the user why the title does not play.
    app.sourceList->selectRow(moduleRow(*app.sourceList));
    ASSERT_NE(app.databaseViewController, nullptr);
    // The alert comes after the load fails, so the test waits for it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !alerts.empty(); }, kWaitMs));
    EXPECT_FALSE(alerts[0].message.isEmpty());  // the playback side's own words, which vary
    EXPECT_EQ(alerts[0].informativeText, QString::fromStdString(demoMovie()));
}

/*
 * Browses an iOS database: a list of groups, the titles of the selected group and the chapter
 * markers of the selected title, with a player for the selected title in the bottom pane.
 * Selection flows downward: a new group reloads the titles, a new title reloads the markers and
 * the media, and a new marker moves the playhead. loadData refills all three lists under signal
 * blockers, then calls the update steps itself. selectedMovie holds the player, movieTimer_ ticks
 * every 250 ms while a movie is loaded, and hudTimer_ counts idle seconds before the dark control
 * bar (fEncodingControlBox) fades. The player's chapter signal and the marker selection share
 * ignoreChapterChange, so neither one sets off the other.
 */
#include "pages/HViOSDatabaseViewController.h"

#include "HVAlerts.h"
#include "HalvenaAppDelegate.h"
#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/HVLog.h"
#include "core/UserDefaults.h"
#include "database/HVDatabaseViewerEngine.h"
#include "media/KDQTHelper.h"
#include "pages/HViOSDatabaseAssistant.h"
#include "ui_HViOSDatabaseView.h"

#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSlider>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTimer>
#include <QVideoSink>

#include <cmath>
#include <filesystem>
#include <functional>

namespace {

// Idle seconds before the bar fades. hudTimerFired hides it once the count passes this value,
// which is on the fourth 1-second tick, about 4 s after the last mouse move.
constexpr int kHudIdleSeconds = 3;
// Minimum bar height in pixels; a taller size hint wins.
constexpr int kOverlayHeight = 44;

// The table takes ownership of the item when it is set.
QTableWidgetItem* cell(const std::string& text) { return new QTableWidgetItem(QString::fromStdString(text)); }

// One decimal when the speed is a whole number of tenths, otherwise two: 0.5 gives "0.5", 2 gives
// "2.0" and 1.25 gives "1.25".
QString speedText(double speed) { return QString::number(speed, 'f', speed * 10 == std::floor(speed * 10) ? 1 : 2); }

// Asks for a title's colour each time its cells are painted, so a file that goes
// missing while the list is shown turns red at the next repaint.
class TitleColourDelegate : public QStyledItemDelegate {
public:
    TitleColourDelegate(std::function<QColor(int)> colourOfRow, QObject* parent)
        : QStyledItemDelegate(parent), colourOfRow_(std::move(colourOfRow)) {}

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        // The colour is asked for on every paint, so a missing file shows without a reload.
        const QColor colour = colourOfRow_(index.row());
        // The usual colour keeps the style's own palette; only a different colour is set.
        if (colour == option->palette.color(QPalette::Text)) return;
        option->palette.setColor(QPalette::Text, colour);
        // Set for highlighted text too, so a selected missing title stays red.
        option->palette.setColor(QPalette::HighlightedText, colour);
    }

private:
    std::function<QColor(int)> colourOfRow_;
};

}  // namespace

HViOSDatabaseViewController::HViOSDatabaseViewController(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::HViOSDatabaseView>()) {
    // Replaceable lookups: the managed object context comes from the app delegate (null when there
    // is no app delegate), and the screen list from the application. Tests can swap both.
    contextProvider = [] {
        auto* app = HalvenaAppDelegate::sharedAppDelegate();
        return app ? app->managedObjectContext() : nullptr;
    };
    screens = [] { return QGuiApplication::screens(); };

    ui_->setupUi(this);
    // The public pointers are copied from the generated form so that other code can reach the
    // widgets.
    searchField = ui_->searchField;
    mainTableView = ui_->mainTableView;
    titlesTableView = ui_->titlesTableView;
    markersTableView = ui_->markersTableView;
    bottomPane = ui_->bottomPane;
    movieView = ui_->movieView;
    fEncodingControlBox = ui_->fEncodingControlBox;
    previousMarkerButton = ui_->previousMarkerButton;
    playPauseButton = ui_->playPauseButton;
    nextMarkerButton = ui_->nextMarkerButton;
    currentTimeLabel = ui_->currentTimeLabel;
    timeSlider = ui_->timeSlider;
    remainingTimeLabel = ui_->remainingTimeLabel;
    speedComboBox = ui_->speedComboBox;
    aspectRatioButton = ui_->aspectRatioButton;
    secondMonitorButton = ui_->secondMonitorButton;
    fullScreenButton = ui_->fullScreenButton;
    // The splitter's second pane takes all the extra height when the splitter grows.
    ui_->mainSplitter->setStretchFactor(1, 1);
    // Names take the room that is left; numbers and times are always shown whole,
    // inside the scroll bar.
    const auto fitColumns = [](QTableWidget* table, int stretched) {
        QHeaderView* header = table->horizontalHeader();
        header->setStretchLastSection(false);
        for (int c = 0; c < table->columnCount(); ++c) {
            header->setSectionResizeMode(c, c == stretched ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
        }
        table->setWordWrap(false);
    };
    // Titles stretch column 0, the name; markers stretch column 1, the title that sits between the
    // index and the time.
    fitColumns(titlesTableView, 0);
    fitColumns(markersTableView, 1);

    assistant = new HViOSDatabaseAssistant(this);
    // The assistant reads a copy of the current markers, empty when none are loaded.
    assistant->markersArrayController = [this] { return markersArray.value_or(std::vector<hv::HVChapterMarker>{}); };
    markersTableView->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(markersTableView, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu menu;
        menu.addAction(tr("Copy Markers"), assistant, &HViOSDatabaseAssistant::copyMarkers);
        menu.addAction(tr("Copy Markers With Time Codes"), assistant,
                       &HViOSDatabaseAssistant::copyMarkersWithTimeCodes);
        // The menu is shown at the click point, mapped from viewport coordinates.
        menu.exec(markersTableView->viewport()->mapToGlobal(at));
    });

    hudTimer_ = new QTimer(this);
    // One tick per second; hudTimerFired counts the ticks as idle seconds.
    hudTimer_->setInterval(1000);
    connect(hudTimer_, &QTimer::timeout, this, &HViOSDatabaseViewController::hudTimerFired);
    movieTimer_ = new QTimer(this);
    // Poll interval for checkMovieTime while a movie is loaded.
    movieTimer_->setInterval(250);
    connect(movieTimer_, &QTimer::timeout, this, &HViOSDatabaseViewController::checkMovieTime);

    for (QTableWidget* table : {mainTableView, titlesTableView, markersTableView}) {
        connect(table, &QTableWidget::itemSelectionChanged, this,
                [this, table] { tableViewSelectionDidChange(table); });
    }
    connect(playPauseButton, &QPushButton::clicked, this, [this] {
        // The button is refreshed after the toggle so that its icon and checked state match the
        // player.
        togglePlaying();
        updatePlayPauseButton();
    });
    connect(previousMarkerButton, &QPushButton::clicked, this, &HViOSDatabaseViewController::advanceToPreviousMarker);
    connect(nextMarkerButton, &QPushButton::clicked, this, &HViOSDatabaseViewController::advanceToNextMarker);
    connect(fullScreenButton, &QPushButton::clicked, this, &HViOSDatabaseViewController::toggleFullScreen);
    connect(aspectRatioButton, &QPushButton::clicked, this, &HViOSDatabaseViewController::toggleAspectRatio);
    connect(secondMonitorButton, &QPushButton::clicked, this, &HViOSDatabaseViewController::toggleUseSecondMonitor);
    connect(speedComboBox, &QComboBox::activated, this, &HViOSDatabaseViewController::updateSpeed);
    connect(timeSlider, &QSlider::sliderMoved, this,
            [this](int ms) { setSelectedMovieCurrentTime(static_cast<double>(ms) / 1000.0); });

    // The overlay is a dark bar over the picture. Its controls take no keyboard focus,
    // so the player keys reach the viewer wherever the user clicked.
    fEncodingControlBox->setAttribute(Qt::WA_StyledBackground);
    fEncodingControlBox->setStyleSheet(
        QStringLiteral("#fEncodingControlBox { background-color: rgba(20, 20, 24, 215); border-top: 1px solid "
                       "rgba(255, 255, 255, 40); }"
                       "#fEncodingControlBox QLabel { color: #f0f0f0; }"));
    // Done after the style sheet, so every child control of the box, labels and buttons alike,
    // takes no focus.
    for (QWidget* control : fEncodingControlBox->findChildren<QWidget*>()) control->setFocusPolicy(Qt::NoFocus);
    // Symbols keep the bar short enough for the time slider to have room in a narrow pane.
    const struct {
        QPushButton* button;
        QStyle::StandardPixmap icon;
        QString tip;
    } symbols[] = {
        {previousMarkerButton, QStyle::SP_MediaSkipBackward, tr("Previous chapter (Left)")},
        {playPauseButton, QStyle::SP_MediaPlay, tr("Play (Space)")},
        {nextMarkerButton, QStyle::SP_MediaSkipForward, tr("Next chapter (Right)")},
        {fullScreenButton, QStyle::SP_TitleBarMaxButton, tr("Full screen (F11)")},
    };
    for (const auto& s : symbols) {
        // The form's button text becomes the accessible name before it is cleared, so screen
        // readers still have a label.
        s.button->setAccessibleName(s.button->text());
        s.button->setText(QString());
        s.button->setIcon(style()->standardIcon(s.icon));
        s.button->setToolTip(s.tip);
    }
    aspectRatioButton->setToolTip(tr("Keep the picture's aspect ratio"));
    secondMonitorButton->setToolTip(tr("Full screen on the second screen"));
    timeSlider->setMinimumWidth(80);
    // F11 belongs to the window's View menu; the other keys work wherever the viewer has focus.
    for (const int key : {int(Qt::Key_Space), int(Qt::Key_Left), int(Qt::Key_Right), int(Qt::Key_F)}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        // Active while focus is anywhere inside this widget, not across the whole window.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, key] { performKeyCommand(key); });
    }
    // Finishes the wiring that needs the widgets and the pointers set above.
    awakeFromNib();
}

HViOSDatabaseViewController::~HViOSDatabaseViewController() {
    // The player writes into the movie view; it goes first.
    selectedMovie.reset();
}

void HViOSDatabaseViewController::awakeFromNib() {
    // The delegate's parent is the table, so it lives as long as the table does.
    titlesTableView->setItemDelegate(
        new TitleColourDelegate([this](int row) { return titleTextColor(row); }, titlesTableView));
    // A double-click on a title or a marker starts playback at the stored speed; the clicked row
    // and column are not passed on.
    connect(titlesTableView, &QTableWidget::cellDoubleClicked, this, &HViOSDatabaseViewController::play);
    connect(markersTableView, &QTableWidget::cellDoubleClicked, this, &HViOSDatabaseViewController::play);
    hudTimerSeconds = 0;
    movieView->exitDelegate = this;
    // Mouse moves drive the overlay timer, and resizes lay out the movie and the bar again; see
    // eventFilter.
    bottomPane->installEventFilter(this);
    movieView->installEventFilter(this);
    fEncodingControlBox->installEventFilter(this);
    fillSpeedBox();
    viewResized();
}

void HViOSDatabaseViewController::fillSpeedBox() {
    // Blocked so that rebuilding the list announces no index changes.
    const QSignalBlocker block(speedComboBox);
    speedComboBox->clear();
    for (double speed : hv::HVDatabaseViewerEngine::speedChoices()) speedComboBox->addItem(speedText(speed), speed);
    const double stored = hv::UserDefaults::standard().doubleForKey(hv::kPreferredSpeedKey);
    // findData compares the stored value exactly with each listed speed.
    int index = speedComboBox->findData(stored);
    if (index < 0 && stored > 0 && std::isfinite(stored)) {
        // A speed set elsewhere is shown as it is, among the others in order.
        int at = 0;
        while (at < speedComboBox->count() && speedComboBox->itemData(at).toDouble() < stored) ++at;
        // With 1.3 stored and choices 1.0 and 1.5, the loop stops at index 1, so 1.3 goes between
        // them.
        speedComboBox->insertItem(at, speedText(stored), stored);
        index = at;
    }
    // A stored value that is zero, negative or not finite falls back to the 1.0 entry; if 1.0 is
    // not listed either, nothing is selected.
    speedComboBox->setCurrentIndex(index >= 0 ? index : speedComboBox->findData(1.0));
}

void HViOSDatabaseViewController::loadModule(const hv::HVMediaModule& module) {
    // Every later fetch is limited to this module, and loadData runs at once.
    foundationPredicate = hv::Predicate::withFormat("module == %@", module);
    loadData();
}

// MARK: Lists

void HViOSDatabaseViewController::loadData() {
    hv::HVLog("HViOSDatabaseViewController: loadData: {}",
              foundationPredicate ? foundationPredicate->predicateFormat() : std::string("(null)"));
    // The context is asked for again on each load, so a changed store is picked up.
    managedObjectContext = contextProvider ? contextProvider() : nullptr;
    groupData.clear();
    if (managedObjectContext && foundationPredicate) {
        groupData = hv::HVDatabaseViewerEngine::groupData(*managedObjectContext, *foundationPredicate);
    } else {
        // With no context or no predicate, the group list stays empty and every list below it is
        // cleared.
        hv::HVLog("HViOSDatabaseViewController: loadData:loaded {} group records", 0);
    }
    {
        const QSignalBlocker block(mainTableView);
        mainTableView->clearContents();
        mainTableView->setRowCount(static_cast<int>(groupData.size()));
        for (int row = 0; row < static_cast<int>(groupData.size()); ++row) {
            mainTableView->setItem(row, 0, cell(groupData[row]));
        }
        // Selected quietly, so the selection handler does not fire; that is why the three updates
        // follow here in order.
        selectRow(mainTableView, groupData.empty() ? -1 : 0, true);
    }
    updateTitles();
    updateMarkers();
    updateMedia();
}

void HViOSDatabaseViewController::updateTitles() {
    const int section = selectedRow(mainTableView);
    // The section must be a valid group row and both fetch inputs must be present; otherwise the
    // titles are dropped.
    if (section >= 0 && section < static_cast<int>(groupData.size()) && managedObjectContext && foundationPredicate) {
        titlesArray = hv::HVDatabaseViewerEngine::titlesForSection(*managedObjectContext, groupData[section],
                                                                   *foundationPredicate);
    } else {
        titlesArray.reset();
    }
    reloadTitlesTable();
    emit titlesArrayChanged();
}

void HViOSDatabaseViewController::reloadTitlesTable() {
    const QSignalBlocker block(titlesTableView);
    titlesTableView->clearContents();
    // No titles gives an empty list, not an error.
    const auto& titles = titlesArray ? *titlesArray : std::vector<hv::HVMedia>{};
    titlesTableView->setRowCount(static_cast<int>(titles.size()));
    for (int row = 0; row < static_cast<int>(titles.size()); ++row) {
        // Shows the title, or else the file name, or else nothing.
        titlesTableView->setItem(row, 0, cell(titles[row].title().value_or(titles[row].fileName().value_or(""))));
        titlesTableView->setItem(row, 1, cell(titles[row].niceDuration().value_or("")));
    }
    // The list keeps a selection while it has rows, like its controller.
    selectRow(titlesTableView, titles.empty() ? -1 : 0, true);
}

QColor HViOSDatabaseViewController::titleTextColor(int row) const {
    // Red only for a title in range whose file is gone. Every other row uses the table's own text
    // colour, which the delegate leaves as it is.
    if (titlesArray && row >= 0 && row < static_cast<int>(titlesArray->size()) && !(*titlesArray)[row].fileExists()) {
        return QColor(Qt::red);
    }
    return titlesTableView->palette().color(QPalette::Text);
}

void HViOSDatabaseViewController::updateMarkers() {
    const int row = selectedRow(titlesTableView);
    // Only entities of the HVMedia kind have markers; any other selection clears them.
    if (titlesArray && row >= 0 && row < static_cast<int>(titlesArray->size()) &&
        (*titlesArray)[row].isKindOfEntity(hv::HVMedia::kEntityName)) {
        markersArray = (*titlesArray)[row].sortedMarkers();
    } else {
        markersArray.reset();
    }
    reloadMarkersTable();
    emit markersArrayChanged();
}

void HViOSDatabaseViewController::reloadMarkersTable() {
    const QSignalBlocker block(markersTableView);
    markersTableView->clearContents();
    const auto& markers = markersArray ? *markersArray : std::vector<hv::HVChapterMarker>{};
    markersTableView->setRowCount(static_cast<int>(markers.size()));
    for (int row = 0; row < static_cast<int>(markers.size()); ++row) {
        const auto& marker = markers[row];
        // The index cell is empty when the marker has no index; a missing start time shows as 0.
        markersTableView->setItem(row, 0, cell(marker.index() ? std::to_string(*marker.index()) : std::string()));
        markersTableView->setItem(row, 1, cell(marker.title().value_or("")));
        markersTableView->setItem(
            row, 2,
            cell(hv::KDQTHelper::niceiOSStringFromTime(hv::MovieTime::fromSeconds(marker.startTime().value_or(0)))));
    }
    selectRow(markersTableView, markers.empty() ? -1 : 0, true);
}

void HViOSDatabaseViewController::showNoMovie() {
    // The view is always cleared. A player, if there is one, is paused and cut off from the view
    // but kept.
    movieView->clear();
    if (!selectedMovie) return;
    selectedMovie->setRate(0);
    selectedMovie->setVideoOutput(nullptr);
}

bool HViOSDatabaseViewController::showPicture(const hv::HVMedia& media, const std::string& path) {
    QImageReader reader(QString::fromStdString(path));
    // Applies the image's own orientation data while reading.
    reader.setAutoTransform(true);
    const QImage picture = reader.read();
    if (picture.isNull()) {
        hv::HVLog("updateMedia: loading picture error: {}", reader.errorString().toStdString());
        HVAlerts::runModal(this,
                           {reader.errorString(), QString::fromStdString(path), {tr("OK")}, QMessageBox::Critical});
        // Remembered even on failure, so updateMedia does not load the same title and show the
        // alert again.
        lastMedia = media;
        return false;
    }
    // A picture replaces the movie: nothing plays behind it.
    if (selectedMovie) {
        // Paused before it is dropped.
        selectedMovie->setRate(0);
        selectedMovie.reset();
    }
    movieTimer_->stop();
    // With the movie gone there is nothing to time, so the duration goes to 0.
    selectedMovieDuration = 0;
    movieView->setPicture(picture);
    lastMedia = media;
    updatePlayPauseButton();
    return true;
}

void HViOSDatabaseViewController::updateMedia() {
    hv::HVLog("updateMedia:");
    const int row = selectedRow(titlesTableView);
    // No titles, or no valid selection: show nothing.
    if (!titlesArray || row < 0 || row >= static_cast<int>(titlesArray->size())) {
        showNoMovie();
        return;
    }
    const hv::HVMedia media = (*titlesArray)[row];
    // The same title as last time, or an entity that is not of the HVMedia kind, changes nothing.
    if ((lastMedia && media == lastMedia) || !media.isKindOfEntity(hv::HVMedia::kEntityName)) return;

    // filePath() refuses names that would leave the media root; those count as missing.
    const auto path = media.filePath();
    if (!path || !std::filesystem::is_regular_file(*path)) {
        // When filePath refused the name, the alert still shows where the file was expected: the
        // media root plus the file name.
        const std::string shown =
            path.value_or(hv::HVAppSettings::mediaRootDirectory() + "/" + media.fileName().value_or(""));
        HVAlerts::runModal(
            this, {tr("File not on your disk"), QString::fromStdString(shown), {tr("OK")}, QMessageBox::Critical});
        // Remembered so the alert is not repeated for the same selection.
        lastMedia = media;
        return;
    }
    // Pictures take the image path and never create a player.
    if (media.isKindOfEntity(hv::HVPicture::kEntityName)) {
        showPicture(media, *path);
        return;
    }
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(*path));
    // A player already on this file is reused; only a new URL builds a new player.
    if (!selectedMovie || selectedMovie->url() != url) {
        // The previous title's last frame or picture must not stay on show.
        movieView->clear();
        hv::HVLog("updateMedia: loading movie: {}", url.toString().toStdString());
        hv::HVError error;
        auto movie = HVMoviePlayer::movieWithURL(url, &error);
        // A failed load logs and returns, leaving the previous player as it was.
        if (!movie) {
            hv::HVLog("updateMedia: loading movie error: {}", error.description);
            return;
        }
        // Dropping the old player ends its announcements.
        selectedMovie = std::move(movie);
        connect(selectedMovie.get(), &HVMoviePlayer::loadStateChanged, this,
                &HViOSDatabaseViewController::movieLoadStateChanged);
        connect(selectedMovie.get(), &HVMoviePlayer::chapterChanged, this,
                &HViOSDatabaseViewController::chapterDidChange);
        connect(selectedMovie.get(), &HVMoviePlayer::rateChanged, this, &HViOSDatabaseViewController::rateDidChange);
    }
    // Started once; later calls leave a running timer alone.
    if (!movieTimer_->isActive()) movieTimer_->start();
    // The duration is unknown until the load state reports it. handleLoadStateChanged sets it at
    // once if the player has already loaded far enough.
    selectedMovieDuration = 0;
    handleLoadStateChanged();
    // A picture left over from an earlier title is removed before frames arrive.
    if (movieView->hasPicture()) movieView->clear();
    // The sink is attached on every call, including for a reused player that showNoMovie had cut
    // off from the view.
    selectedMovie->setVideoOutput(movieView->videoSink());
    lastMedia = media;
    updatePlayPauseButton();
}

void HViOSDatabaseViewController::tableViewSelectionDidChange(QTableWidget* table) {
    // With no group selected, no list is acted on.
    if (selectedRow(mainTableView) < 0) return;
    if (table == titlesTableView) {
        updateMedia();
        updateMarkers();
    } else if (table == markersTableView) {
        // A selection made by updateMarkersTableViewCurrentlyPlaying sets the flag, so that change
        // does not seek back; the flag is used only once.
        if (!ignoreChapterChange) movePlayheadToSelectedMarker();
        ignoreChapterChange = false;
    } else if (table == mainTableView) {
        updateTitles();
        updateMarkers();
        updateMedia();
    }
}

int HViOSDatabaseViewController::selectedRow(const QTableWidget* table) {
    const auto rows = table->selectionModel()->selectedRows();
    // The first selected row, or -1. With whole-row selection this is the row, whatever column was
    // clicked.
    return rows.isEmpty() ? -1 : rows.first().row();
}

void HViOSDatabaseViewController::selectRow(QTableWidget* table, int row, bool quietly) {
    std::optional<QSignalBlocker> block;
    // The blocker lives until the end of this function, so both selection calls below are silent.
    if (quietly) block.emplace(table);
    if (row < 0) {
        table->clearSelection();
    } else {
        table->selectRow(row);
        // Also moves the current cell, so the arrow keys carry on from the selected row.
        table->setCurrentCell(row, 0, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
}

// MARK: Playback

double HViOSDatabaseViewController::preferredSpeed() {
    const double speed = hv::UserDefaults::standard().doubleForKey(hv::kPreferredSpeedKey);
    // Rate 0 would mean "paused": a missing or broken setting plays at normal speed.
    return std::isfinite(speed) && speed > 0 ? speed : 1.0;
}

void HViOSDatabaseViewController::play() {
    hv::HVLog("HViOSDatabaseViewController: play:");
    const double speed = preferredSpeed();
    hv::HVLog("play: preferredSpeed: {:f}", speed);
    // With no movie this only logs.
    if (selectedMovie) selectedMovie->setRate(speed);
}

void HViOSDatabaseViewController::togglePlaying() {
    hv::HVLog("togglePlaying:");
    // Any positive rate counts as playing; a paused or absent player starts.
    if (selectedMovie && selectedMovie->rate() > 0) {
        selectedMovie->setRate(0);
    } else {
        play();
    }
}

void HViOSDatabaseViewController::updateSpeed() {
    const double speed = speedComboBox->currentData().toDouble();
    // A missing or non-positive entry is not stored.
    if (!(speed > 0)) return;
    hv::UserDefaults::standard().setObject(hv::kPreferredSpeedKey, hv::Plist(speed));
    // Written through at once, so other readers of the setting see it.
    hv::UserDefaults::standard().synchronize();
    // The new speed takes effect now only if a movie is already playing; a paused movie stays
    // paused.
    updateRate();
}

void HViOSDatabaseViewController::updateRate() {
    const double speed = preferredSpeed();
    // For example, playing at 1.0 with 1.5 stored: the rate becomes 1.5.
    if (selectedMovie && selectedMovie->rate() > 0 && selectedMovie->rate() != speed) selectedMovie->setRate(speed);
    updatePlayPauseButton();
}

void HViOSDatabaseViewController::rateDidChange() {
    // Waits 100 ms, then lets updateRate restore the stored speed if the player chose another
    // rate, and refresh the button.
    QTimer::singleShot(100, this, &HViOSDatabaseViewController::updateRate);
}

void HViOSDatabaseViewController::updatePlayPauseButton() {
    const bool playing = selectedMovie && selectedMovie->rate() > 0;
    // The checked state is set only when it changes.
    if (playPauseButton->isChecked() != playing) playPauseButton->setChecked(playing);
    playPauseButton->setIcon(style()->standardIcon(playing ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    playPauseButton->setAccessibleName(playing ? tr("Pause") : tr("Play"));
    playPauseButton->setToolTip(playing ? tr("Pause (Space)") : tr("Play (Space)"));
}

void HViOSDatabaseViewController::setSelectedMovieIsPlaying(bool playing) {
    selectedMovieIsPlaying_ = playing;
    // Plays at rate 1.0, not at the stored speed.
    if (selectedMovie) selectedMovie->setRate(playing ? 1.0 : 0.0);
}

void HViOSDatabaseViewController::updateSelectedMovieIsPlaying() {
    // Any non-zero rate counts as playing here.
    selectedMovieIsPlaying_ = selectedMovie && selectedMovie->rate() != 0;
}

void HViOSDatabaseViewController::movePlayheadToSelectedMarker() {
    const int row = selectedRow(markersTableView);
    hv::HVLog("movePlayheadToSelectedMarker: {}", row);
    if (!markersArray || row < 0 || row >= static_cast<int>(markersArray->size()) || !selectedMovie) return;
    // A marker with no start time jumps to 0.
    selectedMovie->setCurrentTime((*markersArray)[row].startTime().value_or(0));
}

void HViOSDatabaseViewController::advanceToNextMarker() {
    const int count = markersTableView->rowCount();
    const int row = selectedRow(markersTableView);
    // With nothing selected, row is -1, so the first marker is chosen. The selection is not quiet,
    // so the selection handler moves the playhead to it.
    if (row + 1 < count) selectRow(markersTableView, row + 1, false);
}

void HViOSDatabaseViewController::advanceToPreviousMarker() {
    const int row = selectedRow(markersTableView);
    // Does nothing at the first marker or when nothing is selected.
    if (row > 0) selectRow(markersTableView, row - 1, false);
}

void HViOSDatabaseViewController::chapterDidChange() {
    if (!ignoreChapterChange) {
        hv::HVLog("chapterDidChange: {}", selectedMovie ? selectedMovie->url().toString().toStdString() : "");
        updateMarkersTableViewCurrentlyPlaying();
    }
    // The flag is cleared whether or not this change was skipped.
    ignoreChapterChange = false;
}

void HViOSDatabaseViewController::updateMarkersTableViewCurrentlyPlaying() {
    if (!selectedMovie) return;
    // The chapter is asked for at 0.1 s past the current time; no chapter counts as index 0.
    const auto chapter = selectedMovie->chapterIndexForTime(selectedMovie->currentTime() + 0.1);
    const int index = chapter ? static_cast<int>(*chapter) : 0;
    hv::HVLog("updateMarkersTableViewCurrentlyPlaying: new chapterIndex: {}", index);
    const int count = markersTableView->rowCount();
    // A chapter beyond the last marker row leaves the selection alone.
    if (index >= count) return;
    // Raised so that the selection change this causes does not move the playhead back to the
    // marker's start.
    ignoreChapterChange = true;
    selectRow(markersTableView, index, false);
    // Selecting the row already selected announces nothing; do not let the flag swallow the next choice.
    ignoreChapterChange = false;
    const int rowHeight = std::max(1, markersTableView->verticalHeader()->defaultSectionSize());
    // The number of rows that fit in view: a 300 px viewport with 30 px rows gives 10. The engine
    // picks the row to scroll to, or none.
    const int visible = markersTableView->viewport()->height() / rowHeight;
    if (auto row = hv::HVDatabaseViewerEngine::scrollRowForChapter(index, visible, count)) {
        markersTableView->scrollToItem(markersTableView->item(*row, 0));
    }
}

void HViOSDatabaseViewController::handleLoadStateChanged() {
    if (!selectedMovie) return;
    const long state = selectedMovie->loadState();
    // A load error is shown in an alert, and nothing else changes.
    if (state == HVMoviePlayer::kLoadStateError) {
        HVAlerts::runModal(
            this, {selectedMovie->loadError(), selectedMovie->url().toLocalFile(), {tr("OK")}, QMessageBox::Critical});
        return;
    }
    // Lower states leave the duration and the slider unchanged; from 2000 up, the duration is
    // read.
    if (state < 2000) return;
    selectedMovieDuration = selectedMovie->duration();
    const QSignalBlocker block(timeSlider);
    // The slider range is in milliseconds, so 90.5 s gives 0 to 90500. The slider is blocked so
    // that no value signal fires.
    timeSlider->setRange(0, static_cast<int>(std::llround(selectedMovieDuration * 1000)));
}

void HViOSDatabaseViewController::updateSelectedMovieCurrentTime() {
    if (!selectedMovie) return;
    const double current = selectedMovie->currentTime();
    // Both values come from the player at this moment.
    const double remaining = selectedMovie->duration() - current;
    movieCurrentTime = stringFromTimeInterval(current);
    movieRemainingTime = stringFromTimeInterval(remaining);
    currentTimeLabel->setText(movieCurrentTime);
    remainingTimeLabel->setText(movieRemainingTime);
    selectedMovieCurrentTime_ = current;
    // The slider is not moved while the user drags it, so the thumb does not jump under the
    // pointer.
    if (!timeSlider->isSliderDown()) {
        const QSignalBlocker block(timeSlider);
        timeSlider->setValue(static_cast<int>(std::llround(current * 1000)));
    }
    // Announced on every call, even when the time has not changed.
    emit selectedMovieCurrentTimeChanged(current);
}

void HViOSDatabaseViewController::setSelectedMovieCurrentTime(double seconds) {
    // Skips a seek to the time already recorded.
    if (seconds == selectedMovieCurrentTime_) return;
    selectedMovieCurrentTime_ = seconds;
    if (selectedMovie) selectedMovie->setCurrentTime(seconds);
}

QString HViOSDatabaseViewController::stringFromTimeInterval(double seconds) {
    return QString::fromStdString(hv::HVDatabaseViewerEngine::stringFromTimeInterval(seconds));
}

// MARK: Screen

void HViOSDatabaseViewController::toggleFullScreen() {
    if (!selectedMovie) return;
    hv::HVLog("toggleFullScreen:");
    if (!movieView->isInFullScreenMode()) {
        hv::HVLog("toggleFullScreen: going full screen");
        const QList<QScreen*> all = screens ? screens() : QList<QScreen*>{};
        // The first listed screen, or the primary screen when the list is empty.
        QScreen* main = all.isEmpty() ? QGuiApplication::primaryScreen() : all.first();
        const bool useSecond = secondMonitorButton->isChecked();
        // The engine picks the index from the second-screen choice and the number of screens.
        const int index = hv::HVDatabaseViewerEngine::fullScreenIndex(useSecond, static_cast<int>(all.size()));
        QScreen* screen = all.isEmpty() ? main : all[index];
        QStringList names;
        for (QScreen* s : all) names << s->name();
        hv::HVLog("mainScreen: {} screen count: {} allScreens: {} shouldUseSecondMonitor: {}",
                  main ? main->name().toStdString() : std::string("(null)"), all.size(), names.join(", ").toStdString(),
                  useSecond ? 1 : 0);
        movieView->enterFullScreenMode(screen);
        // On the screen of the viewer's window the full-screen movie covers the
        // controls, so they go with it; on another screen they stay here for the operator.
        if (screen == this->screen()) {
            fEncodingControlBox->setParent(movieView);
            // Shown fully and at once, even if the bar had faded before.
            setOverlayShown(true, false);
        }
        viewResized();
    } else {
        hv::HVLog("toggleFullScreen: exiting full screen");
        movieView->exitFullScreenMode();
        // Detached, then given back to the bottom pane, and shown fully without fading.
        fEncodingControlBox->setParent(nullptr);
        fEncodingControlBox->setParent(bottomPane);
        setOverlayShown(true, false);
        // Works out the geometry for the pane again now that the movie is back.
        viewResized();
    }
}

bool HViOSDatabaseViewController::performKeyCommand(int key) {
    switch (key) {
        case Qt::Key_Space:
            togglePlaying();
            updatePlayPauseButton();
            return true;
        case Qt::Key_Left:
        case Qt::Key_Right: {
            const bool forward = key == Qt::Key_Right;
            if (markersTableView->rowCount() > 0) {
                // With markers, the arrows step between them. Without markers they seek 10 s but
                // never below 0, so Left at 4 s goes to 0.
                forward ? advanceToNextMarker() : advanceToPreviousMarker();
            } else if (selectedMovie) {
                setSelectedMovieCurrentTime(std::max(0.0, selectedMovie->currentTime() + (forward ? 10.0 : -10.0)));
                // The labels and the slider are refreshed now for the new time.
                updateSelectedMovieCurrentTime();
            }
            return true;
        }
        case Qt::Key_F:
        case Qt::Key_F11:
            toggleFullScreen();
            return true;
        // Keys not handled here return false.
        default:
            return false;
    }
}

void HViOSDatabaseViewController::toggleAspectRatio() {
    hv::HVLog("toggleAspectRatio:");
    movieView->setPreservesAspectRatio(!movieView->preservesAspectRatio());
    // The button mirrors the view's state, not its own click.
    aspectRatioButton->setChecked(movieView->preservesAspectRatio());
}

void HViOSDatabaseViewController::toggleUseSecondMonitor() {
    // Only logs; the button's state is read when going full screen.
    hv::HVLog("toggleUseSecondMonitor: state: {}", secondMonitorButton->isChecked() ? 1 : 0);
}

// MARK: Control overlay

QWidget* HViOSDatabaseViewController::overlayHost() const {
    // A bar with no parent is treated as belonging to the bottom pane.
    return fEncodingControlBox->parentWidget() ? fEncodingControlBox->parentWidget() : bottomPane;
}

bool HViOSDatabaseViewController::overlayCoversPicture() const {
    // In the pane the bar always sits over the picture; in full screen it does so only when it
    // moved into the movie view.
    return !movieView->isInFullScreenMode() || overlayHost() == movieView;
}

void HViOSDatabaseViewController::viewResized() {
    // In full screen the movie view sizes itself; otherwise it fills the bottom pane.
    if (!movieView->isInFullScreenMode()) movieView->setGeometry(bottomPane->rect());
    const QRect bounds = overlayHost()->rect();
    const int height = std::max(kOverlayHeight, fEncodingControlBox->sizeHint().height());
    // Pinned to the bottom of its host at full width: in a 600×400 host with a 30 px size hint,
    // the bar sits at y 356 and is 44 px tall.
    fEncodingControlBox->setGeometry(0, bounds.height() - height, bounds.width(), height);
    // Kept above the movie view, which is its sibling in the pane.
    fEncodingControlBox->raise();
}

void HViOSDatabaseViewController::setOverlayShown(bool shown, bool animated) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(fEncodingControlBox->graphicsEffect());
    // The opacity effect is made once and kept on the bar.
    if (!effect) {
        effect = new QGraphicsOpacityEffect(fEncodingControlBox);
        effect->setOpacity(1.0);
        fEncodingControlBox->setGraphicsEffect(effect);
    }
    // A new animation is built when there is none, or when the old one targets an effect that has
    // been replaced.
    if (!overlayAnimation_ || overlayAnimation_->targetObject() != effect) {
        delete overlayAnimation_;
        overlayAnimation_ = new QPropertyAnimation(effect, "opacity", this);
        overlayAnimation_->setDuration(200);
        connect(overlayAnimation_, &QPropertyAnimation::finished, this, [this] {
            // After a fade-out the bar is also hidden, so it stops taking clicks.
            if (overlayAnimation_->endValue().toDouble() == 0.0) fEncodingControlBox->hide();
        });
    }
    // A fade in progress is stopped, so the new one starts from the current opacity.
    overlayAnimation_->stop();
    if (shown) fEncodingControlBox->show();
    // Without animation, or when the bar is already fully shown, the change is instant.
    if (!animated || (shown && effect->opacity() == 1.0)) {
        effect->setOpacity(shown ? 1.0 : 0.0);
        if (!shown) fEncodingControlBox->hide();
        return;
    }
    overlayAnimation_->setStartValue(effect->opacity());
    overlayAnimation_->setEndValue(shown ? 1.0 : 0.0);
    overlayAnimation_->start();
}

void HViOSDatabaseViewController::mouseMoved(const QPoint& position) {
    setOverlayShown(true);
    // Over the bar, or when the bar does not cover the picture, it stays up; anywhere else the
    // idle countdown starts again.
    if (!fEncodingControlBox->geometry().contains(position) && overlayCoversPicture()) {
        startHudTimer();
    } else {
        stopHudTimer();
    }
}

void HViOSDatabaseViewController::startHudTimer() {
    // Idle time counts from the last movement.
    hudTimerSeconds = 0;
    hudTimer_->start();
}

void HViOSDatabaseViewController::hudTimerFired() {
    ++hudTimerSeconds;
    // Above kHudIdleSeconds the bar fades and the counting stops.
    if (hudTimerSeconds > kHudIdleSeconds) {
        setOverlayShown(false);
        stopHudTimer();
    }
}

void HViOSDatabaseViewController::stopHudTimer() {
    // Stops and resets, so the next start counts from zero.
    hudTimer_->stop();
    hudTimerSeconds = 0;
}

bool HViOSDatabaseViewController::isHudTimerRunning() const { return hudTimer_->isActive(); }
bool HViOSDatabaseViewController::isMovieTimerRunning() const { return movieTimer_->isActive(); }

bool HViOSDatabaseViewController::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseMove) {
        // The movie may be a window of its own (full screen): go through the screen.
        const QPoint global = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
        // The position is mapped into the bar's host, where mouseMoved compares it with the bar's
        // geometry.
        mouseMoved(overlayHost()->mapFromGlobal(global));
    } else if (event->type() == QEvent::Resize && (watched == bottomPane || watched == movieView)) {
        // A resize of the pane or of the movie lays out the movie and the bar again.
        viewResized();
    }
    // Every event is passed on; nothing is filtered out.
    return QWidget::eventFilter(watched, event);
}

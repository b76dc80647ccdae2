#include "HViOSDatabaseViewController.h"

#include "HVAlerts.h"
#include "HVAppSettings.h"
#include "HVConstants.h"
#include "HVDatabaseViewerEngine.h"
#include "HVLog.h"
#include "HViOSDatabaseAssistant.h"
#include "HalvenaAppDelegate.h"
#include "KDQTHelper.h"
#include "UserDefaults.h"
#include "ui_HViOSDatabaseView.h"

#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QSlider>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QTimer>

#include <cmath>
#include <filesystem>
#include <functional>

namespace {

constexpr int kHudIdleSeconds = 3;
constexpr int kOverlayHeight = 44;

QTableWidgetItem* cell(const std::string& text) { return new QTableWidgetItem(QString::fromStdString(text)); }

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
        const QColor colour = colourOfRow_(index.row());
        if (colour == option->palette.color(QPalette::Text)) return;
        option->palette.setColor(QPalette::Text, colour);
        option->palette.setColor(QPalette::HighlightedText, colour);
    }

private:
    std::function<QColor(int)> colourOfRow_;
};

}  // namespace

HViOSDatabaseViewController::HViOSDatabaseViewController(QWidget* parent)
    : QWidget(parent), ui_(std::make_unique<Ui::HViOSDatabaseView>()) {
    contextProvider = [] {
        auto* app = HalvenaAppDelegate::sharedAppDelegate();
        return app ? app->managedObjectContext() : nullptr;
    };
    screens = [] { return QGuiApplication::screens(); };

    ui_->setupUi(this);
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
    ui_->mainSplitter->setStretchFactor(1, 1);

    assistant = new HViOSDatabaseAssistant(this);
    assistant->markersArrayController = [this] { return markersArray.value_or(std::vector<hv::HVChapterMarker>{}); };
    markersTableView->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(markersTableView, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu menu;
        menu.addAction(tr("Copy Markers"), assistant, &HViOSDatabaseAssistant::copyMarkers);
        menu.addAction(tr("Copy Markers With Time Codes"), assistant,
                       &HViOSDatabaseAssistant::copyMarkersWithTimeCodes);
        menu.exec(markersTableView->viewport()->mapToGlobal(at));
    });

    hudTimer_ = new QTimer(this);
    hudTimer_->setInterval(1000);
    connect(hudTimer_, &QTimer::timeout, this, &HViOSDatabaseViewController::hudTimerFired);
    movieTimer_ = new QTimer(this);
    movieTimer_->setInterval(250);
    connect(movieTimer_, &QTimer::timeout, this, &HViOSDatabaseViewController::checkMovieTime);

    for (QTableWidget* table : {mainTableView, titlesTableView, markersTableView}) {
        connect(table, &QTableWidget::itemSelectionChanged, this,
                [this, table] { tableViewSelectionDidChange(table); });
    }
    connect(playPauseButton, &QPushButton::clicked, this, [this] {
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
    awakeFromNib();
}

HViOSDatabaseViewController::~HViOSDatabaseViewController() {
    // The player writes into the movie view; it goes first.
    selectedMovie.reset();
}

void HViOSDatabaseViewController::awakeFromNib() {
    titlesTableView->setItemDelegate(
        new TitleColourDelegate([this](int row) { return titleTextColor(row); }, titlesTableView));
    connect(titlesTableView, &QTableWidget::cellDoubleClicked, this, &HViOSDatabaseViewController::play);
    connect(markersTableView, &QTableWidget::cellDoubleClicked, this, &HViOSDatabaseViewController::play);
    hudTimerSeconds = 0;
    movieView->exitDelegate = this;
    bottomPane->installEventFilter(this);
    movieView->installEventFilter(this);
    fEncodingControlBox->installEventFilter(this);
    fillSpeedBox();
    viewResized();
}

void HViOSDatabaseViewController::fillSpeedBox() {
    const QSignalBlocker block(speedComboBox);
    speedComboBox->clear();
    for (double speed : hv::HVDatabaseViewerEngine::speedChoices()) speedComboBox->addItem(speedText(speed), speed);
    const double stored = hv::UserDefaults::standard().doubleForKey(hv::kPreferredSpeedKey);
    int index = speedComboBox->findData(stored);
    if (index < 0 && stored > 0 && std::isfinite(stored)) {
        // A speed set elsewhere is shown as it is, among the others in order.
        int at = 0;
        while (at < speedComboBox->count() && speedComboBox->itemData(at).toDouble() < stored) ++at;
        speedComboBox->insertItem(at, speedText(stored), stored);
        index = at;
    }
    speedComboBox->setCurrentIndex(index >= 0 ? index : speedComboBox->findData(1.0));
}

void HViOSDatabaseViewController::loadModule(const hv::HVMediaModule& module) {
    foundationPredicate = hv::Predicate::withFormat("module == %@", module);
    loadData();
}

// MARK: Lists

void HViOSDatabaseViewController::loadData() {
    hv::HVLog("HViOSDatabaseViewController: loadData: {}",
              foundationPredicate ? foundationPredicate->predicateFormat() : std::string("(null)"));
    managedObjectContext = contextProvider ? contextProvider() : nullptr;
    groupData.clear();
    if (managedObjectContext && foundationPredicate) {
        groupData = hv::HVDatabaseViewerEngine::groupData(*managedObjectContext, *foundationPredicate);
    } else {
        hv::HVLog("HViOSDatabaseViewController: loadData:loaded {} group records", 0);
    }
    {
        const QSignalBlocker block(mainTableView);
        mainTableView->clearContents();
        mainTableView->setRowCount(static_cast<int>(groupData.size()));
        for (int row = 0; row < static_cast<int>(groupData.size()); ++row) {
            mainTableView->setItem(row, 0, cell(groupData[row]));
        }
        selectRow(mainTableView, groupData.empty() ? -1 : 0, true);
    }
    updateTitles();
    updateMarkers();
    updateMedia();
}

void HViOSDatabaseViewController::updateTitles() {
    const int section = selectedRow(mainTableView);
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
    const auto& titles = titlesArray ? *titlesArray : std::vector<hv::HVMedia>{};
    titlesTableView->setRowCount(static_cast<int>(titles.size()));
    for (int row = 0; row < static_cast<int>(titles.size()); ++row) {
        titlesTableView->setItem(row, 0, cell(titles[row].title().value_or(titles[row].fileName().value_or(""))));
        titlesTableView->setItem(row, 1, cell(titles[row].niceDuration().value_or("")));
    }
    // The list keeps a selection while it has rows, like its controller.
    selectRow(titlesTableView, titles.empty() ? -1 : 0, true);
}

QColor HViOSDatabaseViewController::titleTextColor(int row) const {
    if (titlesArray && row >= 0 && row < static_cast<int>(titlesArray->size()) && !(*titlesArray)[row].fileExists()) {
        return QColor(Qt::red);
    }
    return titlesTableView->palette().color(QPalette::Text);
}

void HViOSDatabaseViewController::updateMarkers() {
    const int row = selectedRow(titlesTableView);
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
        markersTableView->setItem(row, 0, cell(marker.index() ? std::to_string(*marker.index()) : std::string()));
        markersTableView->setItem(row, 1, cell(marker.title().value_or("")));
        markersTableView->setItem(
            row, 2,
            cell(hv::KDQTHelper::niceiOSStringFromTime(hv::MovieTime::fromSeconds(marker.startTime().value_or(0)))));
    }
    selectRow(markersTableView, markers.empty() ? -1 : 0, true);
}

void HViOSDatabaseViewController::showNoMovie() {
    if (!selectedMovie) return;
    selectedMovie->setRate(0);
    selectedMovie->setVideoOutput(nullptr);
}

void HViOSDatabaseViewController::updateMedia() {
    hv::HVLog("updateMedia:");
    const int row = selectedRow(titlesTableView);
    if (!titlesArray || row < 0 || row >= static_cast<int>(titlesArray->size())) {
        showNoMovie();
        return;
    }
    const hv::HVMedia media = (*titlesArray)[row];
    if ((lastMedia && media == lastMedia) || !media.isKindOfEntity(hv::HVMedia::kEntityName)) return;

    // filePath() refuses names that would leave the media root; those count as missing.
    const auto path = media.filePath();
    if (!path || !std::filesystem::is_regular_file(*path)) {
        const std::string shown =
            path.value_or(hv::HVAppSettings::mediaRootDirectory() + "/" + media.fileName().value_or(""));
        HVAlerts::runModal(
            this, {tr("File not on your disk"), QString::fromStdString(shown), {tr("OK")}, QMessageBox::Critical});
        lastMedia = media;
        return;
    }
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(*path));
    if (!selectedMovie || selectedMovie->url() != url) {
        hv::HVLog("updateMedia: loading movie: {}", url.toString().toStdString());
        hv::HVError error;
        auto movie = HVMoviePlayer::movieWithURL(url, &error);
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
    if (!movieTimer_->isActive()) movieTimer_->start();
    selectedMovieDuration = 0;
    handleLoadStateChanged();
    selectedMovie->setVideoOutput(movieView);
    lastMedia = media;
    updatePlayPauseButton();
}

void HViOSDatabaseViewController::tableViewSelectionDidChange(QTableWidget* table) {
    if (selectedRow(mainTableView) < 0) return;
    if (table == titlesTableView) {
        updateMedia();
        updateMarkers();
    } else if (table == markersTableView) {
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
    return rows.isEmpty() ? -1 : rows.first().row();
}

void HViOSDatabaseViewController::selectRow(QTableWidget* table, int row, bool quietly) {
    std::optional<QSignalBlocker> block;
    if (quietly) block.emplace(table);
    if (row < 0) {
        table->clearSelection();
    } else {
        table->selectRow(row);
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
    if (selectedMovie) selectedMovie->setRate(speed);
}

void HViOSDatabaseViewController::togglePlaying() {
    hv::HVLog("togglePlaying:");
    if (selectedMovie && selectedMovie->rate() > 0) {
        selectedMovie->setRate(0);
    } else {
        play();
    }
}

void HViOSDatabaseViewController::updateSpeed() {
    const double speed = speedComboBox->currentData().toDouble();
    if (!(speed > 0)) return;
    hv::UserDefaults::standard().setObject(hv::kPreferredSpeedKey, hv::Plist(speed));
    hv::UserDefaults::standard().synchronize();
    updateRate();
}

void HViOSDatabaseViewController::updateRate() {
    const double speed = preferredSpeed();
    if (selectedMovie && selectedMovie->rate() > 0 && selectedMovie->rate() != speed) selectedMovie->setRate(speed);
    updatePlayPauseButton();
}

void HViOSDatabaseViewController::rateDidChange() {
    QTimer::singleShot(100, this, &HViOSDatabaseViewController::updateRate);
}

void HViOSDatabaseViewController::updatePlayPauseButton() {
    const bool playing = selectedMovie && selectedMovie->rate() > 0;
    if (playPauseButton->isChecked() != playing) playPauseButton->setChecked(playing);
    playPauseButton->setText(playing ? tr("Pause") : tr("Play"));
}

void HViOSDatabaseViewController::setSelectedMovieIsPlaying(bool playing) {
    selectedMovieIsPlaying_ = playing;
    if (selectedMovie) selectedMovie->setRate(playing ? 1.0 : 0.0);
}

void HViOSDatabaseViewController::updateSelectedMovieIsPlaying() {
    selectedMovieIsPlaying_ = selectedMovie && selectedMovie->rate() != 0;
}

void HViOSDatabaseViewController::movePlayheadToSelectedMarker() {
    const int row = selectedRow(markersTableView);
    hv::HVLog("movePlayheadToSelectedMarker: {}", row);
    if (!markersArray || row < 0 || row >= static_cast<int>(markersArray->size()) || !selectedMovie) return;
    selectedMovie->setCurrentTime((*markersArray)[row].startTime().value_or(0));
}

void HViOSDatabaseViewController::advanceToNextMarker() {
    const int count = markersTableView->rowCount();
    const int row = selectedRow(markersTableView);
    if (row + 1 < count) selectRow(markersTableView, row + 1, false);
}

void HViOSDatabaseViewController::advanceToPreviousMarker() {
    const int row = selectedRow(markersTableView);
    if (row > 0) selectRow(markersTableView, row - 1, false);
}

void HViOSDatabaseViewController::chapterDidChange() {
    if (!ignoreChapterChange) {
        hv::HVLog("chapterDidChange: {}", selectedMovie ? selectedMovie->url().toString().toStdString() : "");
        updateMarkersTableViewCurrentlyPlaying();
    }
    ignoreChapterChange = false;
}

void HViOSDatabaseViewController::updateMarkersTableViewCurrentlyPlaying() {
    if (!selectedMovie) return;
    const auto chapter = selectedMovie->chapterIndexForTime(selectedMovie->currentTime() + 0.1);
    const int index = chapter ? static_cast<int>(*chapter) : 0;
    hv::HVLog("updateMarkersTableViewCurrentlyPlaying: new chapterIndex: {}", index);
    const int count = markersTableView->rowCount();
    if (index >= count) return;
    ignoreChapterChange = true;
    selectRow(markersTableView, index, false);
    // Selecting the row already selected announces nothing; do not let the flag swallow the next choice.
    ignoreChapterChange = false;
    const int rowHeight = std::max(1, markersTableView->verticalHeader()->defaultSectionSize());
    const int visible = markersTableView->viewport()->height() / rowHeight;
    if (auto row = hv::HVDatabaseViewerEngine::scrollRowForChapter(index, visible, count)) {
        markersTableView->scrollToItem(markersTableView->item(*row, 0));
    }
}

void HViOSDatabaseViewController::handleLoadStateChanged() {
    if (!selectedMovie) return;
    const long state = selectedMovie->loadState();
    if (state == HVMoviePlayer::kLoadStateError) {
        HVAlerts::runModal(
            this, {selectedMovie->loadError(), selectedMovie->url().toLocalFile(), {tr("OK")}, QMessageBox::Critical});
        return;
    }
    if (state < 2000) return;
    selectedMovieDuration = selectedMovie->duration();
    const QSignalBlocker block(timeSlider);
    timeSlider->setRange(0, static_cast<int>(std::llround(selectedMovieDuration * 1000)));
}

void HViOSDatabaseViewController::updateSelectedMovieCurrentTime() {
    if (!selectedMovie) return;
    const double current = selectedMovie->currentTime();
    const double remaining = selectedMovie->duration() - current;
    movieCurrentTime = stringFromTimeInterval(current);
    movieRemainingTime = stringFromTimeInterval(remaining);
    currentTimeLabel->setText(movieCurrentTime);
    remainingTimeLabel->setText(movieRemainingTime);
    selectedMovieCurrentTime_ = current;
    if (!timeSlider->isSliderDown()) {
        const QSignalBlocker block(timeSlider);
        timeSlider->setValue(static_cast<int>(std::llround(current * 1000)));
    }
    emit selectedMovieCurrentTimeChanged(current);
}

void HViOSDatabaseViewController::setSelectedMovieCurrentTime(double seconds) {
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
        QScreen* main = all.isEmpty() ? QGuiApplication::primaryScreen() : all.first();
        const bool useSecond = secondMonitorButton->isChecked();
        const int index = hv::HVDatabaseViewerEngine::fullScreenIndex(useSecond, static_cast<int>(all.size()));
        QScreen* screen = all.isEmpty() ? main : all[index];
        QStringList names;
        for (QScreen* s : all) names << s->name();
        hv::HVLog("mainScreen: {} screen count: {} allScreens: {} shouldUseSecondMonitor: {}",
                  main ? main->name().toStdString() : std::string("(null)"), all.size(), names.join(", ").toStdString(),
                  useSecond ? 1 : 0);
        movieView->enterFullScreenMode(screen);
    } else {
        hv::HVLog("toggleFullScreen: exiting full screen");
        movieView->exitFullScreenMode();
        fEncodingControlBox->setParent(nullptr);
        fEncodingControlBox->setParent(bottomPane);
        setOverlayShown(true, false);
        viewResized();
    }
}

void HViOSDatabaseViewController::toggleAspectRatio() {
    hv::HVLog("toggleAspectRatio:");
    movieView->setPreservesAspectRatio(!movieView->preservesAspectRatio());
    aspectRatioButton->setChecked(movieView->preservesAspectRatio());
}

void HViOSDatabaseViewController::toggleUseSecondMonitor() {
    hv::HVLog("toggleUseSecondMonitor: state: {}", secondMonitorButton->isChecked() ? 1 : 0);
}

// MARK: Control overlay

void HViOSDatabaseViewController::viewResized() {
    const QRect bounds = bottomPane->rect();
    if (!movieView->isInFullScreenMode()) movieView->setGeometry(bounds);
    const int height = std::max(kOverlayHeight, fEncodingControlBox->sizeHint().height());
    fEncodingControlBox->setGeometry(0, bounds.height() - height, bounds.width(), height);
    fEncodingControlBox->raise();
}

void HViOSDatabaseViewController::setOverlayShown(bool shown, bool animated) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(fEncodingControlBox->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(fEncodingControlBox);
        effect->setOpacity(1.0);
        fEncodingControlBox->setGraphicsEffect(effect);
    }
    if (!overlayAnimation_ || overlayAnimation_->targetObject() != effect) {
        delete overlayAnimation_;
        overlayAnimation_ = new QPropertyAnimation(effect, "opacity", this);
        overlayAnimation_->setDuration(200);
        connect(overlayAnimation_, &QPropertyAnimation::finished, this, [this] {
            if (overlayAnimation_->endValue().toDouble() == 0.0) fEncodingControlBox->hide();
        });
    }
    overlayAnimation_->stop();
    if (shown) fEncodingControlBox->show();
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
    if (!fEncodingControlBox->geometry().contains(position) && !movieView->isInFullScreenMode()) {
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
    if (hudTimerSeconds > kHudIdleSeconds) {
        setOverlayShown(false);
        stopHudTimer();
    }
}

void HViOSDatabaseViewController::stopHudTimer() {
    hudTimer_->stop();
    hudTimerSeconds = 0;
}

bool HViOSDatabaseViewController::isHudTimerRunning() const { return hudTimer_->isActive(); }
bool HViOSDatabaseViewController::isMovieTimerRunning() const { return movieTimer_->isActive(); }

bool HViOSDatabaseViewController::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseMove) {
        auto* widget = static_cast<QWidget*>(watched);
        const QPoint at = static_cast<QMouseEvent*>(event)->position().toPoint();
        mouseMoved(widget == bottomPane ? at : widget->mapTo(bottomPane, at));
    } else if (event->type() == QEvent::Resize && watched == bottomPane) {
        viewResized();
    }
    return QWidget::eventFilter(watched, event);
}

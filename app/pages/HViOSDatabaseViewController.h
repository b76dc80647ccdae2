#pragma once
// One media module of the open iOS databases as three linked lists (sections,
// the titles of the selected section, the chapter markers of the selected title)
// beside a movie player: plays at the preferred speed, follows the playing chapter,
// seeks by marker, shows elapsed and remaining time, goes full screen (optionally
// on the second screen) and copies the marker list. Laid out by the interface file
// "HViOSDatabaseView".
#include "HVMoviePlayer.h"
#include "HVMovieView.h"
#include "store/HVChapterMarker.h"
#include "store/HVMedia.h"
#include "store/HVMediaModule.h"
#include "store/HVPicture.h"
#include "store/ManagedObjectContext.h"
#include "store/Predicate.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class HViOSDatabaseAssistant;
namespace Ui {
class HViOSDatabaseView;
}
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScreen;
class QSlider;
class QTableWidget;
class QTimer;

class HViOSDatabaseViewController : public QWidget, public HVMovieViewDelegate {
    Q_OBJECT
public:
    explicit HViOSDatabaseViewController(QWidget* parent = nullptr);
    ~HViOSDatabaseViewController() override;

    // Data.
    std::shared_ptr<hv::ManagedObjectContext> managedObjectContext;
    /// Chooses the module ("module == %@").
    std::optional<hv::Predicate> foundationPredicate;
    /// Where loadData takes the context from (the application's by default).
    std::function<std::shared_ptr<hv::ManagedObjectContext>()> contextProvider;
    /// The screens full screen may use, the main one first (the desktop's by default).
    std::function<QList<QScreen*>()> screens;

    /// Shows one module: its title's predicate, then loadData.
    void loadModule(const hv::HVMediaModule& module);

    std::vector<std::string> groupData;
    std::optional<std::vector<hv::HVMedia>> titlesArray;
    std::optional<std::vector<hv::HVChapterMarker>> markersArray;
    hv::HVMedia lastMedia;
    std::unique_ptr<HVMoviePlayer> selectedMovie;

    // Interface.
    QLineEdit* searchField = nullptr;
    QTableWidget* mainTableView = nullptr;
    QTableWidget* titlesTableView = nullptr;
    QTableWidget* markersTableView = nullptr;
    HVMovieView* movieView = nullptr;
    QWidget* bottomPane = nullptr;
    QWidget* fEncodingControlBox = nullptr;
    QComboBox* speedComboBox = nullptr;
    QPushButton* playPauseButton = nullptr;
    QPushButton* previousMarkerButton = nullptr;
    QPushButton* nextMarkerButton = nullptr;
    QPushButton* fullScreenButton = nullptr;
    QPushButton* aspectRatioButton = nullptr;
    QPushButton* secondMonitorButton = nullptr;
    QSlider* timeSlider = nullptr;
    QLabel* currentTimeLabel = nullptr;
    QLabel* remainingTimeLabel = nullptr;
    HViOSDatabaseAssistant* assistant = nullptr;

    // Playback state.
    bool selectedMovieIsPlaying() const { return selectedMovieIsPlaying_; }
    void setSelectedMovieIsPlaying(bool playing);
    void updateSelectedMovieIsPlaying();
    double selectedMovieDuration = 0;
    double selectedMovieCurrentTime() const { return selectedMovieCurrentTime_; }
    /// From the time slider: seeks when the value differs.
    void setSelectedMovieCurrentTime(double seconds);
    QString movieCurrentTime;
    QString movieRemainingTime;
    /// Set while the program itself moves the marker selection.
    bool ignoreChapterChange = false;
    int hudTimerSeconds = 0;

    // Lists.
    void loadData();
    void updateTitles();
    void updateMarkers();
    void updateMedia();
    void tableViewSelectionDidChange(QTableWidget* table);
    /// Text colour of a title row: red when its file is missing.
    QColor titleTextColor(int row) const;

    // Playback.
    void play();
    void togglePlaying();
    void updateSpeed();
    void updateRate();
    void rateDidChange();
    void updatePlayPauseButton();
    void movePlayheadToSelectedMarker();
    void advanceToNextMarker();
    void advanceToPreviousMarker();
    void chapterDidChange();
    void updateMarkersTableViewCurrentlyPlaying();
    void handleLoadStateChanged();
    void movieLoadStateChanged() { handleLoadStateChanged(); }
    void checkMovieTime() { updateSelectedMovieCurrentTime(); }
    void updateSelectedMovieCurrentTime();
    static QString stringFromTimeInterval(double seconds);
    /// "preferredSpeed", or 1 when it holds no playable rate.
    static double preferredSpeed();

    // Screen.
    void toggleFullScreen() override;
    /// The player's keys: Space plays and pauses, Left and Right step to the previous
    /// and next marker (or 10 s without markers), F and F11 switch full screen.
    bool performKeyCommand(int key) override;
    void toggleAspectRatio();
    void toggleUseSecondMonitor();

    // Control overlay.
    void viewResized();
    /// Pointer movement, in the coordinates of the widget that holds the overlay.
    void mouseMoved(const QPoint& position);
    void startHudTimer();
    void hudTimerFired();
    void stopHudTimer();
    bool isHudTimerRunning() const;
    bool isMovieTimerRunning() const;

signals:
    /// Announced by updateSelectedMovieCurrentTime (the value is set without a seek).
    void selectedMovieCurrentTimeChanged(double seconds);
    void titlesArrayChanged();
    void markersArrayChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void awakeFromNib();
    void fillSpeedBox();
    void reloadTitlesTable();
    void reloadMarkersTable();
    void showNoMovie();
    /// Shows a picture title; false when the file is no picture.
    bool showPicture(const hv::HVMedia& media, const std::string& path);
    /// Where the overlay lives now: the bottom pane, or the movie in full screen.
    QWidget* overlayHost() const;
    /// Whether the overlay covers the picture (and so hides when idle).
    bool overlayCoversPicture() const;
    static int selectedRow(const QTableWidget* table);
    void selectRow(QTableWidget* table, int row, bool quietly);

    bool selectedMovieIsPlaying_ = false;
    double selectedMovieCurrentTime_ = 0;
    QTimer* hudTimer_ = nullptr;
    /// Fades the control overlay in or out; hidden once faded out.
    void setOverlayShown(bool shown, bool animated = true);
    class QPropertyAnimation* overlayAnimation_ = nullptr;
    QTimer* movieTimer_ = nullptr;
    std::unique_ptr<Ui::HViOSDatabaseView> ui_;
};

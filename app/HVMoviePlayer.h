#pragma once
// One open movie for the database viewer: Qt Multimedia plays it, our own reader
// supplies its duration and chapter list. Rate 0 means paused; any rate above 0
// plays at that speed. Announces load-state, rate and chapter changes.
#include "core/HVError.h"
#include "media/MovieFile.h"

#include <QObject>
#include <QUrl>

#include <memory>
#include <optional>

class QAudioOutput;
class QMediaPlayer;

class HVMoviePlayer : public QObject {
    Q_OBJECT
public:
    /// The movie could not be loaded; loadError() says why.
    static constexpr long kLoadStateError = -1;
    /// Opened, not yet ready to play.
    static constexpr long kLoadStateLoading = 1000;
    /// Ready: duration and playback available.
    static constexpr long kLoadStatePlayable = 10000;

    /// Opens a movie from a file URL; none with `error` filled when the file is no
    /// movie our reader accepts.
    static std::unique_ptr<HVMoviePlayer> movieWithURL(const QUrl& url, hv::HVError* error = nullptr);
    ~HVMoviePlayer() override;

    QUrl url() const { return url_; }
    /// Seconds, from the movie header.
    double duration() const;
    /// Playback position in seconds.
    double currentTime() const { return position_; }
    void setCurrentTime(double seconds);
    double rate() const { return rate_; }
    /// 0 pauses; above 0 plays at that rate.
    void setRate(double rate);
    long loadState() const { return loadState_; }
    QString loadError() const { return loadError_; }
    /// Index of the chapter holding `seconds`; none for a movie without chapters.
    std::optional<std::size_t> chapterIndexForTime(double seconds) const;
    const hv::MovieFile& movieFile() const { return *movie_; }
    /// Where the frames go (a QVideoSink), or nullptr for none.
    void setVideoOutput(QObject* output);
    QMediaPlayer* mediaPlayer() const { return player_; }

signals:
    void loadStateChanged();
    void rateChanged();
    void chapterChanged();

private:
    HVMoviePlayer(QUrl url, std::shared_ptr<const hv::MovieFile> movie);
    void setLoadState(long state);
    void positionMoved(double seconds);
    void setRateValue(double rate);

    QUrl url_;
    std::shared_ptr<const hv::MovieFile> movie_;
    QMediaPlayer* player_ = nullptr;
    QAudioOutput* audio_ = nullptr;
    double position_ = 0;
    double rate_ = 0;
    long loadState_ = kLoadStateLoading;
    QString loadError_;
    std::optional<std::size_t> chapter_;
    // A seek asked for before the media finished loading, applied once it has.
    std::optional<double> pendingSeek_;
};

/*
 * Pairs a Qt media player, which plays and seeks, with the movie reader, which gives the duration
 * and chapters. The constructor wires player signals into three pieces of state: load state, which
 * moves from loading to playable on the first loaded status or to error; rate, forced to 0
 * whenever playback stops or ends; and position, which recomputes the current chapter. Seeks asked
 * for while loading are held and applied when the media becomes playable. Each change is announced
 * only when the value actually differs.
 */
#include "HVMoviePlayer.h"

#include "core/HVLog.h"

#include <QAudioOutput>
#include <QMediaPlayer>

#include <cmath>

std::unique_ptr<HVMoviePlayer> HVMoviePlayer::movieWithURL(const QUrl& url, hv::HVError* error) {
    // Only local files are accepted, since the reader needs a path; any other URL fails with code
    // -2000 before anything is opened.
    if (!url.isLocalFile()) {
        if (error)
            *error = hv::HVError{hv::MovieFile::kErrorDomain, -2000, "not a file URL: " + url.toString().toStdString()};
        return nullptr;
    }
    auto movie = hv::MovieFile::openFile(url.toLocalFile().toStdString(), error);
    // The reader fills error itself; no player is created for a file it rejects.
    if (!movie) return nullptr;
    return std::unique_ptr<HVMoviePlayer>(new HVMoviePlayer(url, std::move(movie)));
}

HVMoviePlayer::HVMoviePlayer(QUrl url, std::shared_ptr<const hv::MovieFile> movie)
    : url_(std::move(url)), movie_(std::move(movie)) {
    player_ = new QMediaPlayer(this);
    audio_ = new QAudioOutput(this);
    player_->setAudioOutput(audio_);
    // Set for time 0, so the first position report emits chapterChanged only when it lands in
    // another chapter.
    chapter_ = chapterIndexForTime(0);
    connect(player_, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus status) {
        switch (status) {
            case QMediaPlayer::InvalidMedia:
                // Keeps a message that errorOccurred has already set.
                if (loadError_.isEmpty()) loadError_ = player_->errorString();
                setLoadState(kLoadStateError);
                break;
            case QMediaPlayer::LoadedMedia:
            case QMediaPlayer::BufferingMedia:
            case QMediaPlayer::BufferedMedia:
            case QMediaPlayer::StalledMedia:
            case QMediaPlayer::EndOfMedia:
                // Only the first loaded-type status leaves loading; an error state is never turned
                // back to playable here.
                if (loadState_ == kLoadStateLoading) {
                    if (pendingSeek_) {
                        // Seconds to milliseconds, rounded: 12.3456 becomes 12346.
                        player_->setPosition(static_cast<qint64>(std::llround(*pendingSeek_ * 1000)));
                        pendingSeek_.reset();
                    }
                    setLoadState(kLoadStatePlayable);
                }
                if (status == QMediaPlayer::EndOfMedia) setRateValue(0);
                break;
            default:
                break;
        }
    });
    connect(player_, &QMediaPlayer::errorOccurred, this, [this](QMediaPlayer::Error, const QString& text) {
        loadError_ = text;
        setLoadState(kLoadStateError);
    });
    connect(player_, &QMediaPlayer::positionChanged, this, [this](qint64 ms) {
        // A seek not yet carried out must not be undone by the old position.
        if (!pendingSeek_) positionMoved(static_cast<double>(ms) / 1000.0);
    });
    connect(player_, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState state) {
        if (state != QMediaPlayer::PlayingState) setRateValue(0);
    });
    player_->setSource(url_);
}

HVMoviePlayer::~HVMoviePlayer() {
    // Stop before the output widgets go away.
    player_->stop();
}

double HVMoviePlayer::duration() const { return movie_->duration().seconds(); }

void HVMoviePlayer::setCurrentTime(double seconds) {
    // NaN, infinities and negatives become 0, and a time past the end is pulled back to it, so 90
    // on a 60-second movie seeks to 60; the end clamp is skipped when the duration is 0.
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    const double end = duration();
    if (end > 0 && seconds > end) seconds = end;
    if (loadState_ == kLoadStatePlayable) {
        player_->setPosition(static_cast<qint64>(std::llround(seconds * 1000)));
    } else {
        // Only the latest pending seek is kept.
        pendingSeek_ = seconds;
    }
    // Position and chapter update at once, even before the seek is carried out.
    positionMoved(seconds);
}

void HVMoviePlayer::setRate(double rate) {
    // A non-finite or non-positive rate pauses playback, and the reported rate becomes 0.
    if (!std::isfinite(rate) || rate <= 0) {
        setRateValue(0);
        player_->pause();
        return;
    }
    // Announce first: the player's own state change to "playing" must not read as a pause.
    setRateValue(rate);
    player_->setPlaybackRate(rate);
    if (player_->playbackState() != QMediaPlayer::PlayingState) player_->play();
}

std::optional<std::size_t> HVMoviePlayer::chapterIndexForTime(double seconds) const {
    return movie_->chapterIndexForTime(
        hv::MovieTime::fromSeconds(seconds, movie_->duration().timeScale > 0 ? movie_->duration().timeScale : 600));
}

void HVMoviePlayer::setVideoOutput(QObject* output) { player_->setVideoOutput(output); }

void HVMoviePlayer::setLoadState(long state) {
    if (state == loadState_) return;
    loadState_ = state;
    emit loadStateChanged();
}

void HVMoviePlayer::positionMoved(double seconds) {
    position_ = seconds;
    const auto chapter = chapterIndexForTime(seconds);
    if (chapter != chapter_) {
        chapter_ = chapter;
        emit chapterChanged();
    }
}

void HVMoviePlayer::setRateValue(double rate) {
    if (rate == rate_) return;
    rate_ = rate;
    emit rateChanged();
}

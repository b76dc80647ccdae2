#pragma once
// The movie picture of the database viewer. Draws the frames itself (from a video
// sink) or a still picture, so that widgets placed over it, such as the control
// overlay, show on every window system: a native video window would cover them.
// Keeps or drops the aspect ratio, enters full screen on a chosen screen and hands
// the keyboard to its delegate there (Escape leaves full screen). Mouse movement
// goes on to the parent so the viewer sees it.
#include <QImage>
#include <QVideoFrame>
#include <QWidget>

class QScreen;
class QVideoSink;

/// Told when the user asks something of the movie by keyboard.
class HVMovieViewDelegate {
public:
    virtual ~HVMovieViewDelegate() = default;
    virtual void toggleFullScreen() = 0;
    /// A player key (Space, Left, Right, F, F11) pressed on the movie; true when used.
    virtual bool performKeyCommand(int key) = 0;
};

class HVMovieView : public QWidget {
    Q_OBJECT
public:
    explicit HVMovieView(QWidget* parent = nullptr);

    /// Not owned.
    HVMovieViewDelegate* exitDelegate = nullptr;

    /// Where a player sends its frames.
    QVideoSink* videoSink() const { return sink_; }
    /// Shows a still picture instead of frames (a null image shows nothing).
    void setPicture(const QImage& picture);
    /// Shows nothing: the last frame and any picture are dropped.
    void clear();
    bool hasPicture() const { return !picture_.isNull(); }
    /// Whether a frame or a picture is on show.
    bool showsSomething() const { return hasPicture() || frame_.isValid(); }

    bool preservesAspectRatio() const { return preservesAspectRatio_; }
    void setPreservesAspectRatio(bool preserve);

    void enterFullScreenMode(QScreen* screen);
    void exitFullScreenMode();
    bool isInFullScreenMode() const { return inFullScreen_; }
    /// The screen of the current full-screen mode (none outside it).
    QScreen* fullScreenScreen() const { return inFullScreen_ ? fullScreenScreen_ : nullptr; }

    /// Escape: leave full screen through the exit delegate.
    void cancelOperation();

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    QVideoSink* sink_;
    QVideoFrame frame_;
    QImage picture_;
    bool preservesAspectRatio_ = true;
    bool inFullScreen_ = false;
    QScreen* fullScreenScreen_ = nullptr;
};

#pragma once
// The movie picture of the database viewer. Keeps or drops the aspect ratio,
// enters full screen on a chosen screen and leaves it on Escape through its exit
// delegate. Mouse movement goes on to the parent so the viewer sees it.
#include <QVideoWidget>

class QScreen;

/// Told when the user asks to leave full screen.
class HVMovieViewDelegate {
public:
    virtual ~HVMovieViewDelegate() = default;
    virtual void toggleFullScreen() = 0;
};

class HVMovieView : public QVideoWidget {
    Q_OBJECT
public:
    explicit HVMovieView(QWidget* parent = nullptr);

    /// Not owned.
    HVMovieViewDelegate* exitDelegate = nullptr;

    bool preservesAspectRatio() const;
    void setPreservesAspectRatio(bool preserve);

    void enterFullScreenMode(QScreen* screen);
    void exitFullScreenMode();
    bool isInFullScreenMode() const { return inFullScreen_; }
    /// The screen of the current full-screen mode (none outside it).
    QScreen* fullScreenScreen() const { return inFullScreen_ ? fullScreenScreen_ : nullptr; }

    /// Escape: leave full screen through the exit delegate.
    void cancelOperation();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    bool inFullScreen_ = false;
    QScreen* fullScreenScreen_ = nullptr;
};

#include "HVMovieView.h"

#include "HVLog.h"

#include <QKeyEvent>
#include <QScreen>

HVMovieView::HVMovieView(QWidget* parent) : QVideoWidget(parent) {
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    setAspectRatioMode(Qt::KeepAspectRatio);
}

bool HVMovieView::preservesAspectRatio() const { return aspectRatioMode() == Qt::KeepAspectRatio; }

void HVMovieView::setPreservesAspectRatio(bool preserve) {
    setAspectRatioMode(preserve ? Qt::KeepAspectRatio : Qt::IgnoreAspectRatio);
}

void HVMovieView::enterFullScreenMode(QScreen* screen) {
    if (inFullScreen_) return;
    inFullScreen_ = true;
    fullScreenScreen_ = screen;
    // Becomes a window of its own on that screen; the parent keeps it for the way back.
    setWindowFlags(windowFlags() | Qt::Window);
    if (screen) {
        setScreen(screen);
        setGeometry(screen->geometry());
    }
    showFullScreen();
    activateWindow();
    setFocus();
}

void HVMovieView::exitFullScreenMode() {
    if (!inFullScreen_) return;
    inFullScreen_ = false;
    fullScreenScreen_ = nullptr;
    setWindowFlags(windowFlags() & ~Qt::Window);
    showNormal();
    show();
}

void HVMovieView::cancelOperation() {
    hv::HVLog("cancelOperation: {}", "Escape");
    if (exitDelegate) exitDelegate->toggleFullScreen();
}

void HVMovieView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && inFullScreen_) {
        cancelOperation();
        event->accept();
        return;
    }
    QVideoWidget::keyPressEvent(event);
}

void HVMovieView::mouseMoveEvent(QMouseEvent* event) { event->ignore(); }

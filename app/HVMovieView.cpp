#include "HVMovieView.h"

#include "core/HVLog.h"

#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QVideoSink>

HVMovieView::HVMovieView(QWidget* parent) : QWidget(parent), sink_(new QVideoSink(this)) {
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    // Every pixel is painted here; nothing behind needs drawing first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    connect(sink_, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
        // A player that stops sends an empty frame; the last picture stays until clear().
        if (!frame.isValid()) return;
        frame_ = frame;
        update();
    });
}

void HVMovieView::setPicture(const QImage& picture) {
    picture_ = picture;
    frame_ = QVideoFrame();
    update();
}

void HVMovieView::clear() {
    picture_ = QImage();
    frame_ = QVideoFrame();
    update();
}

void HVMovieView::setPreservesAspectRatio(bool preserve) {
    preservesAspectRatio_ = preserve;
    update();
}

void HVMovieView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    const Qt::AspectRatioMode mode = preservesAspectRatio_ ? Qt::KeepAspectRatio : Qt::IgnoreAspectRatio;
    if (!picture_.isNull()) {
        QSize size = picture_.size();
        size.scale(this->size(), mode);
        QRect target(QPoint(0, 0), size);
        target.moveCenter(rect().center());
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, picture_);
        return;
    }
    if (frame_.isValid()) {
        QVideoFrame::PaintOptions options;
        options.backgroundColor = Qt::black;
        options.aspectRatioMode = mode;
        frame_.paint(&painter, QRectF(rect()), options);
    }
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
    raise();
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
    setFocus();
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
    // In full screen this is a window of its own, out of reach of the viewer's
    // shortcuts, so the player keys are handed on from here.
    if (exitDelegate && event->modifiers() == Qt::NoModifier && exitDelegate->performKeyCommand(event->key())) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void HVMovieView::mouseMoveEvent(QMouseEvent* event) { event->ignore(); }

void HVMovieView::mouseDoubleClickEvent(QMouseEvent* event) {
    // A double-click on the picture switches full screen, as in other players.
    if (exitDelegate) exitDelegate->toggleFullScreen();
    event->accept();
}

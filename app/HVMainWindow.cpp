/*
 * Lays out the main window as a splitter, with the navigation list over a small status row on the
 * left and a content area on the right, and routes each close request through a signal whose
 * receivers can refuse it.
 */
#include "HVMainWindow.h"

#include "SourceListView.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QSplitter>
#include <QVBoxLayout>

void HVContentArea::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    for (QObject* child : children()) {
        // Every page parented to the content area is stacked to fill it; separate top-level
        // windows among the children are left alone.
        if (auto* page = qobject_cast<QWidget*>(child); page && !page->isWindow()) page->setGeometry(rect());
    }
}

HVMainWindow::HVMainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("Halvena"));
    resize(1100, 700);

    auto* left = new QWidget;
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->setSpacing(0);
    sourceList_ = new SourceListView;
    leftLayout->addWidget(sourceList_, 1);
    auto* status = new QWidget;
    auto* statusLayout = new QHBoxLayout(status);
    statusLayout->setContentsMargins(8, 6, 8, 6);
    statusImage_ = new QLabel;
    statusImage_->setFixedSize(16, 16);
    statusLabel_ = new QLabel;
    statusLabel_->setWordWrap(true);
    QFont small = statusLabel_->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    statusLabel_->setFont(small);
    statusLayout->addWidget(statusImage_);
    statusLayout->addWidget(statusLabel_, 1);
    leftLayout->addWidget(status);

    currentView_ = new HVContentArea;
    splitter_ = new QSplitter(Qt::Horizontal);
    splitter_->addWidget(left);
    splitter_->addWidget(currentView_);
    splitter_->setCollapsible(0, false);
    splitter_->setCollapsible(1, false);
    // On resize the navigation list keeps its width; the content takes the rest.
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    // Initial widths that add up to the 1100-pixel window width set above.
    splitter_->setSizes({220, 880});
    setCentralWidget(splitter_);
}

void HVMainWindow::closeEvent(QCloseEvent* event) {
    bool accept = true;
    // The answer is read as soon as emit returns, so a receiver must set it during the call; with
    // no receiver connected, the close is accepted.
    emit closeRequested(&accept);
    if (accept) {
        event->accept();
    } else {
        event->ignore();
    }
}

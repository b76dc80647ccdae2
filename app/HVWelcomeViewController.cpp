/*
 * Reads the media folder path once, when the page is made, and picks the status dot from whether
 * that folder exists then; the dot and the label are not updated afterwards. The button opens the
 * same stored path in the desktop's file manager.
 */
#include "HVWelcomeViewController.h"

#include "HVImages.h"
#include "core/HVAppSettings.h"
#include "core/HVLog.h"
#include "ui_HVWelcomeView.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

HVWelcomeViewController::HVWelcomeViewController(QWidget* parent)
    : QWidget(parent),
      ui_(new Ui::HVWelcomeView),
      mediaPath_(QString::fromStdString(hv::HVAppSettings::mediaRootDirectory())) {
    ui_->setupUi(this);
    statusImage_ = QFileInfo(mediaPath_).isDir() ? "RunningDot" : "RedDot";
    ui_->mainPathStatus->setPixmap(HVImages::pixmap(statusImage_, 16));
    ui_->mediaPathLabel->setText(tr("Media folder: %1").arg(mediaPath_));
    connect(ui_->openMediaPathButton, &QPushButton::clicked, this, &HVWelcomeViewController::openMediaPathInFinder);
}

HVWelcomeViewController::~HVWelcomeViewController() { delete ui_; }

QLabel* HVWelcomeViewController::mainPathStatus() const { return ui_->mainPathStatus; }

void HVWelcomeViewController::openMediaPathInFinder() {
    hv::HVLog("HVWelcomeViewController: openMediaPathInFinder:");
    // A folder removed since the page was made is not opened, and nothing is reported.
    if (QFileInfo(mediaPath_).isDir()) QDesktopServices::openUrl(QUrl::fromLocalFile(mediaPath_));
}

/*
 * Connects one sync page's widgets to a sync engine that does the copying: user actions go to the
 * engine, and the engine calls back through the listener methods to update labels, the package
 * menu, progress and alerts. The controller passes itself as listener while still being built, and
 * awakeFromNib runs only after the form is set up and the signals are wired, so early callbacks
 * find the widgets in place. A timer started when a sync begins decides at its end whether a
 * desktop notification is sent.
 */
#include "HVHardDriveSyncViewController.h"

#include "HVAlerts.h"
#include "HVDesktopNotifier.h"
#include "HVImages.h"
#include "core/HVDesktopUtil.h"
#include "ui_HVHardDriveSync.h"

#include <QCheckBox>
#include <QFileDialog>

HVHardDriveSyncViewController::HVHardDriveSyncViewController(hv::HVDatabaseHost* host, QWidget* parent)
    : QWidget(parent), ui_(new Ui::HVHardDriveSync), engine_(std::make_unique<hv::HVHardDriveSyncEngine>(*this, host)) {
    ui_->setupUi(this);
    connect(ui_->startOrStopButton, &QPushButton::clicked, this, &HVHardDriveSyncViewController::startOrStopSync);
    connect(ui_->selectToFromButton, &QPushButton::clicked, this, &HVHardDriveSyncViewController::selectTargetPath);
    connect(ui_->selectFromSyncPackageButton, &QPushButton::clicked, this,
            &HVHardDriveSyncViewController::selectFromSyncPackage);
    connect(ui_->compareContentsCheckBox, &QCheckBox::toggled, this,
            [this](bool on) { engine_->setComparesContents(on); });
    connect(ui_->syncPackagePopUpButton, &QComboBox::currentTextChanged, this, [this](const QString& title) {
        // Skipped while syncPackagesChanged refills the menu, so clearing and re-adding items does
        // not send passing selections back to the engine.
        if (!filling_) engine_->setSelectedSyncPackage(title.toStdString());
    });
    engine_->awakeFromNib();
}

HVHardDriveSyncViewController::~HVHardDriveSyncViewController() {
    // The engine goes first, while the widgets it may still reach through the listener methods
    // exist.
    engine_.reset();
    delete ui_;
}

void HVHardDriveSyncViewController::setTargetAction(const QString& action) {
    engine_->setTargetAction(action.toStdString());
}

void HVHardDriveSyncViewController::setupDirection() { engine_->setupDirection(); }

void HVHardDriveSyncViewController::selectTargetPath() {
    const QString title = QString::fromUtf8(hv::HVHardDriveSyncEngine::kFolderPanelTitle);
    QString chosen;
    // A test answer of empty text stands for Cancel and selects nothing.
    if (panelAnswer_) {
        chosen = panelAnswer_(title);
    } else {
        QFileDialog panel(window(), title);
        panel.setFileMode(QFileDialog::Directory);
        panel.setOption(QFileDialog::ShowDirsOnly, true);
        // Not the process's working folder: the last one used, a drive, or home.
        panel.setDirectory(QString::fromStdString(hv::HVDesktopUtil::drivePickerStartFolder()));
        panel.setWindowOpacity(0.95);
        // Cancel or an empty selection leaves the engine's target unchanged.
        if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty()) return;
        chosen = panel.selectedFiles().first();
    }
    if (!chosen.isEmpty()) engine_->selectTargetPath(chosen.toStdString());
}

void HVHardDriveSyncViewController::selectFromSyncPackage() {
    const QString title = QString::fromUtf8(hv::HVHardDriveSyncEngine::kPackagePanelTitle);
    QString chosen;
    if (panelAnswer_) {
        chosen = panelAnswer_(title);
    } else {
        QFileDialog panel(window(), title);
        panel.setFileMode(QFileDialog::ExistingFile);
        panel.setDirectory(QString::fromStdString(hv::HVDesktopUtil::drivePickerStartFolder()));
        panel.setNameFilter(tr("Sharing Packages (*.sharingpackage)"));
        panel.setWindowOpacity(0.95);
        if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty()) return;
        chosen = panel.selectedFiles().first();
    }
    if (!chosen.isEmpty()) engine_->selectFromSyncPackage(chosen.toStdString());
}

void HVHardDriveSyncViewController::startOrStopSync() {
    // Read before the call, since the same button both starts and stops.
    const bool starting = !engine_->isRunning();
    engine_->startOrStopSync();
    // The timer starts only on a change from stopped to running; a start the engine did not carry
    // out leaves it unset.
    if (starting && engine_->isRunning()) copyStarted_.start();
}

void HVHardDriveSyncViewController::syncEnded(const hv::HVHardDriveSyncResult& result) {
    // Only a copy long enough that the user turned to something else is worth a notification.
    if (copyStarted_.isValid() && copyStarted_.elapsed() >= notifyAfterMs_ && !window()->isActiveWindow()) {
        const QString what =
            engine_->isToHardDrive() ? tr("Copy to the drive ended") : tr("Update from the drive ended");
        QString how;
        // The first matching case wins: a refusal, then a user stop, then failures, then success.
        if (!result.refusal.empty()) {
            how = QString::fromStdString(result.refusal);
        } else if (result.stopped) {
            how = tr("Stopped after %1 files.").arg(result.copiedCount);
        } else if (!result.failures.empty()) {
            how = tr("%1 of %2 files failed.").arg(result.failures.size()).arg(result.fileCount);
        } else {
            how = tr("%1 files copied, %2 up to date.").arg(result.copiedCount).arg(result.upToDateCount);
        }
        HVDesktopNotifier::notify(what, how);
    }
    // Cleared so that a later end with no fresh start never notifies.
    copyStarted_.invalidate();
}

void HVHardDriveSyncViewController::directionChanged() {
    ui_->titleLabel->setText(QString::fromStdString(engine_->titleText()));
    ui_->multiLineLabel->setText(QString::fromStdString(engine_->explanationText()));
    ui_->toFromLabel->setText(QString::fromStdString(engine_->toFromText()));
    ui_->imageView->setPixmap(HVImages::pixmap(QString::fromStdString(engine_->imageName()), 64));
    ui_->syncPackagePopUpButton->setVisible(!engine_->packageMenuHidden());
    ui_->fromSyncPackageLabel->setVisible(!engine_->fromSyncPackageHidden());
    ui_->selectFromSyncPackageButton->setVisible(!engine_->fromSyncPackageHidden());
    ui_->selectToFromButton->setVisible(!engine_->selectTargetButtonHidden());
    // A repair takes files from the drive: only on the page that updates from one.
    ui_->compareContentsCheckBox->setVisible(!engine_->isToHardDrive());
}

void HVHardDriveSyncViewController::syncPackagesChanged() {
    filling_ = true;
    auto* popup = ui_->syncPackagePopUpButton;
    popup->clear();
    for (const auto& name : engine_->syncPackages()) popup->addItem(QString::fromStdString(name));
    // findText gives -1 when the engine's selection is not in the menu, and that becomes index 0,
    // the first entry.
    popup->setCurrentIndex(std::max(0, popup->findText(QString::fromStdString(engine_->selectedSyncPackage()))));
    filling_ = false;
}

void HVHardDriveSyncViewController::targetPathChanged(const std::string& path) {
    ui_->targetPathLabel->setText(QString::fromStdString(path));
}

void HVHardDriveSyncViewController::fromSyncPackageChanged(const std::string& path) {
    ui_->fromSyncPackageLabel->setText(QString::fromStdString(path));
}

void HVHardDriveSyncViewController::statusChanged(const std::string& text) {
    ui_->statusLabel->setText(QString::fromStdString(text));
}

void HVHardDriveSyncViewController::startOrStopTitleChanged(const std::string& title) {
    ui_->startOrStopButton->setText(QString::fromStdString(title));
}

void HVHardDriveSyncViewController::progressChanged(double value, double max) {
    // The maximum is at least 1, so a max of 0 gives the range 0..1 instead of an empty one; both
    // values are truncated to int.
    ui_->progressIndicator->setRange(0, static_cast<int>(std::max(max, 1.0)));
    ui_->progressIndicator->setValue(static_cast<int>(value));
}

void HVHardDriveSyncViewController::showAlert(const std::string& message, const std::string& informativeText) {
    // A single OK button, so the answer is ignored; the call blocks until the alert is dismissed.
    HVAlerts::runModal(
        this,
        {QString::fromStdString(message), QString::fromStdString(informativeText), {tr("OK")}, QMessageBox::Critical});
}

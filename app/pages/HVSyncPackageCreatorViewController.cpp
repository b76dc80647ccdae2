/*
 * Lists the local advanced-sync packages and opens the create and editor sheets for them.
 * updateSharingPackages asks HVSharingPackageManager to rescan, keeps a copy of its list in
 * existingPackages_ and rebuilds the table. It runs at start, on the two package notifications and
 * when the editor asks, moving to this widget's thread first. Creating goes from the create sheet
 * through advanceToCreateNewSharingPackage to the editor sheet. The QPointer fields become null
 * when a sheet is destroyed and keep at most one of each sheet open.
 */
#include "pages/HVSyncPackageCreatorViewController.h"

#include "HVAlerts.h"
#include "HVImages.h"
#include "core/HVConstants.h"
#include "core/HVLog.h"
#include "packages/HVPackageConstants.h"
#include "packages/HVSharingPackageCreator.h"
#include "packages/HVSharingPackageFile.h"
#include "packages/HVSharingPackageManager.h"
#include "pages/HVEditSharingPackageWindowController.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QMetaObject>
#include <QPushButton>
#include <QTableWidget>
#include <QThread>
#include <QVBoxLayout>

namespace {
using File = hv::HVSharingPackageFile;

// Strips a ".tiff" ending so the status image name matches the name HVImages takes: "x.tiff" gives
// "x", and other names pass unchanged.
QString imageName(const std::string& statusImage) {
    QString name = QString::fromStdString(statusImage);
    if (name.endsWith(".tiff")) name.chop(5);
    return name;
}
}  // namespace

HVSyncPackageCreatorViewController::HVSyncPackageCreatorViewController(QWidget* parent) : QWidget(parent) {
    setObjectName("HVSyncPackageCreatorView");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(tr("Sharing Packages")));
    table_ = new QTableWidget(0, 2);
    // Tab moves on to the buttons; the arrows move inside the table.
    table_->setTabKeyNavigation(false);
    table_->setHorizontalHeaderLabels({tr("Package"), tr("Last Modified")});
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    // Dates are shown whole on one line.
    table_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    table_->setWordWrap(false);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    // The list is read-only; a double-click opens the editor instead.
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    layout->addWidget(table_, 1);

    auto* buttons = new QHBoxLayout;
    auto* create = new QPushButton(tr("Create"));
    auto* update = new QPushButton(tr("Update"));
    auto* remove = new QPushButton(tr("Delete"));
    create->setObjectName("createButton");
    update->setObjectName("updateButton");
    remove->setObjectName("deleteButton");
    buttons->addWidget(create);
    buttons->addWidget(update);
    buttons->addWidget(remove);
    buttons->addStretch();
    layout->addLayout(buttons);
    connect(create, &QPushButton::clicked, this, &HVSyncPackageCreatorViewController::createNewSharingPackage);
    connect(update, &QPushButton::clicked, this, &HVSyncPackageCreatorViewController::updateSelectedSharingPackage);
    connect(remove, &QPushButton::clicked, this, &HVSyncPackageCreatorViewController::deleteSelectedSharingPackage);
    // A double-click opens the selected package for update. The clicked cell's row and column are
    // not used, only the selection.
    connect(table_, &QTableWidget::cellDoubleClicked, this,
            &HVSyncPackageCreatorViewController::updateSelectedSharingPackage);

    // Filled once now, then again on each new-database or new-package notification.
    updateSharingPackages();
    for (const char* name : {hv::kNewDatabaseNotification, hv::kNewSharingPackageNotification}) {
        observers_.emplace_back(name, [this](const hv::Notification&) { updateSharingPackages(); });
    }
}

HVSyncPackageCreatorViewController::~HVSyncPackageCreatorViewController() {
    // Observers go first so that no notification reaches a half-destroyed page. Any sheets still
    // open are then deleted; a null QPointer deletes nothing.
    observers_.clear();
    delete editorSheet_.data();
    delete createSheet_.data();
}

void HVSyncPackageCreatorViewController::updateSharingPackages() {
    // The editor and the notifications call this from the build thread too.
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this] { updateSharingPackages(); }, Qt::QueuedConnection);
        return;
    }
    auto& manager = hv::HVSharingPackageManager::sharedManager();
    manager.refreshLocalSharingPackages();
    existingPackages_ = manager.listOfAdvancedSyncPackages();
    reloadTable();
}

void HVSyncPackageCreatorViewController::reloadTable() {
    // The row count is set first; each cell then gets a new item that replaces the old one.
    table_->setRowCount(static_cast<int>(existingPackages_.size()));
    for (int r = 0; r < static_cast<int>(existingPackages_.size()); ++r) {
        const hv::Plist& entry = existingPackages_[static_cast<std::size_t>(r)];
        auto* title = new QTableWidgetItem(
            QString::fromStdString(File::stringValue(entry, hv::kPackageListTitleKey).value_or("")));
        title->setIcon(
            HVImages::icon(imageName(File::stringValue(entry, hv::kPackageListStatusImageKey).value_or(""))));
        table_->setItem(r, 0, title);
        QString modified;
        // With no last-modified date the cell is left empty.
        if (const auto date = File::dateValue(entry, hv::kPackageListLastModifiedKey)) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch()).count();
            // The date is converted to milliseconds since the epoch, then shown in the locale's
            // short format.
            modified = QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms), QLocale::ShortFormat);
        }
        table_->setItem(r, 1, new QTableWidgetItem(modified));
    }
}

void HVSyncPackageCreatorViewController::createNewSharingPackage() {
    // Neither sheet opens while either one is already open.
    if (createSheet_ || editorSheet_) return;
    createSheet_ = new HVCreateNewSharingPackageWindowController(this, window());
    createSheet_->open();
}

void HVSyncPackageCreatorViewController::cancelCreateNewSharingPackage() {
    hv::HVLog("HVSyncPackageCreatorViewController: cancelCreateNewSharingPackage:");
    // The sheet is not deleted here; only the pointer is dropped.
    createSheet_ = nullptr;
}

void HVSyncPackageCreatorViewController::advanceToCreateNewSharingPackage(const hv::Plist& placeholder) {
    // The create sheet is forgotten before the editor opens, so from now on editorSheet_ alone
    // blocks createNewSharingPackage. The list is refreshed afterwards.
    createSheet_ = nullptr;
    openEditor(placeholder, false);
    updateSharingPackages();
}

void HVSyncPackageCreatorViewController::updateSelectedSharingPackage() {
    const auto selected = table_->selectionModel()->selectedRows();
    if (selected.isEmpty()) return;
    // With several rows selected, the last one in the selection is opened.
    const int row = selected.last().row();
    // Guards against a selection left over from a list that has since shrunk.
    if (row < 0 || row >= static_cast<int>(existingPackages_.size())) return;
    openEditor(existingPackages_[static_cast<std::size_t>(row)], true);
}

void HVSyncPackageCreatorViewController::openEditor(const hv::Plist& entry, bool update) {
    // Only one editor at a time; a second request is dropped.
    if (editorSheet_) return;
    editorSheet_ = new HVEditSharingPackageWindowController(entry, update, this, window());
    editorSheet_->open();
}

void HVSyncPackageCreatorViewController::deleteSelectedSharingPackage() {
    // Uses the current row, not the selection, unlike the update action.
    const int row = table_->currentRow();
    if (row < 0 || row >= static_cast<int>(existingPackages_.size())) return;
    const hv::Plist& entry = existingPackages_[static_cast<std::size_t>(row)];
    const std::string path = File::stringValue(entry, hv::kPackageListPathKey).value_or("");
    const QString title = QString::fromStdString(File::stringValue(entry, hv::kPackageListTitleKey).value_or(""));
    const HVAlertRequest question{tr("Delete the sharing package “%1”?").arg(title),
                                  tr("The package file is removed. Its media files and its iOS database stay "
                                     "where they are. This cannot be undone."),
                                  {tr("Delete"), tr("Cancel")},
                                  QMessageBox::Warning};
    // Button index 0 is "Delete"; any other result cancels.
    if (HVAlerts::runModal(window(), question) != 0) return;
    // Posts the notification that refreshes this list.
    hv::HVSharingPackageCreator::deleteSharingPackage(path);
    // Refreshed here as well, so the list is current even before the notification is handled.
    updateSharingPackages();
}

void HVSyncPackageCreatorViewController::cancelUpdatePackage() {
    hv::HVLog("HVSyncPackageCreatorViewController: cancelUpdatePackage:");
    // Refreshes only when called on this widget's thread; a call from any other thread just logs.
    if (QThread::currentThread() == thread()) updateSharingPackages();
}

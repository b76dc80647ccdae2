/*
 * Builds a window-modal dialog that lists the media folders returned by HVSharingPackageCreator,
 * sorted the way the navigation list orders modules, so the user can pick one. The constructor
 * fetches the current packages and fills the table before the dialog is shown. Next, or a double
 * click on a row, writes a placeholder package named after the chosen folder, closes the dialog
 * and passes the placeholder to the delegate. Cancel tells the delegate first and then closes. A
 * failure to write the placeholder is shown as a warning sheet and leaves the dialog open.
 */
#include "pages/HVCreateNewSharingPackageWindowController.h"

#include "HVAlerts.h"
#include "HVImages.h"
#include "core/HVLog.h"
#include "database/HVMediaCategories.h"
#include "packages/HVSharingPackageCreator.h"
#include "packages/HVSharingPackageFile.h"
#include "store/HVMediaModule.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

HVCreateNewSharingPackageWindowController::HVCreateNewSharingPackageWindowController(
    HVCreateNewSharingPackageWindowControllerDelegate* delegate, QWidget* parent)
    : QDialog(parent), delegate_(delegate) {
    setObjectName("HVCreateNewSharingPackage");
    setWindowTitle(tr("New Sharing Package"));
    setWindowModality(Qt::WindowModal);
    // close() then schedules deletion of the dialog with deleteLater, so members such as delegate_
    // are still usable for the rest of the slot that called it.
    setAttribute(Qt::WA_DeleteOnClose);
    resize(460, 380);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(tr("Choose the media folder to make a sharing package of:")));
    table_ = new QTableWidget(0, 2);
    // Tab moves on to the buttons; the arrows move inside the table.
    table_->setTabKeyNavigation(false);
    table_->setHorizontalHeaderLabels({tr("Folder"), tr("Contents")});
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    layout->addWidget(table_, 1);

    helpMeView_ = new QLabel(tr("Put each set of media in its own folder inside the media folder."));
    helpMeView_->hide();
    reasonLabel_ = new QLabel;
    reasonLabel_->setObjectName("reasonLabel");
    reasonLabel_->setWordWrap(true);
    layout->addWidget(reasonLabel_);
    // Any change of selection wipes the hint that nextAction wrote, so the hint lasts only until
    // the user picks a row.
    connect(table_, &QTableWidget::itemSelectionChanged, reasonLabel_, &QLabel::clear);

    auto* buttons = new QHBoxLayout;
    auto* help = new QPushButton(tr("?"));
    auto* cancel = new QPushButton(tr("Cancel"));
    auto* next = new QPushButton(tr("Next"));
    next->setDefault(true);
    buttons->addWidget(help);
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(next);
    layout->addLayout(buttons);
    connect(help, &QPushButton::clicked, this, &HVCreateNewSharingPackageWindowController::helpMeGetSomeMedia);
    connect(cancel, &QPushButton::clicked, this, &HVCreateNewSharingPackageWindowController::cancelAction);
    connect(next, &QPushButton::clicked, this, &HVCreateNewSharingPackageWindowController::nextAction);
    // A double click goes through the same path as Next; with whole-row selection the clicked row
    // is already selected by then.
    connect(table_, &QTableWidget::cellDoubleClicked, this, &HVCreateNewSharingPackageWindowController::nextAction);

    getCurrentSharingPackages();
    buildCurrentMediaFolders();
}

void HVCreateNewSharingPackageWindowController::getCurrentSharingPackages() {
    currentSharingPackages_ = hv::HVSharingPackageCreator::getCurrentSharingPackages();
}

void HVCreateNewSharingPackageWindowController::buildCurrentMediaFolders() {
    hv::HVError error;
    auto rows = hv::HVSharingPackageCreator::buildCurrentMediaFolders(&error);
    // On failure the user is warned and the dialog still opens, with an empty list; Next then
    // shows the "no media folder" reason. The sheet's button result is ignored.
    if (!rows) {
        HVAlerts::beginSheet(this,
                             {tr("The media folder cannot be read."),
                              QString::fromStdString(error.description),
                              {tr("OK")},
                              QMessageBox::Warning},
                             [](int) {});
        rows.emplace();
    }
    // Listed as the navigation list orders modules: by the index of the name, then by name.
    const hv::HVFileNameOrder byName;
    const auto name = [](const hv::Plist& row) {
        return hv::HVSharingPackageFile::stringValue(row, "name").value_or("");
    };
    // Rows are ordered first by the index sortIndexForTitle gives the name, then by
    // HVFileNameOrder. For example, a name with index 1 comes before one with index 3 whatever the
    // two names are; stable_sort keeps rows where neither is ordered first in the order they
    // arrived.
    std::stable_sort(rows->begin(), rows->end(), [&](const hv::Plist& a, const hv::Plist& b) {
        const int ia = hv::HVMediaModule::sortIndexForTitle(name(a));
        const int ib = hv::HVMediaModule::sortIndexForTitle(name(b));
        return ia != ib ? ia < ib : byName(name(a), name(b));
    });
    // Table row r shows listOfRoots_[r], and the table is never re-sorted; nextAction relies on
    // this to map the selected row back to its plist.
    listOfRoots_ = std::move(*rows);
    table_->setRowCount(static_cast<int>(listOfRoots_.size()));
    for (int r = 0; r < static_cast<int>(listOfRoots_.size()); ++r) {
        const hv::Plist& row = listOfRoots_[static_cast<std::size_t>(r)];
        using F = hv::HVSharingPackageFile;
        auto* name = new QTableWidgetItem(QString::fromStdString(F::stringValue(row, "name").value_or("")));
        name->setIcon(HVImages::icon(QString::fromStdString(F::stringValue(row, "statusImage").value_or(""))));
        table_->setItem(r, 0, name);
        table_->setItem(r, 1,
                        new QTableWidgetItem(QString::fromStdString(F::stringValue(row, "details").value_or(""))));
    }
}

void HVCreateNewSharingPackageWindowController::nextAction() {
    const auto selected = table_->selectionModel()->selectedRows();
    if (selected.isEmpty()) {
        reasonLabel_->setText(listOfRoots_.empty()
                                  ? tr("There is no media folder to make a package of. Put the media in a folder "
                                       "inside the media folder first.")
                                  : tr("Choose the folder to make a package of, then press Next."));
        return;
    }
    // The table allows a single selection, so this is the one selected row.
    const int row = selected.last().row();
    // Rejects a row index the list does not have.
    if (row < 0 || row >= static_cast<int>(listOfRoots_.size())) return;
    // A row without a name passes an empty string to writePlaceholderPackage.
    const std::string name =
        hv::HVSharingPackageFile::stringValue(listOfRoots_[static_cast<std::size_t>(row)], "name").value_or("");
    hv::HVError error;
    const auto placeholder = hv::HVSharingPackageCreator::writePlaceholderPackage(name, &error);
    if (!placeholder) {
        HVAlerts::beginSheet(this,
                             {tr("The package cannot be created."),
                              QString::fromStdString(error.description),
                              {tr("OK")},
                              QMessageBox::Warning},
                             [](int) {});
        return;
    }
    // The dialog is closed before the delegate is told, the reverse of cancelAction's order.
    cleanUpAndClose();
    if (delegate_) delegate_->advanceToCreateNewSharingPackage(*placeholder);
}

void HVCreateNewSharingPackageWindowController::cancelAction() {
    // The delegate hears about the cancel while the dialog is still open.
    if (delegate_) delegate_->cancelCreateNewSharingPackage();
    cleanUpAndClose();
}

void HVCreateNewSharingPackageWindowController::helpMeGetSomeMedia() {
    HVAlerts::beginSheet(this,
                         {QStringLiteral("Getting media"),
                          QStringLiteral("You can get it from friends, or you can download it on your own."),
                          {QStringLiteral("OK")},
                          QMessageBox::Information},
                         [](int) {});
}

// Because of WA_DeleteOnClose, closing also frees the dialog.
void HVCreateNewSharingPackageWindowController::cleanUpAndClose() { close(); }

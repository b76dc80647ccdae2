/*
 * Drives the sharing page: it owns an HVSharingEngine built with this controller as its first
 * argument, and wires the page's buttons, checkbox and package table to the engine's actions. The
 * methods ending in Changed write the status texts, button title, indicator, package list,
 * announcement and self-test result they are given into the widgets. While sharingListChanged
 * fills the table, filling_ is set, so the itemChanged handler only reacts to check boxes the user
 * changes. Deleting a package asks first and then finds the package again by name, because the
 * list can change while the question is open.
 */
#include "pages/HVBonjourSharingViewController.h"

#include "HVAlerts.h"
#include "HVImages.h"
#include "core/HVConstants.h"
#include "core/UserDefaults.h"
#include "net/server/HVWebLibrary.h"
#include "packages/HVPackageConstants.h"
#include "pages/HVActivityMonitorWindowController.h"
#include "pages/HVEditSharingUsersWindowController.h"
#include "ui_HVBonjourSharingView.h"

#include <QCheckBox>
#include <QDateTime>
#include <QHeaderView>
#include <QLocale>
#include <QPushButton>

namespace {
QString qs(const std::string& text) { return QString::fromStdString(text); }
}  // namespace

hv::HVSharingEngine::Options HVBonjourSharingViewController::defaultOptions() {
    hv::HVSharingEngine::Options options;
    bool ok = false;
    // When the variable is unset or not an integer, ok is false. "8080" sets the port to 8080,
    // while "70000" or "-1" leave the engine's default port.
    const int port = qEnvironmentVariableIntValue("HALVENA_SHARING_PORT", &ok);
    if (ok && port >= 0 && port <= 65535) options.port = static_cast<std::uint16_t>(port);
    return options;
}

HVBonjourSharingViewController::HVBonjourSharingViewController(hv::HVDatabaseHost* host, QWidget* parent,
                                                               hv::HVSharingEngine::Options options)
    : QWidget(parent), ui_(new Ui::HVBonjourSharingView) {
    ui_->setupUi(this);
    // The host passed in always wins over any host already in options.
    options.databaseHost = host;
    engine_ = std::make_unique<hv::HVSharingEngine>(this, options);

    // The columns are: 0 the share checkbox, 1 the package name, 2 the modification date, 3 the
    // database status, as sharingListChanged fills them.
    auto* header = ui_->filesTableView->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(3, QHeaderView::ResizeToContents);
    ui_->filesTableView->verticalHeader()->hide();
    // Not started yet: the red dot says it in words too.
    ui_->statusLabel->setText(qs(engine_->statusText()));
    ui_->imageView->setPixmap(HVImages::pixmap(qs(engine_->statusImageName()), 16));
    // The checkbox is set before its toggled handler is connected, so this initial value is not
    // written back to the defaults.
    ui_->enableUsersCheckBox->setChecked(hv::UserDefaults::standard().boolForKey(hv::kEnableUsersWhenSharingKey));

    connect(ui_->startOrStopButton, &QPushButton::clicked, this, &HVBonjourSharingViewController::startStopSharing);
    connect(ui_->deleteButton, &QPushButton::clicked, this, &HVBonjourSharingViewController::deleteSelected);
    connect(ui_->editUsersButton, &QPushButton::clicked, this, &HVBonjourSharingViewController::editUsersAction);
    connect(ui_->activityButton, &QPushButton::clicked, this, &HVBonjourSharingViewController::openLogWindow);
    // The server reads the setting for every request, so the change holds from the next one.
    connect(ui_->enableUsersCheckBox, &QCheckBox::toggled, this,
            [](bool on) { hv::UserDefaults::standard().setBool(hv::kEnableUsersWhenSharingKey, on); });
    connect(ui_->filesTableView, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        // Changes made while the table is being filled, and changes to columns other than the
        // checkbox, are ignored.
        if (filling_ || item->column() != 0) return;
        // The table row is used as the index into the engine's sharing list, so the table must
        // stay in the list's order.
        if (!engine_->setShouldShare(static_cast<std::size_t>(item->row()), item->checkState() == Qt::Checked)) {
            HVAlerts::beginSheet(window(),
                                 {tr("The list of shared packages could not be saved."),
                                  tr("Check that the packages folder can be written: %1")
                                      .arg(qs(hv::HVSharingEngine::sharingIndexPath())),
                                  {tr("OK")},
                                  QMessageBox::Warning},
                                 [](int) {});
        }
    });
}

HVBonjourSharingViewController::~HVBonjourSharingViewController() {
    // The engine is released before the widgets in ui_ are freed.
    engine_.reset();
    delete ui_;
}

void HVBonjourSharingViewController::setIndicatorHandler(std::function<void(const QString&, const QString&)> handler) {
    indicator_ = std::move(handler);
}

void HVBonjourSharingViewController::loadSharingIndex() { engine_->loadSharingIndex(); }
void HVBonjourSharingViewController::startSharing() { engine_->startSharing(); }
void HVBonjourSharingViewController::stopSharing() { engine_->stopSharing(); }
void HVBonjourSharingViewController::startStopSharing() { engine_->startStopSharing(); }

void HVBonjourSharingViewController::deleteSelected() {
    // A second click (a double click) while the question is open must not ask again
    // or delete another package.
    if (deleteQuestionOpen_) return;
    // Selection on a QTableWidget item change is driven by user rows. The last selected row is the
    // one used.
    const auto selected = ui_->filesTableView->selectionModel()->selectedRows();
    if (selected.isEmpty()) return;
    const auto list = engine_->sharingList();
    const auto row = static_cast<std::size_t>(selected.last().row());
    // The row is checked against a fresh copy of the list, because the table can be longer than
    // the list just read.
    if (row >= list.size()) return;
    const hv::Plist* nameValue = list[row].get(hv::HVSharingEngine::kPackageNameKey);
    const std::string name = nameValue ? nameValue->stringValue() : std::string();
    const hv::Plist* image = list[row].get(hv::HVSharingEngine::kStatusImageKey);
    // The engine marks a package whose iOS database is on this machine, which the delete removes too.
    const bool withDatabase = image && image->stringValue() == hv::kStatusImageWithDatabase;
    const HVAlertRequest question{
        tr("Delete the sharing package “%1”?").arg(qs(name)),
        withDatabase ? tr("The package file is removed, and its iOS database “%1” goes too: it leaves the library "
                          "and its file is removed from the databases folder. This cannot be undone.")
                           .arg(qs(name + "." + hv::kiOSDatabaseExtension))
                     : tr("The package file is removed. Its media files stay where they are. This cannot be undone."),
        {tr("Delete"), tr("Cancel")},
        QMessageBox::Warning};
    // The flag stays set for as long as the modal question runs, so a click during it returns at
    // the guard above.
    deleteQuestionOpen_ = true;
    const int answer = HVAlerts::runModal(window(), question);
    deleteQuestionOpen_ = false;
    // Answer 0 is the first button, Delete; Cancel and closing the question stop here.
    if (answer != 0) return;
    // The list may have been reloaded while the question was open: delete the package
    // that was named, wherever it is now.
    const auto now = engine_->sharingList();
    for (std::size_t i = 0; i < now.size(); ++i) {
        const hv::Plist* value = now[i].get(hv::HVSharingEngine::kPackageNameKey);
        if (value && value->stringValue() == name) {
            // Only the first package with that name is deleted; when none is left, nothing is
            // deleted.
            engine_->deleteSelected(i);
            return;
        }
    }
}

void HVBonjourSharingViewController::editUsersAction() {
    // An edit window that is already open is raised instead of opening a second one;
    // cancelEditUsersAction clears the reference so the next click builds a new window.
    if (editSharingUsersWindowController) {
        editSharingUsersWindowController->raise();
        return;
    }
    editSharingUsersWindowController = new HVEditSharingUsersWindowController(window());
    editSharingUsersWindowController->delegate = this;
    editSharingUsersWindowController->open();
}

void HVBonjourSharingViewController::cancelEditUsersAction() { editSharingUsersWindowController.clear(); }

void HVBonjourSharingViewController::openLogWindow() {
    // Each click opens a new top-level window that deletes itself when it is closed; the member
    // refers to the most recent one.
    auto* monitor = new HVActivityMonitorWindowController;
    monitor->setAttribute(Qt::WA_DeleteOnClose);
    monitor->show();
    monitor->raise();
    monitor->activateWindow();
    activityMonitorWindowController = monitor;
}

void HVBonjourSharingViewController::sharingStatusChanged(const std::string& text, const std::string& imageName) {
    ui_->statusLabel->setText(qs(text));
    ui_->imageView->setPixmap(HVImages::pixmap(qs(imageName), 16));
    // Where a browser without Halvena finds the library, while the server runs.
    const std::uint16_t port = engine_->isSharing() ? engine_->listeningPort() : 0;
    if (port) {
        // The address is escaped because it is placed into rich text, both as the link target and
        // as the link's visible text.
        const QString url = qs(hv::HVWebLibrary::browserAddress(port)).toHtmlEscaped();
        ui_->browserLinkLabel->setText(
            tr("Any browser on the network shows the shared library at <a href=\"%1\">%1</a>").arg(url));
    }
    ui_->browserLinkLabel->setVisible(port != 0);
}

void HVBonjourSharingViewController::startOrStopTitleChanged(const std::string& title) {
    ui_->startOrStopButton->setText(qs(title));
}

void HVBonjourSharingViewController::sharingIndicatorChanged(const std::string& imageName, const std::string& text) {
    // Without a handler, indicator changes are dropped; the image name and text are handed on in
    // that order.
    if (indicator_) indicator_(qs(imageName), qs(text));
}

void HVBonjourSharingViewController::sharingListChanged() {
    // Set for the whole fill, so the itemChanged handler ignores the check states set here.
    filling_ = true;
    auto* table = ui_->filesTableView;
    const auto rows = engine_->sharingList();
    // setRowCount drops surplus rows, and every remaining cell is replaced with a new item below.
    table->setRowCount(static_cast<int>(rows.size()));
    for (int row = 0; row < table->rowCount(); ++row) {
        const hv::Plist& entry = rows[static_cast<std::size_t>(row)];
        auto* share = new QTableWidgetItem;
        share->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        const hv::Plist* should = entry.get(hv::HVSharingEngine::kShouldShareKey);
        share->setCheckState(should && should->boolValue() ? Qt::Checked : Qt::Unchecked);
        table->setItem(row, 0, share);
        const hv::Plist* name = entry.get(hv::HVSharingEngine::kPackageNameKey);
        auto* nameItem = new QTableWidgetItem(qs(name ? name->stringValue() : ""));
        nameItem->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        table->setItem(row, 1, nameItem);
        QString modified;
        if (const hv::Plist* date = entry.get(hv::HVSharingEngine::kLastModifiedKey); date && date->dateValue()) {
            // The date is converted to milliseconds since the epoch for QDateTime and shown in the
            // locale's short format; entries without a date get an empty cell.
            const auto millis =
                std::chrono::duration_cast<std::chrono::milliseconds>(date->dateValue()->time_since_epoch()).count();
            modified = QLocale().toString(QDateTime::fromMSecsSinceEpoch(millis), QLocale::ShortFormat);
        }
        auto* dateItem = new QTableWidgetItem(modified);
        dateItem->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        table->setItem(row, 2, dateItem);
        const hv::Plist* image = entry.get(hv::HVSharingEngine::kStatusImageKey);
        const QString imageName = qs(image ? image->stringValue() : "");
        auto* databaseItem = new QTableWidgetItem(HVImages::icon(imageName),
                                                  imageName.startsWith("RunningDot") ? tr("Included") : tr("None"));
        databaseItem->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        table->setItem(row, 3, databaseItem);
    }
    filling_ = false;
}

void HVBonjourSharingViewController::announcementChanged(const std::string& text, bool failed) {
    ui_->announcementLabel->setText(qs(text));
    // A failed announcement is shown in red; otherwise the style sheet is cleared, so the label
    // goes back to its normal colour.
    ui_->announcementLabel->setStyleSheet(failed ? QStringLiteral("color: #b00020;") : QString());
}

void HVBonjourSharingViewController::selfTestChanged(const std::string& html, const std::string& failure) {
    if (!failure.empty()) {
        // A failure message replaces the HTML result and is shown as plain text, so it is never
        // read as markup.
        ui_->selfTestWebView->setPlainText(qs(failure));
    } else {
        ui_->selfTestWebView->setHtml(qs(html));
    }
}

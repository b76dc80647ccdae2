/*
 * Runs the preferences window, which edits the data and media folders, the remote server list and
 * the start-sharing switch. A path typed into a field takes effect when editing finishes, through
 * HVPreferences. That call either refuses the path with a reason, shown in a sheet, or returns a
 * root change, which leads to a question about moving the data. The server table edits a Plist
 * copy in remoteServers that only Save writes back. Reopening the window and Escape both reload
 * the stored values.
 */
#include "HVPreferencesWindowController.h"

#include "HVAlerts.h"
#include "HalvenaAppDelegate.h"
#include "core/HVConstants.h"
#include "core/UserDefaults.h"
#include "ui_HVPreferences.h"

#include <fmt/format.h>

#include <QCheckBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QKeyEvent>
#include <QScreen>

#include <algorithm>

namespace {
// Column order of the server table: refreshServers and tableEdited both use a column number as an
// index here, so only columns 0 to 2 exist.
const char* const kServerKeys[] = {"serverName", "serverURL", "serverPort"};
}

HVPreferencesWindowController::HVPreferencesWindowController(QWidget* parent)
    : QWidget(parent, Qt::Window), ui_(new Ui::HVPreferences) {
    ui_->setupUi(this);
    ui_->remoteServersTable->horizontalHeader()->setStretchLastSection(true);
    // Edits in the window stay here until Save.
    remoteServers = hv::HVPreferences::loadRemoteServers();
    refreshPaths();
    refreshServers();
    connect(ui_->changeRootButton, &QPushButton::clicked, this, &HVPreferencesWindowController::changeRootDir);
    connect(ui_->resetPathsButton, &QPushButton::clicked, this, &HVPreferencesWindowController::resetPathsToDefault);
    connect(ui_->saveButton, &QPushButton::clicked, this, &HVPreferencesWindowController::save);
    connect(ui_->addServerButton, &QPushButton::clicked, this, &HVPreferencesWindowController::addServer);
    connect(ui_->removeServerButton, &QPushButton::clicked, this,
            &HVPreferencesWindowController::removeSelectedServers);
    // Filling the table also emits cellChanged, which filling_ keeps from being read as an edit.
    connect(ui_->remoteServersTable, &QTableWidget::cellChanged, this, &HVPreferencesWindowController::tableEdited);
    // The databases and packages folders are always those inside the data folder.
    for (QLineEdit* follower : {ui_->databaseDirField, ui_->packagesDirField}) {
        follower->setReadOnly(true);
        follower->setToolTip(tr("Always inside the data folder; it moves with it."));
    }
    // A switch, taken at once like the sharing page's switches; it counts at the next start.
    ui_->shouldStartSharingCheckBox->setChecked(hv::UserDefaults::standard().boolForKey(hv::kShouldStartSharingKey));
    connect(ui_->shouldStartSharingCheckBox, &QCheckBox::toggled, this,
            [](bool on) { hv::UserDefaults::standard().setBool(hv::kShouldStartSharingKey, on); });
    connect(ui_->rootDirField, &QLineEdit::editingFinished, this, &HVPreferencesWindowController::rootEdited);
    connect(ui_->mediaRootDirField, &QLineEdit::editingFinished, this, &HVPreferencesWindowController::mediaEdited);
}

void HVPreferencesWindowController::showCentredOn(QWidget* over) {
    if (!isVisible()) {
        // Opening again starts from what is stored; unsaved edits of last time are gone.
        remoteServers = hv::HVPreferences::loadRemoteServers();
        refreshPaths();
        refreshServers();
        ui_->shouldStartSharingCheckBox->setChecked(
            hv::UserDefaults::standard().boolForKey(hv::kShouldStartSharingKey));
    }
    if (over) {
        QRect frame(QPoint(0, 0), size());
        frame.moveCenter(over->frameGeometry().center());
        if (const QScreen* screen = over->screen()) {
            const QRect available = screen->availableGeometry();
            // The window is centred on the other one, then kept inside that screen's free area.
            // std::max keeps the upper bound above the lower, so a window larger than the screen
            // goes to its left or top edge. Example: free area 0..1919, width 800, centred at 1800
            // gives left 1400, clamped to 1119.
            frame.moveLeft(std::clamp(frame.left(), available.left(),
                                      std::max(available.left(), available.right() - frame.width())));
            frame.moveTop(std::clamp(frame.top(), available.top(),
                                     std::max(available.top(), available.bottom() - frame.height())));
        }
        move(frame.topLeft());
    }
    show();
    raise();
    activateWindow();
}

void HVPreferencesWindowController::cancel() {
    // What the fields show goes back to the stored values first, so losing focus on
    // the way out applies nothing.
    refreshPaths();
    remoteServers = hv::HVPreferences::loadRemoteServers();
    refreshServers();
    hide();
}

void HVPreferencesWindowController::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        cancel();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

HVPreferencesWindowController::~HVPreferencesWindowController() { delete ui_; }

void HVPreferencesWindowController::refreshPaths() {
    auto& d = hv::UserDefaults::standard();
    ui_->rootDirField->setText(QString::fromStdString(d.stringForKey(hv::kRootDirKey)));
    ui_->databaseDirField->setText(QString::fromStdString(d.stringForKey(hv::kDatabaseDirKey)));
    ui_->packagesDirField->setText(QString::fromStdString(d.stringForKey(hv::kPackagesDirKey)));
    ui_->mediaRootDirField->setText(QString::fromStdString(d.stringForKey(hv::kMediaRootDirKey)));
}

void HVPreferencesWindowController::refusePath(const QString& field, const std::string& reason) {
    // The rejected text is replaced by the stored paths before the warning appears, and the
    // warning needs no answer.
    refreshPaths();
    HVAlerts::beginSheet(
        this,
        {tr("The %1 cannot be used.").arg(field), QString::fromStdString(reason), {tr("OK")}, QMessageBox::Warning},
        [](int) {});
}

void HVPreferencesWindowController::rootEdited() {
    const std::string text = ui_->rootDirField->text().toStdString();
    // Unchanged (or already taken, as focus leaves after Return): nothing to do.
    if (text == hv::UserDefaults::standard().stringForKey(hv::kRootDirKey)) return;
    std::string error;
    // No change comes back when the text is refused, and error then holds the reason shown to the
    // user.
    const auto change = hv::HVPreferences::changeRootDirFromText(text, &error);
    if (!change) {
        refusePath(tr("data folder"), error);
        return;
    }
    // The fields now show the derived database and packages folders before the move question
    // appears.
    refreshPaths();
    askUserIfTheyWantToMove(*change);
}

void HVPreferencesWindowController::mediaEdited() {
    const std::string text = ui_->mediaRootDirField->text().toStdString();
    if (text == hv::UserDefaults::standard().stringForKey(hv::kMediaRootDirKey)) return;
    std::string error;
    if (!hv::HVPreferences::setMediaRootDirFromText(text, &error)) {
        refusePath(tr("media folder"), error);
        return;
    }
    refreshPaths();
}

void HVPreferencesWindowController::refreshServers() {
    filling_ = true;
    auto* table = ui_->remoteServersTable;
    table->setRowCount(static_cast<int>(remoteServers.size()));
    for (int row = 0; row < table->rowCount(); ++row) {
        // A server without one of the keys shows an empty cell.
        const hv::Plist& server = remoteServers.arrayItems()->at(static_cast<size_t>(row));
        for (int column = 0; column < 3; ++column) {
            const hv::Plist* value = server.get(kServerKeys[column]);
            table->setItem(row, column,
                           new QTableWidgetItem(QString::fromStdString(value ? value->stringValue() : "")));
        }
    }
    filling_ = false;
}

void HVPreferencesWindowController::tableEdited(int row, int column) {
    // Edits made while filling, with no server list, or on rows past its end change nothing.
    if (filling_ || !remoteServers.arrayItems() || row >= static_cast<int>(remoteServers.size())) return;
    const QTableWidgetItem* item = ui_->remoteServersTable->item(row, column);
    remoteServers.arrayItems()
        ->at(static_cast<size_t>(row))
        .set(kServerKeys[column], item ? item->text().trimmed().toStdString() : std::string());
}

void HVPreferencesWindowController::addServer() {
    hv::Plist server = hv::Plist::dict();
    server.set("serverName", "New Server");
    server.set("serverURL", "");
    server.set("serverPort", "9129");
    remoteServers.append(server);
    refreshServers();
    // The new server's name cell opens for editing straight away.
    ui_->remoteServersTable->editItem(ui_->remoteServersTable->item(ui_->remoteServersTable->rowCount() - 1, 0));
}

void HVPreferencesWindowController::removeSelectedServers() {
    auto* items = remoteServers.arrayItems();
    if (!items) return;
    QList<int> rows;
    for (const auto& range : ui_->remoteServersTable->selectedRanges()) {
        for (int r = range.topRow(); r <= range.bottomRow(); ++r) rows.append(r);
    }
    // Rows are erased from the highest down, so each erase leaves the indexes still to come
    // unchanged.
    std::sort(rows.begin(), rows.end(), std::greater<>());
    for (int r : rows) {
        if (r < static_cast<int>(items->size())) items->erase(items->begin() + r);
    }
    refreshServers();
}

void HVPreferencesWindowController::changeRootDir() {
    QString chosen;
    // folderChooser_, when set, supplies the folder instead of the dialog; an empty answer changes
    // nothing.
    if (folderChooser_) {
        chosen = folderChooser_();
    } else {
        QFileDialog dialog(this, QStringLiteral("Select a folder"));
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
        dialog.setWindowOpacity(0.95);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
        chosen = dialog.selectedFiles().first();
    }
    if (chosen.isEmpty()) return;
    // Unlike typed text, a chosen folder is not refused with a reason here, and the move question
    // always follows.
    const auto change = hv::HVPreferences::changeRootDir(chosen.toStdString());
    refreshPaths();
    askUserIfTheyWantToMove(change);
}

void HVPreferencesWindowController::askUserIfTheyWantToMove(const hv::HVPreferences::RootChange& change) {
    HVAlertRequest request{
        hv::HVPreferences::kMoveQuestion,
        QString::fromStdString(fmt::format(hv::HVPreferences::kMoveInformativeFormat, change.oldRoot, change.newRoot)),
        {"Yes", "No"}};
    HVAlerts::beginSheet(this, request, [this, change](int returnCode) { alertDidEnd(returnCode, change); });
}

void HVPreferencesWindowController::alertDidEnd(int returnCode, const hv::HVPreferences::RootChange& contextInfo) {
    // Button index 0 is "Yes", the first in the request.
    const bool move = returnCode == 0;
    hv::HVPreferences::alertDidEnd(contextInfo, move);
    if (move) {
        // After a move, the application reloads its source list so it reflects the moved data.
        if (auto* app = HalvenaAppDelegate::sharedAppDelegate()) app->reloadSourceListFromCoreData();
    }
}

void HVPreferencesWindowController::resetPathsToDefault() {
    hv::HVPreferences::resetPathsToDefault();
    refreshPaths();
}

// Only the server list is written here; paths and the sharing switch were stored as they were
// changed.
void HVPreferencesWindowController::save() { hv::HVPreferences::save(remoteServers); }

/*
 * Edits the sharing users as a three-column table (name, user ID, password) backed by an
 * HVSharingUsersEditor. Every change goes to the editor first, and the table is rebuilt from
 * editor_.users(); filling_ keeps that rebuild from being read back as user edits. Save asks the
 * editor to check and write the users, and the sheet closes only when that succeeds. Cancel and
 * the window's own reject both end in cleanUpAndClose, which tells the delegate about a cancel.
 */
#include "pages/HVEditSharingUsersWindowController.h"

#include "HVAlerts.h"
#include "net/server/HVUserCenter.h"
#include "ui_HVEditSharingUsers.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QStyledItemDelegate>

namespace {
// Maps a column index to a user key: 0 is the name, 1 the user ID, 2 the password. The item-change
// handler and reloadTable both index this, so its order must match the table's columns.
const char* const kColumnKeys[] = {hv::HVUserCenter::kNameKey, hv::HVUserCenter::kUserIDKey,
                                   hv::HVUserCenter::kPasswordKey};

// Passwords are shown as dots and typed into a password field.
class PasswordDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QString displayText(const QVariant& value, const QLocale&) const override {
        // One bullet per character, so the length shows but the text does not: "abc" is shown as
        // three dots.
        return QString(value.toString().size(), QChar(0x2022));
    }
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override {
        QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
        // Only a line-edit editor can be masked; any other editor is returned unchanged.
        if (auto* line = qobject_cast<QLineEdit*>(editor)) line->setEchoMode(QLineEdit::Password);
        return editor;
    }
};
}  // namespace

HVEditSharingUsersWindowController::HVEditSharingUsersWindowController(QWidget* parent)
    : QDialog(parent), ui_(new Ui::HVEditSharingUsers) {
    ui_->setupUi(this);
    setWindowModality(Qt::WindowModal);
    // Closing deletes the dialog, so nothing may keep a raw pointer to it after cleanUpAndClose.
    setAttribute(Qt::WA_DeleteOnClose);
    auto* header = ui_->usersTableView->horizontalHeader();
    for (int column = 0; column < 3; ++column) header->setSectionResizeMode(column, QHeaderView::Stretch);
    ui_->usersTableView->verticalHeader()->hide();
    ui_->usersTableView->setItemDelegateForColumn(2, new PasswordDelegate(ui_->usersTableView));
    connect(ui_->addButton, &QPushButton::clicked, this, &HVEditSharingUsersWindowController::addNewUser);
    connect(ui_->removeButton, &QPushButton::clicked, this, &HVEditSharingUsersWindowController::removeUser);
    connect(ui_->saveButton, &QPushButton::clicked, this, &HVEditSharingUsersWindowController::save);
    connect(ui_->cancelButton, &QPushButton::clicked, this, &HVEditSharingUsersWindowController::cancelAction);
    connect(ui_->usersTableView, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        // Skips the writes that reloadTable makes itself, and any column that has no key.
        if (filling_ || item->column() < 0 || item->column() > 2) return;
        editor_.setValue(static_cast<std::size_t>(item->row()), kColumnKeys[item->column()],
                         item->text().toStdString());
    });
    reloadTable();
}

HVEditSharingUsersWindowController::~HVEditSharingUsersWindowController() { delete ui_; }

void HVEditSharingUsersWindowController::reloadTable() {
    // Set while the table is refilled, so the itemChanged handler ignores the new items.
    filling_ = true;
    auto* table = ui_->usersTableView;
    const auto& users = editor_.users();
    table->setRowCount(static_cast<int>(users.size()));
    for (int row = 0; row < table->rowCount(); ++row) {
        for (int column = 0; column < 3; ++column) {
            const hv::Plist* value = users[static_cast<std::size_t>(row)].get(kColumnKeys[column]);
            table->setItem(row, column,
                           new QTableWidgetItem(QString::fromStdString(value ? value->stringValue() : "")));
        }
    }
    filling_ = false;
}

void HVEditSharingUsersWindowController::addNewUser() {
    editor_.addNewUser();
    reloadTable();
    ui_->usersTableView->selectRow(0);
    // Selects row 0 and opens its first cell, the name, for typing.
    ui_->usersTableView->editItem(ui_->usersTableView->item(0, 0));
}

void HVEditSharingUsersWindowController::removeUser() {
    const auto selected = ui_->usersTableView->selectionModel()->selectedRows();
    if (selected.isEmpty()) return;
    // Only the first selected row is removed, even when several rows are selected.
    editor_.removeUser(static_cast<std::size_t>(selected.first().row()));
    reloadTable();
}

void HVEditSharingUsersWindowController::save() {
    // A cell still being typed in counts.
    if (QWidget* focus = ui_->usersTableView->focusWidget()) focus->clearFocus();
    const auto result = editor_.save();
    // Rows the editor rejected are selected, so the user sees which ones failed.
    for (std::size_t row : result.failedRows) ui_->usersTableView->selectRow(static_cast<int>(row));
    if (!result.saved) {
        // On failure the dialog stays open and shows the editor's message; the alert's callback
        // does nothing.
        HVAlerts::beginSheet(
            this, {QString::fromStdString(result.message), QString(), {tr("OK")}, QMessageBox::Warning}, [](int) {});
        return;
    }
    cleanUpAndClose(true);
}

void HVEditSharingUsersWindowController::cancelAction() {
    editor_.cancel();
    cleanUpAndClose(false);
}

void HVEditSharingUsersWindowController::cleanUpAndClose(bool saved) {
    // Only a cancel is reported to the delegate; a successful save is not.
    if (!saved && delegate) delegate->cancelEditUsersAction();
    // Hidden before close(): QDialog's close handling calls reject() on a visible dialog, and
    // reject() here leads back to cancelAction. Hiding first keeps it from running twice.
    hide();
    setResult(saved ? Accepted : Rejected);
    close();
}

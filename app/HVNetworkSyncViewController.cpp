/*
 * Connects the network update page's widgets to an HVNetworkSyncEngine it owns, and mirrors the
 * engine's state back into them as its listener. Buttons and menus call straight into the engine.
 * The engine answers through the overridden listener methods: status texts, menus, the file list,
 * progress, Start/Stop, credentials and the add-server alert. The file table keeps rows_ in step
 * with the engine's sorted rows, removing only vanished rows when it can and rebuilding otherwise.
 * filling_ stops the table's own change signals from flowing back into the engine. Test hooks can
 * answer the add-server alert, the password prompt and the keyring check instead of the user.
 */
#include "HVNetworkSyncViewController.h"

#include "HVAlerts.h"
#include "HVDesktopNotifier.h"
#include "HVImages.h"
#include "HVSecurityWindowController.h"
#include "ui_HVNetworkSyncView.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QStandardItemModel>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace {
QString qs(const std::string& text) { return QString::fromStdString(text); }
// The bar runs from 0 to 1000, so a fraction keeps three digits: 0.6125 becomes 612, which "%p%"
// shows as 61%.
constexpr int kProgressScale = 1000;
// Lists of up to 500 rows are refilled the moment they change; longer ones wait for a batched
// refill.
constexpr std::size_t kImmediateRows = 500;
constexpr int kRefillMs = 100;
}  // namespace

HVNetworkSyncViewController::HVNetworkSyncViewController(QWidget* parent)
    : QWidget(parent), ui_(new Ui::HVNetworkSyncView), engine_(std::make_unique<hv::HVNetworkSyncEngine>(*this)) {
    ui_->setupUi(this);
    // The new-server fields are shown only inside the add-server alert, which borrows them.
    ui_->addNewRemoteServerView->hide();
    // The share of the run's bytes that arrived, in figures too.
    ui_->progressIndicator->setFormat(QStringLiteral("%p%"));
    ui_->progressIndicator->setTextVisible(true);
    // Columns are fitted to their contents when the list is made, not on every change: a
    // column sized to its contents measures its rows each time a cell changes, and a list
    // of thousands of files changes with every file fetched.
    auto* table = ui_->mainTableView;
    auto* header = table->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::Interactive);
    header->setSectionResizeMode(1, QHeaderView::Fixed);
    // The icon column is as wide as a small icon plus a 12 px margin.
    header->resizeSection(1, table->style()->pixelMetric(QStyle::PM_SmallIconSize, nullptr, table) + 12);
    header->setSectionResizeMode(2, QHeaderView::Stretch);
    header->setSectionResizeMode(3, QHeaderView::Interactive);
    connect(ui_->refreshServersButton, &QPushButton::clicked, this,
            &HVNetworkSyncViewController::refreshAvailableServers);
    connect(ui_->serverPopUpButton, qOverload<int>(&QComboBox::activated), this,
            &HVNetworkSyncViewController::serverPopUpButtonAction);
    connect(ui_->refreshPackagesButton, &QPushButton::clicked, this, &HVNetworkSyncViewController::refreshSyncPackages);
    connect(ui_->syncPackagePopUpButton, qOverload<int>(&QComboBox::activated), this,
            &HVNetworkSyncViewController::syncPackagePopUpButtonAction);
    connect(ui_->refreshDownloadsButton, &QPushButton::clicked, this, &HVNetworkSyncViewController::refreshDownloads);
    connect(ui_->startOrStopButton, &QPushButton::clicked, this, &HVNetworkSyncViewController::startOrStop);
    connect(ui_->checkAllButton, &QPushButton::clicked, this, &HVNetworkSyncViewController::checkAll);
    connect(ui_->uncheckAllButton, &QPushButton::clicked, this, &HVNetworkSyncViewController::uncheckAll);
    connect(ui_->throttleCheckBox, &QCheckBox::toggled, this, &HVNetworkSyncViewController::throttleBandwidth);
    connect(ui_->compareContentsCheckBox, &QCheckBox::toggled, this, &HVNetworkSyncViewController::compareContents);
    connect(ui_->mainTableView, &QTableWidget::cellDoubleClicked, this,
            [this](int row, int) { mainTableViewDoubleAction(row); });
    connect(ui_->mainTableView, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        // showRow sets check states itself; without filling_ each refill would write every row's
        // state back to the engine. Only the check box column counts, and rows outside rows_ are
        // ignored.
        if (filling_ || item->column() != 0 || item->row() >= static_cast<int>(rows_.size())) return;
        engine_->setShouldDownload(rows_[static_cast<std::size_t>(item->row())], item->checkState() == Qt::Checked);
    });
    engine_->awakeFromNib();
}

HVNetworkSyncViewController::~HVNetworkSyncViewController() {
    // The engine is destroyed while ui_ still exists, so any listener call made during its
    // teardown finds live widgets.
    engine_.reset();
    delete ui_;
}

void HVNetworkSyncViewController::refreshAvailableServers() { engine_->populateAvailableServers(); }
void HVNetworkSyncViewController::serverPopUpButtonAction(int index) { engine_->serverPopUpButtonAction(index); }
void HVNetworkSyncViewController::refreshSyncPackages() { engine_->refreshSyncPackages(); }

void HVNetworkSyncViewController::syncPackagePopUpButtonAction(int index) {
    // The package is chosen by the title shown in the menu, then the engine acts on that choice.
    if (index < 0) return;
    engine_->selectPackage(ui_->syncPackagePopUpButton->itemText(index).toStdString());
    engine_->syncPackagePopUpButtonAction();
}

void HVNetworkSyncViewController::refreshDownloads() { engine_->refreshDownloads(); }
void HVNetworkSyncViewController::startOrStop() { engine_->startOrStop(); }
void HVNetworkSyncViewController::checkAll() { engine_->checkAll(true); }
void HVNetworkSyncViewController::uncheckAll() { engine_->checkAll(false); }
// Throttling is called on the engine class, not on this page's engine.
void HVNetworkSyncViewController::throttleBandwidth(bool on) { hv::HVNetworkSyncEngine::throttleBandwidth(on); }

// Takes effect with the next list: the package is listed again when one is chosen.
void HVNetworkSyncViewController::compareContents(bool on) {
    engine_->setComparesContents(on);
    engine_->refreshDownloads();
}

void HVNetworkSyncViewController::mainTableViewDoubleAction(int row) {
    if (row < 0 || row >= static_cast<int>(rows_.size())) return;
    const auto& wrapper = rows_[static_cast<std::size_t>(row)];
    // Only rows that failed open an alert; the error's description becomes the informative text
    // when there is one.
    if (wrapper->failMessage().empty()) return;
    const QString informative = wrapper->error() ? qs(wrapper->error()->description) : QString();
    HVAlerts::runModal(window(), {qs(wrapper->failMessage()), informative, {tr("OK")}, QMessageBox::Critical});
}

void HVNetworkSyncViewController::showAddServerAlert() {
    int code = 0;
    if (alertAnswer_) {
        code = alertAnswer_();
    } else {
        QDialog alert(window());
        alert.setWindowModality(Qt::WindowModal);
        auto* layout = new QVBoxLayout(&alert);
        auto* message = new QLabel(tr("Adding a new remote server"), &alert);
        QFont bold = message->font();
        bold.setBold(true);
        message->setFont(bold);
        layout->addWidget(message);
        layout->addWidget(new QLabel(tr("Your professor can provide you with these details."), &alert));
        // Adding the fields to the dialog's layout moves them into the dialog, which is destroyed
        // at the end of this block along with every child it still holds.
        layout->addWidget(ui_->addNewRemoteServerView);
        ui_->addNewRemoteServerView->show();
        auto* buttons = new QDialogButtonBox(&alert);
        buttons->addButton(tr("OK"), QDialogButtonBox::AcceptRole);
        buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
        layout->addWidget(buttons);
        connect(buttons, &QDialogButtonBox::accepted, &alert, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, &alert, &QDialog::reject);
        // OK maps to 1000 and any other ending to 1001, the same codes the test hook returns, so
        // alertDidEnd treats only OK as a yes.
        code = alert.exec() == QDialog::Accepted ? kAlertFirstButtonReturn : kAlertFirstButtonReturn + 1;
        // The fields live in the page; take them back before the alert goes.
        ui_->addNewRemoteServerView->hide();
        ui_->addNewRemoteServerView->setParent(this);
    }
    alertDidEnd(code);
}

void HVNetworkSyncViewController::alertDidEnd(int returnCode) {
    if (returnCode != kAlertFirstButtonReturn) return;
    const std::string url = ui_->newServerURLField->text().toStdString();
    // Without a URL nothing is added and the typed fields stay as they are; an empty name or port
    // is passed on unchanged.
    if (url.empty()) return;
    const std::string name = ui_->newServerNameField->text().toStdString();
    const std::string port = ui_->newServerPortField->text().toStdString();
    ui_->newServerNameField->clear();
    ui_->newServerURLField->clear();
    // Every Halvena server listens on 9129: offered again for the next one.
    ui_->newServerPortField->setText(QStringLiteral("9129"));
    engine_->addNewRemoteServer(name, url, port);
}

void HVNetworkSyncViewController::credentialsNeeded() {
    // The login window is made on first need and reused for every later prompt.
    if (!hvSecurityWindowController_) hvSecurityWindowController_ = new HVSecurityWindowController(*engine_, window());
    hvSecurityWindowController_->prepare(
        qs(engine_->selectedServerTitle()), engine_->credentialsWereRefused(),
        keyringAvailable_ ? keyringAvailable_() : HVSecurityWindowController::keyringAvailable());
    // A test hook answers the prepared prompt in place of the modal login request.
    if (promptAnswer_) return promptAnswer_(*hvSecurityWindowController_);
    hvSecurityWindowController_->requestALogin();
}

void HVNetworkSyncViewController::statusChanged(const std::string& text) { ui_->statusLabel->setText(qs(text)); }

void HVNetworkSyncViewController::downloadStatusChanged(const std::string& text) {
    ui_->downloadStatusLabel->setText(qs(text));
}

void HVNetworkSyncViewController::bandwidthTextChanged(const std::string& text) {
    ui_->bandwidthUsed->setText(qs(text));
}

void HVNetworkSyncViewController::serverMenuChanged() {
    auto* popup = ui_->serverPopUpButton;
    popup->clear();
    const auto& menu = engine_->serverMenu();
    for (std::size_t i = 0; i < menu.size(); ++i) {
        const auto& item = menu[i];
        if (item.kind == hv::HVServerMenuItem::Kind::Separator) {
            // Items are added in menu order, so the combo box's count is i here and the separator
            // takes index i. That keeps combo indexes equal to menu indexes, which both
            // model->item(i) and selectedServerIndex rely on.
            popup->insertSeparator(static_cast<int>(i));
            continue;
        }
        // Each indentation level is three spaces: level 2 gives six.
        popup->addItem(QString(qsizetype{item.indentation} * 3, QLatin1Char(' ')) + qs(item.title));
        if (!item.enabled) {
            if (auto* model = qobject_cast<QStandardItemModel*>(popup->model())) {
                model->item(static_cast<int>(i))->setEnabled(false);
            }
        }
    }
    // A negative index, meaning nothing is selected, shows the first item.
    popup->setCurrentIndex(std::max(0, engine_->selectedServerIndex()));
}

void HVNetworkSyncViewController::packageMenuChanged() {
    auto* popup = ui_->syncPackagePopUpButton;
    popup->clear();
    for (const auto& title : engine_->packageMenu()) popup->addItem(qs(title));
    // A title not in the menu gives -1 from findText, which leaves the menu with no selection.
    popup->setCurrentIndex(popup->findText(qs(engine_->selectedPackageTitle())));
}

void HVNetworkSyncViewController::fileListChanged() {
    // A long list is brought up to date at most every kRefillMs while files come and go,
    // not once per file; a short one at once.
    if (!refillPending_ && engine_->listOfFilesToDownload().size() <= kImmediateRows) return fillTable();
    if (refillPending_) return;
    refillPending_ = true;
    QTimer::singleShot(kRefillMs, this, [this] {
        refillPending_ = false;
        fillTable();
    });
}

void HVNetworkSyncViewController::fillTable() {
    filling_ = true;
    auto next = engine_->sortedRows();
    auto* table = ui_->mainTableView;
    bool remade = false;
    // When the new list is not the old one minus some rows, the table is emptied first. Every cell
    // is then null, so showRow makes new items and icon handlers for each row.
    if (!dropRowsNotIn(next)) {
        rows_ = std::move(next);
        table->setRowCount(0);
        table->setRowCount(static_cast<int>(rows_.size()));
        remade = true;
    }
    bool sizesChanged = false;
    for (std::size_t i = 0; i < rows_.size(); ++i) sizesChanged |= showRow(static_cast<int>(i));
    // The title column is fitted only to a new list; the size column also when a shown size
    // changed.
    if (remade) table->resizeColumnToContents(0);
    if (remade || sizesChanged) table->resizeColumnToContents(3);
    filling_ = false;
}

bool HVNetworkSyncViewController::dropRowsNotIn(const std::vector<std::shared_ptr<hv::HVFileWrapper>>& next) {
    // While files are fetched the list only loses rows, in its order: those rows go and
    // the others stay as they are. Anything else (another package, a new listing) is a
    // new list.
    std::vector<int> gone;
    std::size_t j = 0;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        // This walks the old rows and the new list in one pass. Example: old [A,B,C,D] and new
        // [A,C,D] leave j at 3 and gone at {1}. New [A,E] stops j at 1 and the list is rebuilt.
        if (j < next.size() && rows_[i] == next[j]) {
            ++j;
        } else {
            gone.push_back(static_cast<int>(i));
        }
    }
    // An empty table is always rebuilt, even for an empty new list.
    if (j != next.size() || rows_.empty()) return false;
    if (gone.empty()) return true;
    // Removing from the bottom up keeps the lower indexes in gone valid.
    for (auto it = gone.rbegin(); it != gone.rend(); ++it) ui_->mainTableView->removeRow(*it);
    rows_ = next;
    // The rows below a removed one moved up: their redraw handlers follow them.
    for (std::size_t i = static_cast<std::size_t>(gone.front()); i < rows_.size(); ++i) watchIcon(static_cast<int>(i));
    return true;
}

bool HVNetworkSyncViewController::showRow(int r) {
    auto* table = ui_->mainTableView;
    const auto& row = rows_[static_cast<std::size_t>(r)];
    auto* check = table->item(r, 0);
    // A row without a check item was just made by a rebuild.
    const bool fresh = check == nullptr;
    if (fresh) {
        check = new QTableWidgetItem;
        table->setItem(r, 0, check);
        table->setItem(r, 1, new QTableWidgetItem);
        table->setItem(r, 2, new QTableWidgetItem);
        table->setItem(r, 3, new QTableWidgetItem);
        // The icon cell can be selected but neither edited nor checked.
        table->item(r, 1)->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        watchIcon(r);
    }
    // Only what differs is set: each change makes the view redraw the cell.
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    // Refused rows show their state but offer no check box to toggle.
    if (!engine_->isRefused(*row)) flags |= Qt::ItemIsUserCheckable;
    if (check->flags() != flags) check->setFlags(flags);
    check->setCheckState(row->shouldDownload() ? Qt::Checked : Qt::Unchecked);
    showIcon(table->item(r, 1), row->icon());
    auto* title = table->item(r, 2);
    title->setText(qs(row->title()));
    title->setToolTip(qs(row->failMessage()));
    // A row with a partial file says how far it got: "1.2 GB (paused at 61 %)".
    const std::string state = engine_->rowStateText(*row);
    const QString size = qs(state.empty() ? row->niceFileSize() : row->niceFileSize() + " (" + state + ")");
    auto* sizeItem = table->item(r, 3);
    // Returns true only when an existing row's size text changed; a new row's width is handled by
    // the rebuild's own column fit.
    if (sizeItem->text() == size) return false;
    sizeItem->setText(size);
    return !fresh;
}

void HVNetworkSyncViewController::showIcon(QTableWidgetItem* item, const std::string& icon) {
    const QString name = qs(icon);
    // The icon's name is kept in UserRole. The validity test makes a new item with no icon name
    // still get set once, since an unset value also reads as an empty string.
    if (item->data(Qt::UserRole).toString() == name && item->data(Qt::UserRole).isValid()) return;
    item->setIcon(name.isEmpty() ? QIcon() : HVImages::icon(name));
    item->setData(Qt::UserRole, name);
}

void HVNetworkSyncViewController::watchIcon(int r) {
    // Redraw the icon while its transfer animates.
    const auto& row = rows_[static_cast<std::size_t>(r)];
    // The handler holds only a weak reference, so it owns nothing of the row it belongs to.
    std::weak_ptr<hv::HVFileWrapper> weak = row;
    row->setIconChangedHandler([this, weak, r] {
        const auto live = weak.lock();
        // The handler does nothing once the row is gone, past the list's end, or replaced by
        // another file at that index.
        if (!live || r >= static_cast<int>(rows_.size()) || rows_[static_cast<std::size_t>(r)] != live) return;
        if (auto* item = ui_->mainTableView->item(r, 1)) showIcon(item, live->icon());
    });
}

void HVNetworkSyncViewController::downloadsFinished() {
    // Only a run long enough that the user turned to something else is worth a notification.
    if (runStarted_.isValid() && runStarted_.elapsed() >= notifyAfterMs_ && !window()->isActiveWindow()) {
        HVDesktopNotifier::notify(tr("Update from network ended"), qs(engine_->downloadStatus()));
    }
    // Invalidated so that the next run starts its own timing.
    runStarted_.invalidate();
}

void HVNetworkSyncViewController::startOrStopChanged() {
    // The timer starts only on the first switch to Stop, so repeated updates during one run keep
    // its start time.
    if (engine_->startOrStopTitle() == hv::HVNetworkSyncEngine::kStop && !runStarted_.isValid()) runStarted_.start();
    ui_->startOrStopButton->setText(qs(engine_->startOrStopTitle()));
    ui_->startOrStopButton->setEnabled(engine_->startOrStopEnabled());
}

void HVNetworkSyncViewController::progressChanged(double value, double max, bool indeterminate) {
    auto* bar = ui_->progressIndicator;
    if (indeterminate) {
        // A 0..0 range makes the bar a busy indicator with no value.
        bar->setRange(0, 0);
        return;
    }
    bar->setRange(0, kProgressScale);
    // A value above max is held at a full bar, and a zero or negative max shows an empty one.
    // Example: 612 of 1000 gives 612.
    bar->setValue(max > 0 ? static_cast<int>(std::min(1.0, value / max) * kProgressScale) : 0);
}

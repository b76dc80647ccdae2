/*
 * Builds a window-modal dialog for creating or updating a sharing package, acting as a view over
 * an hv::HVSharingPackageEditor that holds the package state and runs the build. User actions are
 * forwarded to the editor: title, iOS copy segment, row check boxes, adding files or a folder,
 * start or stop, and cancel. The editor reports back through listener calls, and each of these
 * posts its widget update to this object's thread with a queued invocation, so the calls can come
 * from another thread. Controls are locked while a build runs until buildStopped unlocks them. The
 * dialog closes only when the editor calls closeRequested.
 */
#include "pages/HVEditSharingPackageWindowController.h"

#include "HalvenaAppDelegate.h"
#include "core/HVAppSettings.h"
#include "core/HVLog.h"
#include "database/HVPackageDatabaseGeneratorStep.h"
#include "packages/HVPackageConstants.h"
#include "packages/HVSharingPackageFile.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

namespace {
using File = hv::HVSharingPackageFile;
// Column indices of the three-column table. Only check-state changes in kSyncColumn are sent to
// the editor.
enum Column { kSyncColumn, kTitleColumn, kPathColumn };
}  // namespace

HVEditSharingPackageWindowController::HVEditSharingPackageWindowController(const hv::Plist& entry, bool update,
                                                                           hv::HVSharingPackageEditorDelegate* delegate,
                                                                           QWidget* parent)
    : QDialog(parent), editor_(std::make_unique<hv::HVSharingPackageEditor>(entry, update)) {
    setObjectName("HVEditSharingPackage");
    setWindowTitle(update ? tr("Update Sharing Package") : tr("Create Sharing Package"));
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    resize(760, 520);
    // The delegate and the database step are given to the editor in the constructor, before the
    // user can start a build.
    editor_->setDelegate(delegate);
    editor_->setDatabaseStep(
        std::make_shared<hv::HVPackageDatabaseGeneratorStep>(HalvenaAppDelegate::sharedAppDelegate()));

    auto* layout = new QVBoxLayout(this);
    auto* titleRow = new QHBoxLayout;
    titleRow->addWidget(new QLabel(tr("Package title:")));
    titleField_ = new QLineEdit;
    titleRow->addWidget(titleField_, 1);
    layout->addLayout(titleRow);

    auto* segmentRow = new QHBoxLayout;
    segmentRow->addWidget(new QLabel(tr("Copy to iOS:")));
    segments_ = new QButtonGroup(this);
    segments_->setExclusive(true);
    const auto& labels = hv::HVSharingPackageEditor::smartCopyLabels();
    // Each label becomes a checkable button whose group id is its index in smartCopyLabels.
    // iOSSmartCopyControlClicked and smartCopyChanged map between ids and labels through that same
    // index.
    for (int i = 0; i < static_cast<int>(labels.size()); ++i) {
        auto* segment = new QPushButton(QString::fromStdString(labels[i]));
        segment->setCheckable(true);
        segments_->addButton(segment, i);
        segmentRow->addWidget(segment);
        // editingControls_ collects the widgets that setEditingEnabled locks during a build.
        editingControls_ << segment;
    }
    // The group is exclusive, so checking segment 0 here is the starting choice; smartCopyChanged
    // moves the check when the editor reports a label.
    segments_->button(0)->setChecked(true);
    segmentRow->addStretch();
    layout->addLayout(segmentRow);

    table_ = new QTableWidget(0, 3);
    // Tab moves on to the buttons; the arrows move inside the table.
    table_->setTabKeyNavigation(false);
    table_->setHorizontalHeaderLabels({tr("iOS"), tr("Title"), tr("File")});
    table_->horizontalHeader()->setSectionResizeMode(kPathColumn, QHeaderView::Stretch);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    layout->addWidget(table_, 1);

    auto* rowButtons = new QHBoxLayout;
    // Each row button is wired to its slot, placed in the row, and added to the controls locked
    // during a build.
    const auto addButton = [&](const QString& text, void (HVEditSharingPackageWindowController::*slot)()) {
        auto* button = new QPushButton(text);
        connect(button, &QPushButton::clicked, this, slot);
        rowButtons->addWidget(button);
        editingControls_ << button;
        return button;
    };
    addButton(tr("Add Files…"), &HVEditSharingPackageWindowController::addFiles);
    addButton(tr("Add Folder…"), &HVEditSharingPackageWindowController::addFolder);
    addButton(tr("Check Selected"), &HVEditSharingPackageWindowController::checkSelected);
    addButton(tr("Uncheck Selected"), &HVEditSharingPackageWindowController::unCheckSelected);
    addButton(tr("Check All"), &HVEditSharingPackageWindowController::checkAll);
    addButton(tr("Uncheck All"), &HVEditSharingPackageWindowController::unCheckAll);
    addButton(tr("Show in File Manager"), &HVEditSharingPackageWindowController::showFileInFinder);
    rowButtons->addStretch();
    layout->addLayout(rowButtons);

    databaseBox_ = new QCheckBox(tr("Add an iOS database to the package"));
    layout->addWidget(databaseBox_);
    // The title and database box are locked as well. The start/stop button is never in this list,
    // so it stays usable as the way to stop a build.
    editingControls_ << databaseBox_ << titleField_;

    statusLabel_ = new QLabel;
    progress_ = new QProgressBar;
    // This is only the starting range; progressChanged replaces the maximum with the one the
    // editor reports.
    progress_->setRange(0, 100);
    progress_->setValue(0);
    layout->addWidget(statusLabel_);
    layout->addWidget(progress_);

    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    cancelButton_ = new QPushButton(tr("Cancel"));
    startOrStopButton_ = new QPushButton(QString::fromStdString(editor_->buttonTitle()));
    startOrStopButton_->setDefault(true);
    bottom->addWidget(cancelButton_);
    bottom->addWidget(startOrStopButton_);
    layout->addLayout(bottom);

    connect(segments_, &QButtonGroup::idClicked, this,
            &HVEditSharingPackageWindowController::iOSSmartCopyControlClicked);
    connect(startOrStopButton_, &QPushButton::clicked, this, &HVEditSharingPackageWindowController::startOrStop);
    connect(cancelButton_, &QPushButton::clicked, this, &HVEditSharingPackageWindowController::cancelAction);
    // The title and the database box push every change straight to the editor.
    // loadCurrentSharingPackage sets them after these connections, so it can fire these handlers
    // and write the loaded values back to the editor.
    connect(titleField_, &QLineEdit::textChanged, this,
            [this](const QString& text) { editor_->setTitle(text.toStdString()); });
    connect(databaseBox_, &QCheckBox::toggled, this,
            [this](bool on) { editor_->setShouldAddiOSDatabaseToPackage(on); });
    connect(table_, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        // filling_ is set while reloadTable rebuilds the items. Because of that, the check states
        // it sets are not sent back to the editor as if the user had clicked them.
        if (filling_ || item->column() != kSyncColumn) return;
        editor_->setRowChecked(static_cast<std::size_t>(item->row()), item->checkState() == Qt::Checked);
    });

    // The listener is attached before loading, so any notifications the load produces already
    // reach this dialog.
    editor_->setListener(this);
    loadCurrentSharingPackage();
}

HVEditSharingPackageWindowController::~HVEditSharingPackageWindowController() {
    editor_->requestStop();
    // The build may be waiting for this thread (the database step closes the
    // application's stores here), so keep serving events until it has ended.
    while (editor_->isRunning()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Once isRunning is false this only joins the finished build.
    editor_->waitForBuild();
    // Detaching the listener stops the editor from calling into the object being destroyed. Queued
    // updates that have this object as context are dropped by Qt once it is gone.
    editor_->setListener(nullptr);
}

void HVEditSharingPackageWindowController::reject() {
    // Escape or the window's close button: the same as Cancel, but never in the
    // middle of a build (Stop is the way out of one).
    if (editor_->isRunning()) return;
    // cancelAction only forwards to the editor; the dialog stays open unless the editor answers
    // with closeRequested.
    cancelAction();
}

void HVEditSharingPackageWindowController::loadCurrentSharingPackage() {
    editor_->loadCurrentSharingPackage();
    titleField_->setText(QString::fromStdString(editor_->title()));
    databaseBox_->setChecked(editor_->shouldAddiOSDatabaseToPackage());
}

void HVEditSharingPackageWindowController::reloadTable() {
    // Every cell is replaced from a copy of the editor's rows, and setRowCount drops or adds rows
    // to match.
    filling_ = true;
    const std::vector<hv::Plist> rows = editor_->rows();
    table_->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const hv::Plist& row = rows[static_cast<std::size_t>(r)];
        auto* sync = new QTableWidgetItem;
        sync->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        sync->setCheckState(File::flagValue(row, hv::kFileShouldiOSSyncKey) ? Qt::Checked : Qt::Unchecked);
        table_->setItem(r, kSyncColumn, sync);
        const std::string fileName = File::stringValue(row, hv::kFileNameKey).value_or("");
        // Without a title, the part of the file name after the last slash is shown. For example,
        // "media/Show/ep1.mp4" gives "ep1.mp4", and a name with no slash is used whole.
        const std::string title =
            File::stringValue(row, hv::kFileTitleKey)
                .value_or(fileName.substr(fileName.rfind('/') == std::string::npos ? 0 : fileName.rfind('/') + 1));
        table_->setItem(r, kTitleColumn, new QTableWidgetItem(QString::fromStdString(title)));
        // Without a relative path, the full file name is shown.
        const std::string relative = File::stringValue(row, hv::kFileRelativePathKey).value_or(fileName);
        table_->setItem(r, kPathColumn, new QTableWidgetItem(QString::fromStdString(relative)));
    }
    filling_ = false;
}

void HVEditSharingPackageWindowController::addFiles() { addChosen(false); }

void HVEditSharingPackageWindowController::addFolder() { addChosen(true); }

void HVEditSharingPackageWindowController::addChosen(bool folders) {
    QStringList chosen;
    // When fileChooser_ is set, its list replaces the file dialog.
    if (fileChooser_) {
        chosen = fileChooser_();
    } else {
        // Qt's panel picks either files or one folder, hence two buttons.
        QFileDialog panel(this, tr("Select a file or folder"),
                          QString::fromStdString(hv::HVAppSettings::mediaRootDirectory()));
        panel.setFileMode(folders ? QFileDialog::Directory : QFileDialog::ExistingFiles);
        panel.setWindowOpacity(0.95);
        if (panel.exec() == QDialog::Accepted) chosen = panel.selectedFiles();
    }
    std::vector<std::string> paths;
    for (const QString& path : chosen) paths.push_back(path.toStdString());
    // A cancelled or empty choice returns here without calling the editor.
    if (paths.empty()) return;
    // addFiles returns how many paths it refused, and %n picks the plural form. When nothing is
    // refused, the label keeps whatever it showed before.
    const std::size_t refused = editor_->addFiles(paths);
    if (refused > 0) {
        statusLabel_->setText(
            tr("%n item(s) outside the media folder were not added.", nullptr, static_cast<int>(refused)));
    }
}

void HVEditSharingPackageWindowController::iOSSmartCopyControlClicked(int segment) {
    const auto& labels = hv::HVSharingPackageEditor::smartCopyLabels();
    // Ignores any id that is not the index of a label.
    if (segment < 0 || segment >= static_cast<int>(labels.size())) return;
    editor_->iOSSmartCopyControlClicked(labels[static_cast<std::size_t>(segment)]);
}

std::vector<std::size_t> HVEditSharingPackageWindowController::selectedRows() const {
    // The set removes duplicates and sorts, so the editor gets ascending row numbers; for example,
    // rows selected as 3 then 1 become {1, 3}.
    std::set<std::size_t> rows;
    for (const QModelIndex& index : table_->selectionModel()->selectedRows()) {
        rows.insert(static_cast<std::size_t>(index.row()));
    }
    return {rows.begin(), rows.end()};
}

void HVEditSharingPackageWindowController::checkSelected() { editor_->checkRows(selectedRows(), true); }
void HVEditSharingPackageWindowController::unCheckSelected() { editor_->checkRows(selectedRows(), false); }
void HVEditSharingPackageWindowController::checkAll() { editor_->checkAll(true); }
void HVEditSharingPackageWindowController::unCheckAll() { editor_->checkAll(false); }

void HVEditSharingPackageWindowController::showFileInFinder() {
    // Uses the current row rather than the selection; with no current row it is -1 and nothing
    // opens.
    const int row = table_->currentRow();
    if (row < 0) return;
    const std::string path = editor_->fileToRevealForRow(static_cast<std::size_t>(row));
    if (path.empty()) return;
    // File managers differ in how they select a file; opening its folder works everywhere.
    const QFileInfo info(QString::fromStdString(path));
    // A directory is opened itself, and a file opens its parent folder; for example, "/m/a/b.mp4"
    // opens "/m/a".
    QDesktopServices::openUrl(QUrl::fromLocalFile(info.isDir() ? info.filePath() : info.path()));
}

void HVEditSharingPackageWindowController::startOrStop() {
    // Controls are locked only when the editor's startOrStop returns true; buildStopped unlocks
    // them.
    if (editor_->startOrStop()) setEditingEnabled(false);
}

void HVEditSharingPackageWindowController::cancelAction() { editor_->cancelAction(); }

void HVEditSharingPackageWindowController::setEditingEnabled(bool enabled) {
    for (QWidget* control : editingControls_) control->setEnabled(enabled);
    table_->setEnabled(enabled);
    // Cancel is locked with the other controls, matching reject, which also refuses to cancel
    // while the editor is running.
    cancelButton_->setEnabled(enabled);
}

void HVEditSharingPackageWindowController::cleanUpAndClose() {
    hv::HVLog("HVEditSharingPackageWindowController: cleanUpAndClose:");
    // accept() closes the dialog, and WA_DeleteOnClose then deletes it, running the destructor.
    accept();
}

void HVEditSharingPackageWindowController::statusChanged(const std::string& text) {
    // The text is copied into a QString before queuing, so the caller's string need not outlive
    // the call. The label is updated later on this object's thread.
    QMetaObject::invokeMethod(
        this, [this, t = QString::fromStdString(text)] { statusLabel_->setText(t); }, Qt::QueuedConnection);
}

void HVEditSharingPackageWindowController::buttonTitleChanged(const std::string& title) {
    QMetaObject::invokeMethod(
        this, [this, t = QString::fromStdString(title)] { startOrStopButton_->setText(t); }, Qt::QueuedConnection);
}

void HVEditSharingPackageWindowController::progressChanged(double value, double maximum) {
    QMetaObject::invokeMethod(
        this,
        [this, value, maximum] {
            // A maximum of zero or below becomes 1 so the bar keeps a valid range. The doubles are
            // truncated, so 30.7 of 120.0 shows as 30 of 120.
            progress_->setMaximum(static_cast<int>(maximum > 0 ? maximum : 1));
            progress_->setValue(static_cast<int>(value));
        },
        Qt::QueuedConnection);
}

void HVEditSharingPackageWindowController::rowsChanged() {
    // The table is rebuilt on this object's thread, whichever thread reported the change.
    QMetaObject::invokeMethod(
        this, [this] { reloadTable(); }, Qt::QueuedConnection);
}

void HVEditSharingPackageWindowController::smartCopyChanged(const std::string& label) {
    const auto& labels = hv::HVSharingPackageEditor::smartCopyLabels();
    const auto it = std::find(labels.begin(), labels.end(), label);
    // An unknown label is ignored. The index is found right away, so only an int is queued.
    if (it == labels.end()) return;
    const int id = static_cast<int>(it - labels.begin());
    QMetaObject::invokeMethod(
        this, [this, id] { segments_->button(id)->setChecked(true); }, Qt::QueuedConnection);
}

void HVEditSharingPackageWindowController::closeRequested() {
    // Closing runs later on this object's thread, after the editor's call has returned.
    QMetaObject::invokeMethod(
        this, [this] { cleanUpAndClose(); }, Qt::QueuedConnection);
}

void HVEditSharingPackageWindowController::buildStopped() {
    // Undoes the locking done in startOrStop, so the cancel button and editing controls work
    // again.
    QMetaObject::invokeMethod(
        this, [this] { setEditingEnabled(true); }, Qt::QueuedConnection);
}

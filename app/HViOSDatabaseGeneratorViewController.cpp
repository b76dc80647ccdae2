/*
 * The Qt face of HVDatabaseListEngine: the engine reports through the listener methods below, each
 * of which rebuilds or updates widgets, and user actions go back to the engine by row index or
 * package title. filling_ is raised while the table is rebuilt, so check states set by code are
 * not sent back to the engine as user edits. The table has three columns: a load check box, the
 * database name and a Delete button.
 */
#include "HViOSDatabaseGeneratorViewController.h"

#include "HVAlerts.h"
#include "HVImages.h"
#include "store/HVDatabaseStores.h"
#include "ui_HViOSDatabaseGenerator.h"

#include <QHeaderView>
#include <QPushButton>

HViOSDatabaseGeneratorViewController::HViOSDatabaseGeneratorViewController(hv::HVDatabaseHost* host, QWidget* parent)
    : QWidget(parent),
      ui_(new Ui::HViOSDatabaseGenerator),
      engine_(std::make_unique<hv::HVDatabaseListEngine>(*this, host)) {
    ui_->setupUi(this);
    auto* header = ui_->databasesToLoadTableView->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    ui_->databasesToLoadTableView->verticalHeader()->hide();
    connect(ui_->startOrStopButton, &QPushButton::clicked, this,
            &HViOSDatabaseGeneratorViewController::generateiOSDatabase);
    connect(ui_->saveChangesButton, &QPushButton::clicked, this, &HViOSDatabaseGeneratorViewController::saveChanges);
    connect(ui_->databasesToLoadTableView, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        // Only the check box column carries edits; names are shown read-only.
        if (filling_ || item->column() != 0) return;
        engine_->setShouldLoad(static_cast<std::size_t>(item->row()), item->checkState() == Qt::Checked);
    });
    // Runs after the UI is set up and connected, so the engine's first reports reach a ready table
    // and popup.
    awakeFromNib();
}

HViOSDatabaseGeneratorViewController::~HViOSDatabaseGeneratorViewController() {
    // The engine goes before ui_, so a listener call made while it is torn down still finds the
    // widgets.
    engine_.reset();
    delete ui_;
}

void HViOSDatabaseGeneratorViewController::awakeFromNib() { engine_->awakeFromNib(); }

void HViOSDatabaseGeneratorViewController::generateiOSDatabase() {
    // The package is named by its shown title; with an empty popup the engine gets an empty
    // string.
    engine_->generateiOSDatabase(ui_->syncPackagePopUpButton->currentText().toStdString());
}

void HViOSDatabaseGeneratorViewController::saveChanges() { engine_->saveChanges(); }

void HViOSDatabaseGeneratorViewController::deleteClickedRow(int row) {
    // Row numbers come from buttons made at the last rebuild, so they are checked against the
    // engine's current list.
    if (row < 0 || row >= static_cast<int>(engine_->databasesToLoad().size())) return;
    ui_->databasesToLoadTableView->selectRow(row);
    const hv::Plist* name =
        engine_->databasesToLoad()[static_cast<std::size_t>(row)].get(hv::HVDatabaseStores::kDatabaseNameKey);
    const QString shown = QString::fromStdString(name ? name->stringValue() : "");
    // The store file goes too, and there is no undo.
    const HVAlertRequest question{tr("Delete the database “%1”?").arg(shown),
                                  tr("Its file is removed from the databases folder and its modules leave the "
                                     "library. This cannot be undone."),
                                  {tr("Delete"), tr("Cancel")},
                                  QMessageBox::Warning};
    // runModal returns the index of the pressed button: 0 is Delete, and any other answer keeps
    // the database.
    if (HVAlerts::runModal(window(), question) != 0) return;
    engine_->deleteClickedRow(static_cast<std::size_t>(row));
}

void HViOSDatabaseGeneratorViewController::databasesToLoadChanged() {
    filling_ = true;
    auto* table = ui_->databasesToLoadTableView;
    const auto& entries = engine_->databasesToLoad();
    // setRowCount trims or extends the table; every cell of each remaining row is then replaced.
    table->setRowCount(static_cast<int>(entries.size()));
    for (int row = 0; row < table->rowCount(); ++row) {
        const auto& entry = entries[static_cast<size_t>(row)];
        auto* load = new QTableWidgetItem;
        load->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        const hv::Plist* should = entry.get(hv::HVDatabaseStores::kShouldLoadKey);
        // A missing load key counts as not loaded.
        load->setCheckState(should && should->boolValue() ? Qt::Checked : Qt::Unchecked);
        table->setItem(row, 0, load);
        const hv::Plist* name = entry.get(hv::HVDatabaseStores::kDatabaseNameKey);
        auto* nameItem = new QTableWidgetItem(QString::fromStdString(name ? name->stringValue() : ""));
        nameItem->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        table->setItem(row, 1, nameItem);
        auto* remove = new QPushButton(tr("Delete"));
        // The row is captured by value; the list is rebuilt on every change, so each button keeps
        // matching its entry.
        connect(remove, &QPushButton::clicked, this, [this, row] { deleteClickedRow(row); });
        table->setCellWidget(row, 2, remove);
    }
    filling_ = false;
}

void HViOSDatabaseGeneratorViewController::syncPackagesChanged() {
    auto* popup = ui_->syncPackagePopUpButton;
    const QString previous = popup->currentText();
    popup->clear();
    for (const auto& entry : engine_->syncPackages()) {
        const hv::Plist* title = entry.get("title");
        const hv::Plist* image = entry.get("statusImage");
        const QString text = QString::fromStdString(title ? title->stringValue() : "");
        if (image && !image->stringValue().empty()) {
            popup->addItem(HVImages::icon(QString::fromStdString(image->stringValue())), text);
        } else {
            popup->addItem(text);
        }
    }
    // The previous choice is kept by title; a title that is gone leaves the popup on whatever item
    // it now shows.
    const int again = popup->findText(previous);
    if (again >= 0) popup->setCurrentIndex(again);
}

void HViOSDatabaseGeneratorViewController::startOrStopTitleChanged(const std::string& title) {
    ui_->startOrStopButton->setText(QString::fromStdString(title));
}

void HViOSDatabaseGeneratorViewController::statusChanged(const std::string& text) {
    ui_->statusLabel->setText(QString::fromStdString(text));
}

void HViOSDatabaseGeneratorViewController::progressChanged(double value, double max) {
    // The bar counts in thousandths so fractional maxima still show.
    ui_->progressIndicator->setRange(0, static_cast<int>(max * 1000));
    // For example value 2.5 of max 4 gives a range of 0 to 4000 and a value of 2500.
    ui_->progressIndicator->setValue(static_cast<int>(value * 1000));
}

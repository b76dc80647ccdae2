#include "pages/HVActivityMonitorWindowController.h"

#include "net/server/HVActivityRecord.h"
#include "ui_HVActivityMonitor.h"

#include <QHeaderView>
#include <QPushButton>
#include <QStandardItemModel>

HVActivityMonitorWindowController::HVActivityMonitorWindowController(QWidget* parent)
    : QWidget(parent, Qt::Window), ui_(new Ui::HVActivityMonitor), model_(new QStandardItemModel(0, 3, this)) {
    ui_->setupUi(this);
    model_->setHorizontalHeaderLabels({tr("When"), tr("Who"), tr("What")});
    ui_->recordsTableView->setModel(model_);
    ui_->recordsTableView->verticalHeader()->hide();
    ui_->recordsTableView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    auto* header = ui_->recordsTableView->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(2, QHeaderView::Stretch);
    connect(ui_->clearButton, &QPushButton::clicked, this, &HVActivityMonitorWindowController::clearRecords);
    monitor_ = std::make_unique<hv::HVActivityMonitorEngine>([this] { refresh(); });
    refresh();
}

HVActivityMonitorWindowController::~HVActivityMonitorWindowController() {
    monitor_.reset();
    delete ui_;
}

void HVActivityMonitorWindowController::clearRecords() { monitor_->clearRecords(); }

void HVActivityMonitorWindowController::refresh() {
    const auto records = monitor_->records();
    model_->setRowCount(static_cast<int>(records.size()));
    int row = 0;
    for (const hv::Plist& record : records) {
        const hv::Plist* whenValue = record.get(hv::HVActivityRecord::kWhenKey);
        const QString when =
            whenValue ? QString::fromStdString(hv::HVActivityMonitorEngine::whenText(*whenValue)) : QString();
        const hv::Plist* who = record.get(hv::HVActivityRecord::kWhoKey);
        const hv::Plist* what = record.get(hv::HVActivityRecord::kWhatKey);
        model_->setItem(row, 0, new QStandardItem(when));
        model_->setItem(row, 1, new QStandardItem(QString::fromStdString(who ? who->stringValue() : "")));
        model_->setItem(row, 2, new QStandardItem(QString::fromStdString(what ? what->stringValue() : "")));
        ++row;
    }
    ui_->countLabel->setText(tr("%n event(s)", nullptr, static_cast<int>(records.size())));
}

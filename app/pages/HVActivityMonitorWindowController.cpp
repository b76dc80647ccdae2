#include "pages/HVActivityMonitorWindowController.h"

#include "net/server/HVActivityRecord.h"
#include "ui_HVActivityMonitor.h"

#include <QHeaderView>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTimer>

namespace {
constexpr int kRefreshMs = 100;
}  // namespace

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
    // Fitted to the rows in sight: measuring a thousand rows for each new one costs more
    // than the server's own work for the request.
    header->setResizeContentsPrecision(0);
    connect(ui_->clearButton, &QPushButton::clicked, this, &HVActivityMonitorWindowController::clearRecords);
    monitor_ = std::make_unique<hv::HVActivityMonitorEngine>([this] { refreshSoon(); });
    refresh();
}

HVActivityMonitorWindowController::~HVActivityMonitorWindowController() {
    monitor_.reset();
    delete ui_;
}

void HVActivityMonitorWindowController::clearRecords() {
    monitor_->clearRecords();
    refresh();
}

void HVActivityMonitorWindowController::refreshSoon() {
    // A server answering hundreds of requests a second would have the list redrawn as
    // often; ten times a second is as live as anyone can read.
    if (refreshPending_) return;
    refreshPending_ = true;
    QTimer::singleShot(kRefreshMs, this, [this] {
        refreshPending_ = false;
        refresh();
    });
}

void HVActivityMonitorWindowController::refresh() {
    // Only the records added since the last refresh are made into rows (on top, newest
    // first) and the ones pushed out leave at the bottom: a busy server adds a record
    // for every request, and remaking a thousand rows each time kept the main thread busy.
    auto changes = monitor_->changesSince(shown_);
    if (changes.cleared) model_->setRowCount(0);
    const int fresh = static_cast<int>(changes.newest.size());
    if (fresh > 0) {
        QList<QList<QStandardItem*>> rows;
        rows.reserve(fresh);
        for (const hv::Plist& record : changes.newest) {
            const hv::Plist* whenValue = record.get(hv::HVActivityRecord::kWhenKey);
            const QString when =
                whenValue ? QString::fromStdString(hv::HVActivityMonitorEngine::whenText(*whenValue)) : QString();
            const hv::Plist* who = record.get(hv::HVActivityRecord::kWhoKey);
            const hv::Plist* what = record.get(hv::HVActivityRecord::kWhatKey);
            rows.push_back({new QStandardItem(when),
                            new QStandardItem(QString::fromStdString(who ? who->stringValue() : "")),
                            new QStandardItem(QString::fromStdString(what ? what->stringValue() : ""))});
        }
        for (int i = fresh - 1; i >= 0; --i) model_->insertRow(0, rows[i]);
    }
    const int count = static_cast<int>(changes.count);
    if (model_->rowCount() > count) model_->removeRows(count, model_->rowCount() - count);
    changes.newest.clear();
    shown_ = std::move(changes);
    ui_->countLabel->setText(tr("%n event(s)", nullptr, count));
}

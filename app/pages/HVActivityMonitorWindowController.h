#pragma once
// The activity monitor window: what clients fetched, failed logins and the starts
// and stops of sharing, newest first, while the window exists.
#include "sharing/HVActivityMonitorEngine.h"

#include <QWidget>

#include <memory>

namespace Ui {
class HVActivityMonitor;
}
class QStandardItemModel;

class HVActivityMonitorWindowController : public QWidget {
    Q_OBJECT
public:
    explicit HVActivityMonitorWindowController(QWidget* parent = nullptr);
    ~HVActivityMonitorWindowController() override;

    Ui::HVActivityMonitor* ui() const { return ui_; }
    const hv::HVActivityMonitorEngine& monitor() const { return *monitor_; }
    QStandardItemModel* recordsArrayController() const { return model_; }

public slots:
    void clearRecords();

private:
    void refresh();
    void refreshSoon();

    Ui::HVActivityMonitor* ui_;
    QStandardItemModel* model_;
    std::unique_ptr<hv::HVActivityMonitorEngine> monitor_;
    hv::HVActivityMonitorEngine::Snapshot shown_;  // what the table shows
    bool refreshPending_ = false;
};

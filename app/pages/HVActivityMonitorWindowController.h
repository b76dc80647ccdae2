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

    Ui::HVActivityMonitor* ui_;
    QStandardItemModel* model_;
    std::unique_ptr<hv::HVActivityMonitorEngine> monitor_;
};

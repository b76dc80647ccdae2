#pragma once
// The two external-drive pages: "Copy to External Hard Drive" and "Update from
// External Hard Drive", one class set to its direction once.
#include "sync/HVHardDriveSyncEngine.h"

#include <QElapsedTimer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

namespace Ui {
class HVHardDriveSync;
}

class HVHardDriveSyncViewController : public QWidget, public hv::HVHardDriveSyncListener {
    Q_OBJECT
public:
    /// host reloads the navigation list after an import brought a database.
    explicit HVHardDriveSyncViewController(hv::HVDatabaseHost* host, QWidget* parent = nullptr);
    ~HVHardDriveSyncViewController() override;

    QWidget* view() { return this; }
    hv::HVHardDriveSyncEngine& engine() { return *engine_; }
    Ui::HVHardDriveSync* ui() const { return ui_; }

    /// "toHardDrive" or "fromHardDrive".
    void setTargetAction(const QString& action);
    void setupDirection();

    /// Answers the open panels instead of the user (tests): given the panel's
    /// title, the chosen path, or an empty text for Cancel.
    using PanelAnswer = std::function<QString(const QString& title)>;
    void setPanelAnswer(PanelAnswer answer) { panelAnswer_ = std::move(answer); }
    /// How long a copy must have lasted for its end to be notified (tests shorten it).
    void setNotifyAfter(qint64 milliseconds) { notifyAfterMs_ = milliseconds; }

public slots:
    void selectTargetPath();
    void selectFromSyncPackage();
    void startOrStopSync();

private:
    void directionChanged() override;
    void syncPackagesChanged() override;
    void targetPathChanged(const std::string& path) override;
    void fromSyncPackageChanged(const std::string& path) override;
    void statusChanged(const std::string& text) override;
    void startOrStopTitleChanged(const std::string& title) override;
    void progressChanged(double value, double max) override;
    void showAlert(const std::string& message, const std::string& informativeText) override;
    void syncEnded(const hv::HVHardDriveSyncResult& result) override;

    Ui::HVHardDriveSync* ui_;
    std::unique_ptr<hv::HVHardDriveSyncEngine> engine_;
    PanelAnswer panelAnswer_;
    bool filling_ = false;
    QElapsedTimer copyStarted_;
    qint64 notifyAfterMs_ = 20000;
};

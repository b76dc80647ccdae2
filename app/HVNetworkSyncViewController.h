#pragma once
// The update-from-network page: the server and package menus, the list of files
// to fetch with their check boxes, and Start/Stop. The work is the engine's.
#include "sync/HVNetworkSyncEngine.h"

#include <QElapsedTimer>
#include <QWidget>

#include <functional>
#include <memory>

namespace Ui {
class HVNetworkSyncView;
}
class HVSecurityWindowController;
class QTableWidgetItem;

class HVNetworkSyncViewController : public QWidget, public hv::HVNetworkSyncListener {
    Q_OBJECT
public:
    explicit HVNetworkSyncViewController(QWidget* parent = nullptr);
    ~HVNetworkSyncViewController() override;

    QWidget* view() { return this; }
    hv::HVNetworkSyncEngine& engine() { return *engine_; }
    Ui::HVNetworkSyncView* ui() const { return ui_; }
    HVSecurityWindowController* hvSecurityWindowController() const { return hvSecurityWindowController_; }

    /// Answers the password prompt instead of the user (tests): fill its fields and press a button.
    using PromptAnswer = std::function<void(HVSecurityWindowController&)>;
    void setPromptAnswer(PromptAnswer answer) { promptAnswer_ = std::move(answer); }
    /// Answers the add-server alert instead of the user (tests): the button code (1000 = "OK").
    using AlertAnswer = std::function<int()>;
    void setAlertAnswer(AlertAnswer answer) { alertAnswer_ = std::move(answer); }
    /// Stands in for the session's keyring check (tests).
    void setKeyringCheck(std::function<bool()> check) { keyringAvailable_ = std::move(check); }
    /// How long a run must have lasted for its end to be notified (tests shorten it).
    void setNotifyAfter(qint64 milliseconds) { notifyAfterMs_ = milliseconds; }

    static constexpr int kAlertFirstButtonReturn = 1000;

public slots:
    void refreshAvailableServers();
    void serverPopUpButtonAction(int index);
    void refreshSyncPackages();
    void syncPackagePopUpButtonAction(int index);
    void refreshDownloads();
    void startOrStop();
    void checkAll();
    void uncheckAll();
    void throttleBandwidth(bool on);
    void compareContents(bool on);
    void mainTableViewDoubleAction(int row);
    void alertDidEnd(int returnCode);

private:
    void statusChanged(const std::string& text) override;
    void downloadStatusChanged(const std::string& text) override;
    void bandwidthTextChanged(const std::string& text) override;
    void serverMenuChanged() override;
    void packageMenuChanged() override;
    void fileListChanged() override;
    void downloadsFinished() override;
    void fillTable();
    bool dropRowsNotIn(const std::vector<std::shared_ptr<hv::HVFileWrapper>>& next);
    bool showRow(int r);
    static void showIcon(QTableWidgetItem* item, const std::string& icon);
    void watchIcon(int r);
    void startOrStopChanged() override;
    void progressChanged(double value, double max, bool indeterminate) override;
    void credentialsNeeded() override;
    void showAddServerAlert() override;

    Ui::HVNetworkSyncView* ui_;
    std::unique_ptr<hv::HVNetworkSyncEngine> engine_;
    HVSecurityWindowController* hvSecurityWindowController_ = nullptr;
    std::vector<std::shared_ptr<hv::HVFileWrapper>> rows_;
    PromptAnswer promptAnswer_;
    AlertAnswer alertAnswer_;
    std::function<bool()> keyringAvailable_;
    QElapsedTimer runStarted_;
    qint64 notifyAfterMs_ = 20000;
    bool filling_ = false;
    bool refillPending_ = false;
};

#pragma once
// The sharing page: start and stop the service, the packages offered with their
// share switches, deleting a package, the self test, and the users editor and
// activity monitor windows, and the address at which a browser shows the shared
// library. The work is done by HVSharingEngine.
#include "HVAppInterfaces.h"
#include "pages/HVEditSharingUsersWindowController.h"
#include "sharing/HVSharingEngine.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

namespace Ui {
class HVBonjourSharingView;
}
namespace hv {
class HVDatabaseHost;
}
class HVActivityMonitorWindowController;

class HVBonjourSharingViewController : public QWidget,
                                       public HVSharingControl,
                                       public hv::HVSharingListener,
                                       public HVEditSharingUsersListener {
    Q_OBJECT
public:
    explicit HVBonjourSharingViewController(hv::HVDatabaseHost* host, QWidget* parent = nullptr,
                                            hv::HVSharingEngine::Options options = defaultOptions());
    ~HVBonjourSharingViewController() override;

    /// Port 9129 unless HALVENA_SHARING_PORT names another (tests run beside a real service).
    static hv::HVSharingEngine::Options defaultOptions();

    QWidget* view() override { return this; }
    void loadSharingIndex() override;
    void startSharing() override;
    void stopSharing() override;
    std::string publishedName() const override { return engine_->publishedName(); }

    hv::HVSharingEngine& engine() { return *engine_; }
    Ui::HVBonjourSharingView* ui() const { return ui_; }
    /// Where the main window's sharing indicator is updated (image name, text).
    void setIndicatorHandler(std::function<void(const QString&, const QString&)> handler);

    /// The editor while it is open, and the most recent activity monitor.
    QPointer<HVEditSharingUsersWindowController> editSharingUsersWindowController;
    QPointer<HVActivityMonitorWindowController> activityMonitorWindowController;

public slots:
    void startStopSharing();
    void deleteSelected();
    void editUsersAction();
    void cancelEditUsersAction() override;
    void openLogWindow();

private:
    void sharingStatusChanged(const std::string& text, const std::string& imageName) override;
    void startOrStopTitleChanged(const std::string& title) override;
    void sharingIndicatorChanged(const std::string& imageName, const std::string& text) override;
    void sharingListChanged() override;
    void announcementChanged(const std::string& text, bool failed) override;
    void selfTestChanged(const std::string& html, const std::string& failure) override;

    Ui::HVBonjourSharingView* ui_;
    std::unique_ptr<hv::HVSharingEngine> engine_;
    std::function<void(const QString&, const QString&)> indicator_;
    bool filling_ = false;
    bool deleteQuestionOpen_ = false;
};

#pragma once
// The user name and password prompt of the update-from-network page. It only
// hands what was typed to the page's engine; the page retries the transfer.
#include <QDialog>

namespace Ui {
class HVSecurity;
}
namespace hv {
class HVNetworkSyncEngine;
}

class HVSecurityWindowController : public QDialog {
    Q_OBJECT
public:
    /// delegate: the page's engine (not owned).
    explicit HVSecurityWindowController(hv::HVNetworkSyncEngine& delegate, QWidget* parent = nullptr);
    ~HVSecurityWindowController() override;
    Ui::HVSecurity* ui() const { return ui_; }

    /// Names the server, says whether the last answer was refused, and offers to
    /// remember the password only where a keyring can keep it.
    void prepare(const QString& serverTitle, bool refused, bool keyringAvailable);
    /// Runs the prompt modally; the engine has been answered when it returns.
    void requestALogin();
    /// Whether a Secret Service answers on the session bus (running or startable).
    static bool keyringAvailable();

public slots:
    void connectAction();
    void cancelAction();
    void useKeychain();

private:
    void cleanUpAndClose();
    void reject() override { cancelAction(); }

    Ui::HVSecurity* ui_;
    hv::HVNetworkSyncEngine& delegate_;
};

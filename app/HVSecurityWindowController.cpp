/*
 * The login prompt of the network update page: prepare sets the message and whether the remember
 * tick can be used, requestALogin clears the password and runs the dialog modally, and each button
 * ends that run by answering the engine. Connect reads the typed name and password, wipes the
 * password field and closes before calling the engine's connect; Cancel, and Escape through
 * reject, close and call cancelAuthentication. Each click on the remember tick calls
 * toggleUseKeychain, so the engine's setting is flipped rather than set from the box's state.
 * keyringAvailable asks the session bus.
 */
#include "HVSecurityWindowController.h"

#include "sync/HVNetworkSyncEngine.h"
#include "ui_HVSecurity.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

HVSecurityWindowController::HVSecurityWindowController(hv::HVNetworkSyncEngine& delegate, QWidget* parent)
    : QDialog(parent), ui_(new Ui::HVSecurity), delegate_(delegate) {
    ui_->setupUi(this);
    // The box starts from the engine's setting; prepare sets it again for each prompt.
    ui_->rememberInKeyChainButton->setChecked(delegate_.useKeychain());
    connect(ui_->connectButton, &QPushButton::clicked, this, &HVSecurityWindowController::connectAction);
    connect(ui_->cancelButton, &QPushButton::clicked, this, &HVSecurityWindowController::cancelAction);
    connect(ui_->rememberInKeyChainButton, &QCheckBox::clicked, this, &HVSecurityWindowController::useKeychain);
}

HVSecurityWindowController::~HVSecurityWindowController() { delete ui_; }

void HVSecurityWindowController::prepare(const QString& serverTitle, bool refused, bool keyringAvailable) {
    QString message = tr("%1 asks for a user name and password.").arg(serverTitle.trimmed());
    // A refused answer adds a second line below the request, so the user sees why the prompt came
    // back.
    if (refused) message += QLatin1Char('\n') + tr("The user name or password was not accepted.");
    ui_->messageLabel->setText(message);
    auto* remember = ui_->rememberInKeyChainButton;
    remember->setEnabled(keyringAvailable);
    if (keyringAvailable) {
        remember->setToolTip(QString());
        remember->setChecked(delegate_.useKeychain());
    } else {
        // A tick that nothing would honour is worse than none.
        remember->setChecked(false);
        remember->setToolTip(
            tr("No keyring (Secret Service) is running in this session, so the password "
               "cannot be remembered."));
        // The engine's setting is turned off to match the empty box, so a later toggle, once a
        // keyring exists, turns it on rather than off.
        delegate_.setUseKeychain(false);
    }
}

bool HVSecurityWindowController::keyringAvailable() {
    auto bus = QDBusConnection::sessionBus();
    // No session bus, or one without its bus interface, counts as no keyring.
    if (!bus.isConnected() || !bus.interface()) return false;
    const QString name = QStringLiteral("org.freedesktop.secrets");
    // A service already registered counts, and so does one the bus can start on demand; a failed
    // reply to the activatable list counts as none.
    if (bus.interface()->isServiceRegistered(name)) return true;
    const auto activatable = bus.interface()->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(name);
}

void HVSecurityWindowController::requestALogin() {
    // A password typed for an earlier prompt is never offered again.
    ui_->passwordTextField->clear();
    ui_->nameTextField->setFocus();
    setWindowModality(Qt::WindowModal);
    exec();
}

void HVSecurityWindowController::connectAction() {
    const std::string name = ui_->nameTextField->text().toStdString();
    const std::string password = ui_->passwordTextField->text().toStdString();
    // The password is wiped from the field before the dialog closes and before the engine gets it.
    ui_->passwordTextField->clear();
    cleanUpAndClose();
    delegate_.connect(name, password);
}

void HVSecurityWindowController::cancelAction() {
    cleanUpAndClose();
    delegate_.cancelAuthentication();
}

void HVSecurityWindowController::useKeychain() { delegate_.toggleUseKeychain(); }

void HVSecurityWindowController::cleanUpAndClose() {
    // done ends the modal run from requestALogin; hide also covers a dialog shown without exec.
    if (isVisible()) done(QDialog::Rejected);
    hide();
}

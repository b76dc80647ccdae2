#include "HVSecurityWindowController.h"

#include "HVNetworkSyncEngine.h"
#include "ui_HVSecurity.h"

HVSecurityWindowController::HVSecurityWindowController(hv::HVNetworkSyncEngine& delegate, QWidget* parent)
    : QDialog(parent), ui_(new Ui::HVSecurity), delegate_(delegate) {
    ui_->setupUi(this);
    ui_->rememberInKeyChainButton->setChecked(delegate_.useKeychain());
    connect(ui_->connectButton, &QPushButton::clicked, this, &HVSecurityWindowController::connectAction);
    connect(ui_->cancelButton, &QPushButton::clicked, this, &HVSecurityWindowController::cancelAction);
    connect(ui_->rememberInKeyChainButton, &QCheckBox::clicked, this, &HVSecurityWindowController::useKeychain);
}

HVSecurityWindowController::~HVSecurityWindowController() { delete ui_; }

void HVSecurityWindowController::requestALogin() {
    ui_->passwordTextField->clear();
    ui_->nameTextField->setFocus();
    setWindowModality(Qt::WindowModal);
    exec();
}

void HVSecurityWindowController::connectAction() {
    const std::string name = ui_->nameTextField->text().toStdString();
    const std::string password = ui_->passwordTextField->text().toStdString();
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
    if (isVisible()) done(QDialog::Rejected);
    hide();
}

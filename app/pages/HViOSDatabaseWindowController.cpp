#include "HViOSDatabaseWindowController.h"

#include "HVLog.h"
#include "HViOSDatabaseViewController.h"

HViOSDatabaseWindowController::HViOSDatabaseWindowController(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("HViOSDatabaseWindow"));
    resize(1000, 640);
    awakeFromNib();
}

void HViOSDatabaseWindowController::awakeFromNib() {
    viewController = new HViOSDatabaseViewController(this);
    setCentralWidget(viewController);
}

void HViOSDatabaseWindowController::loadModuleByName(const hv::HVMediaModule& module) {
    setWindowTitle(QString::fromStdString(module.title().value_or("")));
    viewController->loadModule(module);
}

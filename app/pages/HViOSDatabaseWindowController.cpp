#include "pages/HViOSDatabaseWindowController.h"

#include "core/HVLog.h"
#include "pages/HViOSDatabaseViewController.h"
#include "ui_HViOSDatabaseWindow.h"

#include <QAction>
#include <QVBoxLayout>

HViOSDatabaseWindowController::HViOSDatabaseWindowController(QWidget* parent)
    : QMainWindow(parent), ui_(std::make_unique<Ui::HViOSDatabaseWindow>()) {
    ui_->setupUi(this);
    awakeFromNib();
}

HViOSDatabaseWindowController::~HViOSDatabaseWindowController() = default;

void HViOSDatabaseWindowController::awakeFromNib() {
    // The viewer fills the content area and follows its size.
    QWidget* content = ui_->contentView;
    viewController = new HViOSDatabaseViewController(content);
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(viewController);
    // This window has no View menu; F11 switches full screen here as it does in the main window.
    auto* fullScreen = new QAction(tr("Full Screen"), this);
    fullScreen->setShortcut(QKeySequence(Qt::Key_F11));
    connect(fullScreen, &QAction::triggered, viewController, &HViOSDatabaseViewController::toggleFullScreen);
    addAction(fullScreen);
}

void HViOSDatabaseWindowController::loadModuleByName(const hv::HVMediaModule& module) {
    setWindowTitle(QString::fromStdString(module.title().value_or("")));
    viewController->loadModule(module);
}

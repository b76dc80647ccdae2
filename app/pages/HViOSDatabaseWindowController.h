#pragma once
// A media module in a window of its own, with the full database viewer.
#include "HVMediaModule.h"

#include <QMainWindow>

class HViOSDatabaseViewController;

class HViOSDatabaseWindowController : public QMainWindow {
    Q_OBJECT
public:
    explicit HViOSDatabaseWindowController(QWidget* parent = nullptr);

    /// Shows the module: window title, the viewer restricted to it.
    void loadModuleByName(const hv::HVMediaModule& module);

    HViOSDatabaseViewController* viewController = nullptr;

private:
    void awakeFromNib();
};

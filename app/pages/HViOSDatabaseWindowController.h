#pragma once
// A media module in a window of its own (interface file "HViOSDatabaseWindow"), with
// the full database viewer.
#include "store/HVMediaModule.h"

#include <QMainWindow>

#include <memory>

namespace Ui {
class HViOSDatabaseWindow;
}

class HViOSDatabaseViewController;

class HViOSDatabaseWindowController : public QMainWindow {
    Q_OBJECT
public:
    explicit HViOSDatabaseWindowController(QWidget* parent = nullptr);
    ~HViOSDatabaseWindowController() override;

    /// Shows the module: window title, the viewer restricted to it.
    void loadModuleByName(const hv::HVMediaModule& module);

    HViOSDatabaseViewController* viewController = nullptr;

private:
    void awakeFromNib();
    std::unique_ptr<Ui::HViOSDatabaseWindow> ui_;
};

/*
 * The page is both a widget and the engine's listener: it owns the engine through a unique_ptr
 * while the engine holds a reference back to it, so the engine must not outlive the page. The
 * listener overrides are private, so the engine reaches them only through its listener interface.
 */
#pragma once
// The iOS databases page: the databases to load, and generating a package's database.
#include "database/HVDatabaseListEngine.h"

#include <QWidget>

#include <memory>

namespace Ui {
class HViOSDatabaseGenerator;
}

class HViOSDatabaseGeneratorViewController : public QWidget, public hv::HVDatabaseListListener {
    Q_OBJECT
public:
    explicit HViOSDatabaseGeneratorViewController(hv::HVDatabaseHost* host, QWidget* parent = nullptr);
    ~HViOSDatabaseGeneratorViewController() override;

    QWidget* view() { return this; }
    // Gives callers the engine itself, for actions that need no widget.
    hv::HVDatabaseListEngine& engine() { return *engine_; }
    Ui::HViOSDatabaseGenerator* ui() const { return ui_; }

    void awakeFromNib();

public slots:
    void generateiOSDatabase();
    void saveChanges();
    void deleteClickedRow(int row);

private:
    void databasesToLoadChanged() override;
    void syncPackagesChanged() override;
    void startOrStopTitleChanged(const std::string& title) override;
    void statusChanged(const std::string& text) override;
    void progressChanged(double value, double max) override;

    Ui::HViOSDatabaseGenerator* ui_;
    std::unique_ptr<hv::HVDatabaseListEngine> engine_;
    // Raised while the table is rebuilt, so itemChanged ignores changes made by code.
    bool filling_ = false;
};

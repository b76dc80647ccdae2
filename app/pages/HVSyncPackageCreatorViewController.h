#pragma once
// The "sharing packages" page: the local packages, and the buttons that create,
// open (update) and delete them. Creating goes through the create sheet, then
// the editor sheet; both run window-modal on this page's window.
#include "core/NotificationCenter.h"
#include "core/Plist.h"
#include "packages/HVSharingPackageEditor.h"
#include "pages/HVCreateNewSharingPackageWindowController.h"
#include "pages/HVEditSharingPackageWindowController.h"

#include <QPointer>
#include <QWidget>

#include <vector>

class QPushButton;
class QTableWidget;

class HVSyncPackageCreatorViewController : public QWidget,
                                           public HVCreateNewSharingPackageWindowControllerDelegate,
                                           public hv::HVSharingPackageEditorDelegate {
    Q_OBJECT
public:
    explicit HVSyncPackageCreatorViewController(QWidget* parent = nullptr);
    ~HVSyncPackageCreatorViewController() override;

    QTableWidget* packagesTableView() const { return table_; }
    const std::vector<hv::Plist>& existingPackages() const { return existingPackages_; }
    /// The sheets now open (null when none): for the window and for tests.
    HVCreateNewSharingPackageWindowController* createSheet() const { return createSheet_; }
    HVEditSharingPackageWindowController* editorSheet() const { return editorSheet_; }

    // HVSharingPackageEditorDelegate (may be called from the build thread).
    void updateSharingPackages() override;
    void cancelUpdatePackage() override;
    // HVCreateNewSharingPackageWindowControllerDelegate.
    void cancelCreateNewSharingPackage() override;
    void advanceToCreateNewSharingPackage(const hv::Plist& placeholder) override;

public slots:
    void createNewSharingPackage();
    void updateSelectedSharingPackage();
    void deleteSelectedSharingPackage();

private:
    void reloadTable();
    void openEditor(const hv::Plist& entry, bool update);

    std::vector<hv::Plist> existingPackages_;
    QTableWidget* table_;
    QPointer<HVCreateNewSharingPackageWindowController> createSheet_;
    QPointer<HVEditSharingPackageWindowController> editorSheet_;
    std::vector<hv::ScopedObserver> observers_;
};

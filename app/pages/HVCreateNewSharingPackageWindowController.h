#pragma once
// The first step of a new package: a sheet offering the media folders that are
// not packages yet. Choosing one writes the placeholder package and hands it to
// the delegate, which opens the editor on it.
#include "core/Plist.h"

#include <QDialog>

#include <string>
#include <vector>

class QLabel;
class QTableWidget;
class QWidget;

/// The package list, told how the sheet ended.
class HVCreateNewSharingPackageWindowControllerDelegate {
public:
    virtual ~HVCreateNewSharingPackageWindowControllerDelegate() = default;
    virtual void cancelCreateNewSharingPackage() = 0;
    virtual void advanceToCreateNewSharingPackage(const hv::Plist& placeholder) = 0;
};

class HVCreateNewSharingPackageWindowController : public QDialog {
    Q_OBJECT
public:
    HVCreateNewSharingPackageWindowController(HVCreateNewSharingPackageWindowControllerDelegate* delegate,
                                              QWidget* parent = nullptr);

    QTableWidget* mainTableView() const { return table_; }
    /// Says why Next did nothing (empty otherwise).
    QLabel* reasonLabel() const { return reasonLabel_; }
    const std::vector<hv::Plist>& listOfRoots() const { return listOfRoots_; }
    const std::vector<std::string>& currentSharingPackages() const { return currentSharingPackages_; }

public slots:
    void nextAction();
    void cancelAction();
    void helpMeGetSomeMedia();

private:
    void getCurrentSharingPackages();
    void buildCurrentMediaFolders();
    void cleanUpAndClose();

    HVCreateNewSharingPackageWindowControllerDelegate* delegate_;
    std::vector<hv::Plist> listOfRoots_;
    std::vector<std::string> currentSharingPackages_;
    QTableWidget* table_;
    QWidget* helpMeView_;
    QLabel* reasonLabel_;
};

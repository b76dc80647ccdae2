#pragma once
// The package editor sheet: the package title, its files with their
// "copy to iOS" marks, the smart-copy choice, and the Create/Update/Stop
// button. HVSharingPackageEditor does the work; this sheet shows it.
#include "packages/HVSharingPackageEditor.h"

#include <QDialog>
#include <QStringList>

#include <functional>
#include <memory>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;

class HVEditSharingPackageWindowController : public QDialog, public hv::HVSharingPackageEditorListener {
    Q_OBJECT
public:
    /// entry: the package list entry or placeholder; update: an existing package.
    HVEditSharingPackageWindowController(const hv::Plist& entry, bool update,
                                         hv::HVSharingPackageEditorDelegate* delegate, QWidget* parent = nullptr);
    ~HVEditSharingPackageWindowController() override;

    hv::HVSharingPackageEditor& editor() { return *editor_; }
    /// Tests choose files here instead of the open panel.
    void setFileChooser(std::function<QStringList()> chooser) { fileChooser_ = std::move(chooser); }

    QTableWidget* filesTable() const { return table_; }
    QPushButton* startOrStopButton() const { return startOrStopButton_; }
    QLabel* statusLabel() const { return statusLabel_; }
    QLineEdit* titleField() const { return titleField_; }
    QProgressBar* progressIndicator() const { return progress_; }

public slots:
    void loadCurrentSharingPackage();
    void addFiles();
    void addFolder();
    void iOSSmartCopyControlClicked(int segment);
    void checkSelected();
    void unCheckSelected();
    void checkAll();
    void unCheckAll();
    void showFileInFinder();
    void startOrStop();
    void cancelAction();
    void reject() override;

private:
    // Listener calls may come from the build thread; each is replayed here.
    void statusChanged(const std::string& text) override;
    void buttonTitleChanged(const std::string& title) override;
    void progressChanged(double value, double maximum) override;
    void rowsChanged() override;
    void smartCopyChanged(const std::string& label) override;
    void closeRequested() override;
    void buildStopped() override;

    void reloadTable();
    void addChosen(bool folders);
    void setEditingEnabled(bool enabled);
    std::vector<std::size_t> selectedRows() const;
    void cleanUpAndClose();

    std::unique_ptr<hv::HVSharingPackageEditor> editor_;
    std::function<QStringList()> fileChooser_;
    QLineEdit* titleField_;
    QTableWidget* table_;
    QButtonGroup* segments_;
    QCheckBox* databaseBox_;
    QLabel* statusLabel_;
    QProgressBar* progress_;
    QPushButton* startOrStopButton_;
    QPushButton* cancelButton_;
    QList<QWidget*> editingControls_;
    bool filling_ = false;
};

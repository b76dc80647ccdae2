#pragma once
// The users editor, a sheet on the main window: one row per account; Save checks
// every row and writes the users file, Cancel leaves it as it was.
#include "sharing/HVSharingUsersEditor.h"

#include <QDialog>

namespace Ui {
class HVEditSharingUsers;
}

/// Told when the editor closes without saving (the sharing page forgets it then).
class HVEditSharingUsersListener {
public:
    virtual ~HVEditSharingUsersListener() = default;
    virtual void cancelEditUsersAction() = 0;
};

class HVEditSharingUsersWindowController : public QDialog {
    Q_OBJECT
public:
    explicit HVEditSharingUsersWindowController(QWidget* parent = nullptr);
    ~HVEditSharingUsersWindowController() override;

    Ui::HVEditSharingUsers* ui() const { return ui_; }
    const hv::HVSharingUsersEditor& editor() const { return editor_; }
    std::string usersFileName() const { return editor_.usersFileName(); }
    /// Told when the editor is cancelled (not retained).
    HVEditSharingUsersListener* delegate = nullptr;

public slots:
    void addNewUser();
    void removeUser();
    void save();
    void cancelAction();

private:
    void reloadTable();
    void cleanUpAndClose(bool saved);
    void reject() override { cancelAction(); }

    Ui::HVEditSharingUsers* ui_;
    hv::HVSharingUsersEditor editor_;
    bool filling_ = false;
};

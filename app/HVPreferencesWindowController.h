#pragma once
// The Preferences window: where the data lives, whether sharing starts with the
// program, and the servers entered by hand.
#include "core/HVPreferences.h"
#include "core/Plist.h"

#include <QWidget>

#include <functional>

namespace Ui {
class HVPreferences;
}

class HVPreferencesWindowController : public QWidget {
    Q_OBJECT
public:
    explicit HVPreferencesWindowController(QWidget* parent = nullptr);
    ~HVPreferencesWindowController() override;

    QWidget* window() { return this; }
    /// The servers as edited in the window (an array of dictionaries).
    hv::Plist remoteServers;

    /// Tests choose the folder here instead of a dialog; empty result = cancelled.
    void setFolderChooser(std::function<QString()> chooser) { folderChooser_ = std::move(chooser); }
    Ui::HVPreferences* ui() const { return ui_; }

    /// Shows the window centred on `over` (the main window), kept on its screen.
    void showCentredOn(QWidget* over);
    /// Escape: closes the window, dropping what was typed and not saved.
    void cancel();

public slots:
    void changeRootDir();
    void resetPathsToDefault();
    void save();
    void addServer();
    void removeSelectedServers();

private:
    void askUserIfTheyWantToMove(const hv::HVPreferences::RootChange& change);
    void alertDidEnd(int returnCode, const hv::HVPreferences::RootChange& contextInfo);
    void refreshPaths();
    void refreshServers();
    void tableEdited(int row, int column);
    void rootEdited();
    void mediaEdited();
    /// Tells why a typed path was not taken; the field shows the stored value again.
    void refusePath(const QString& field, const std::string& reason);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    Ui::HVPreferences* ui_;
    std::function<QString()> folderChooser_;
    bool filling_ = false;
};

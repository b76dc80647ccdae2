#pragma once
// The Preferences window: where the data lives and the servers entered by hand.
#include "HVPreferences.h"
#include "Plist.h"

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
    void pathEdited(const char* key, const QString& value);

    Ui::HVPreferences* ui_;
    std::function<QString()> folderChooser_;
    bool filling_ = false;
};

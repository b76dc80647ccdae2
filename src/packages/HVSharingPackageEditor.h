#pragma once
// The package editor without its window: the working rows of one sharing
// package, loading them from disk and from the package file, adding folders and
// files, the smart-copy rule, and building the package file on a background
// thread. The editor sheet and `halvena-tool package build` both drive it.
#include "core/Plist.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace hv {

/// What the editor's window shows. Calls made by a build come from the build's
/// thread; a window hands them to its own thread.
class HVSharingPackageEditorListener {
public:
    virtual ~HVSharingPackageEditorListener() = default;
    virtual void statusChanged(const std::string& /*text*/) {}
    /// "Create", "Update" or "Stop".
    virtual void buttonTitleChanged(const std::string& /*title*/) {}
    virtual void progressChanged(double /*value*/, double /*maximum*/) {}
    /// A file's entry was built during a build: `finished` of `total` are done.
    virtual void fileAdded(const std::string& /*fileName*/, std::size_t /*finished*/, std::size_t /*total*/) {}
    /// The rows were replaced or re-marked.
    virtual void rowsChanged() {}
    /// The smart-copy choice shown was changed by loading.
    virtual void smartCopyChanged(const std::string& /*label*/) {}
    /// The job is over (written, stopped after writing a database, or cancelled):
    /// the sheet closes.
    virtual void closeRequested() {}
    /// A build ended without writing anything (Stop was pressed).
    virtual void buildStopped() {}
};

/// The opener of the editor: the package list.
class HVSharingPackageEditorDelegate {
public:
    virtual ~HVSharingPackageEditorDelegate() = default;
    virtual void updateSharingPackages() = 0;
    virtual void cancelUpdatePackage() = 0;
};

/// The optional last step of a build: generate the package's iOS database and
/// add it to the package. generate() may work asynchronously; it must call done
/// exactly once, when finished or stopped.
class HVPackageDatabaseStep {
public:
    virtual ~HVPackageDatabaseStep() = default;
    virtual void generate(const std::string& packageTitle, const std::string& packagePath,
                          HVSharingPackageEditorListener* listener, std::function<void()> done) = 0;
    virtual void stop() = 0;
};

class HVSharingPackageEditor {
public:
    /// The smart-copy labels in the order the window shows them.
    static const std::vector<std::string>& smartCopyLabels();

    /// entry is a package list entry ("title", "path", ...) or the placeholder of
    /// a new package; update selects the button title "Update" over "Create".
    HVSharingPackageEditor(Plist entry, bool update);
    /// Stops a running build and waits for it.
    ~HVSharingPackageEditor();

    HVSharingPackageEditor(const HVSharingPackageEditor&) = delete;
    HVSharingPackageEditor& operator=(const HVSharingPackageEditor&) = delete;

    void setListener(HVSharingPackageEditorListener* listener) { listener_ = listener; }
    void setDelegate(HVSharingPackageEditorDelegate* delegate) { delegate_ = delegate; }
    void setDatabaseStep(std::shared_ptr<HVPackageDatabaseStep> step) { databaseStep_ = std::move(step); }
    /// Worker threads for digesting (0 = the builder's default).
    void setWorkerCount(unsigned workers) { workers_ = workers; }

    /// Fills the rows from the media folder and the package file.
    void loadCurrentSharingPackage();
    /// Adds every eligible file below folder (see the skip rules in the source).
    void addAllFilesAtRoot(const std::string& folder, bool syncOption);
    /// Files and folders chosen by the user. Anything outside the media root is
    /// refused and logged: its entry could not be found again by a peer. Returns
    /// how many chosen items were refused.
    std::size_t addFiles(const std::vector<std::string>& paths);
    bool doesFileAlreadyExist(const std::string& fileName) const;

    /// Re-marks every row by the rule of label ("Manual" changes nothing).
    void iOSSmartCopyControlClicked(const std::string& label);
    void checkRows(const std::vector<std::size_t>& indexes, bool shouldSync);
    void checkAll(bool shouldSync);
    void setRowChecked(std::size_t index, bool shouldSync);
    /// The file to reveal for a row: the file, or its folder when it is gone.
    std::string fileToRevealForRow(std::size_t index) const;

    /// "Create"/"Update" with rows: starts a build on a new thread and returns
    /// true. Otherwise asks a running build (and a database step) to stop.
    bool startOrStop();
    /// The build itself, on the calling thread (the thread started by
    /// startOrStop(), or a tool). False when stopped or nothing was written.
    bool buildSyncPackage();
    /// Waits for the build thread started by startOrStop().
    void waitForBuild();
    /// Asks a running build to stop after the file it is on.
    void requestStop();
    /// Deletes the placeholder of a new package, tells the delegate, closes.
    void cancelAction();

    // State the window shows and edits.
    std::vector<Plist> rows() const;
    std::size_t rowCount() const;
    const Plist& currentSharingPackage() const { return currentSharingPackage_; }
    bool isUpdate() const { return update_; }
    bool isRunning() const { return running_; }
    std::string buttonTitle() const;
    std::string statusText() const;
    const std::string& targetSyncPackagePath() const { return targetSyncPackagePath_; }
    const std::string& targetRootSmartDir() const { return targetRootSmartDir_; }
    std::string title() const { return title_; }
    void setTitle(const std::string& title) { title_ = title; }
    const std::string& smartCopyLabel() const { return smartCopyLabel_; }
    /// Selects a label without applying it (applying is iOSSmartCopyControlClicked).
    void setSmartCopyLabel(const std::string& label) { smartCopyLabel_ = label; }
    bool shouldAddiOSDatabaseToPackage() const { return shouldAddiOSDatabase_; }
    void setShouldAddiOSDatabaseToPackage(bool value) { shouldAddiOSDatabase_ = value; }
    /// Files of the last build that could not be read (they still got an entry).
    std::vector<std::string> unreadableFiles() const;
    /// Files left out because their names are not valid UTF-8 or hold control
    /// characters (no peer could read a package naming them), escaped for showing.
    std::vector<std::string> skippedNames() const;

private:
    void setStatus(const std::string& text);
    void setButtonTitle(const std::string& title);
    void resetProgressIndicator();
    std::string idleButtonTitle() const { return update_ ? "Update" : "Create"; }
    void generateiOSDatabase();
    void doneWithAction();
    void notifyRowsChanged();
    /// Whether a name relative to the media root may go into the package;
    /// otherwise it is logged and remembered for the status.
    bool acceptName(const std::string& relativeName);
    /// Appends a row and its name to the index; mutex_ held.
    void appendRowLocked(Plist row);
    /// Replaces every row and rebuilds the index; mutex_ held.
    void replaceRowsLocked(std::vector<Plist> rows);

    // The steps of buildSyncPackage.
    struct BuildRows;
    struct PackageWrite;
    BuildRows snapshotRows() const;
    void dropRowsWithUncleanNames(BuildRows& rows);
    std::optional<Plist> cachedEntryFor(const BuildRows& rows, std::size_t index) const;
    PackageWrite writePackageWhileBuilding(const BuildRows& rows);
    void reportEntryAdded(const std::string& fileName, std::size_t finished, std::size_t count, const Plist& entry);
    void backToIdle();
    void reportBuildStopped();
    std::size_t recordUnreadableFiles(const BuildRows& rows, const std::vector<bool>& unreadable);
    void reportWriteFailed(const HVError& error);
    std::string completedStatusText(std::size_t unreadableCount) const;
    void startDatabaseOrClose();
    void announceNewPackage();

    Plist currentSharingPackage_;
    bool update_;
    std::string targetSyncPackagePath_;
    std::string title_;
    std::string targetRootSmartDir_;
    std::string smartCopyLabel_;
    bool shouldAddiOSDatabase_ = false;
    unsigned workers_ = 0;

    mutable std::mutex mutex_;  // rows, status and button title
    std::vector<Plist> listOfFiles_;
    // The "fileName" of every row: rows are only ever appended or replaced whole,
    // so a set answers doesFileAlreadyExist without walking the rows.
    std::unordered_set<std::string> rowNames_;
    std::string status_;
    std::string buttonTitle_;
    std::vector<std::string> unreadable_;
    std::vector<std::string> skipped_;
    std::unordered_set<std::string> skippedSet_;
    std::string completedStatus_;

    std::atomic<bool> shouldStop_{false};
    std::atomic<bool> running_{false};
    std::thread buildThread_;
    HVSharingPackageEditorListener* listener_ = nullptr;
    HVSharingPackageEditorDelegate* delegate_ = nullptr;
    std::shared_ptr<HVPackageDatabaseStep> databaseStep_;
};

}  // namespace hv

#pragma once
// What the two external-drive pages do, without the pages: copy a local sharing
// package with every file it lists into a "Halvena" folder on a drive, or update
// the local folders from such a folder. The copy runs on a thread of its own and
// honours Stop after the file it is working on.
//
// Folder layout on the drive (the target folder):
//   Packages/<name>.sharingpackage   the package file
//   Media/<fileName>                 media files, by their name below the media root
//   <fileName>                       databases ("Databases/<file>.halvena")
//
// Everything read from a drive is untrusted: an entry whose name would leave its
// root, a database entry that is not a ".halvena" file, a source that is not a
// regular file, a target that is a folder and any symbolic link on the drive side
// are refused and counted as failures; nothing is read or written for them. The
// drive is walked from a handle on its folder for every file, so a folder swapped
// for a link during a copy is met as a link. A copied file takes its name only
// once it is on the disk with the package's size.
//
// Before anything is copied the target must be writable and have room for the
// files that need copying; otherwise nothing is copied and the reason is shown.
// The drive's package file is written last, and only when every file it lists is
// in place there.
#include "core/NotificationCenter.h"
#include "core/Plist.h"
#include "database/HViOSDatabaseGeneratorUtil.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hv {

/// How a copy ended, for the page's owner and the command-line tool.
struct HVHardDriveSyncResult {
    bool stopped = false;
    /// Entries of the package (the package file itself is not one).
    int fileCount = 0;
    int copiedCount = 0;
    /// Entries whose target already had the package's size.
    int upToDateCount = 0;
    /// One text per failed or refused entry: "<fileName>: <why>", or the refusal.
    std::vector<std::string> failures;
    /// What failed besides the entries: the package file, the final flush.
    std::vector<std::string> otherFailures;
    /// Why nothing was copied at all ("The drive is read-only"); empty when the copy ran.
    std::string refusal;
};

/// The page's side: every call arrives on the main thread.
class HVHardDriveSyncListener {
public:
    virtual ~HVHardDriveSyncListener() = default;
    /// Texts, image and which controls show changed (read them from the engine).
    virtual void directionChanged() = 0;
    virtual void syncPackagesChanged() = 0;
    virtual void targetPathChanged(const std::string& path) = 0;
    virtual void fromSyncPackageChanged(const std::string& path) = 0;
    virtual void statusChanged(const std::string& text) = 0;
    virtual void startOrStopTitleChanged(const std::string& title) = 0;
    virtual void progressChanged(double value, double max) = 0;
    /// A critical alert with the one button "OK", shown modally; the copy waits for it.
    virtual void showAlert(const std::string& message, const std::string& informativeText) = 0;
    /// After the last status of a copy, its summary included.
    virtual void syncEnded(const HVHardDriveSyncResult& result) { (void)result; }
};

class HVHardDriveSyncEngine {
public:
    // Directions.
    static constexpr const char* kToHardDrive = "toHardDrive";
    static constexpr const char* kFromHardDrive = "fromHardDrive";

    // Texts.
    static constexpr const char* kToTitle = "Copy to External Hard Drive";
    static constexpr const char* kFromTitle = "Update from External Hard Drive";
    static constexpr const char* kToExplanation =
        "This will sync all the files in the selected Sharing Package to your external hard drive.";
    static constexpr const char* kFromExplanation =
        "This will sync all the files in the selected Sharing Package from your external hard drive.";
    static constexpr const char* kToLabel = "To:";
    static constexpr const char* kFromLabel = "From:";
    static constexpr const char* kExportImage = "ExportTo.png";
    static constexpr const char* kImportImage = "ImportFrom.png";
    static constexpr const char* kSelectOne = "Select One";
    static constexpr const char* kStart = "Start";
    static constexpr const char* kStop = "Stop";
    static constexpr const char* kInspecting = "Inspecting: {}";
    static constexpr const char* kCopying = "Copying: {}";
    static constexpr const char* kCopyingPackage = "Copying Sharing Package";
    static constexpr const char* kComparing = "Comparing contents...";
    static constexpr const char* kCompareContents = "Compare contents too (slower)";
    static constexpr const char* kComplete = "Complete";
    static constexpr const char* kFailureText = "Source: {}, Target: {}";
    static constexpr const char* kAllFailedMessage = "Sync failed.";
    static constexpr const char* kAllFailedStatus = "All {} Files Failed";
    static constexpr const char* kSomeFailedMessage = "Some files failed.";
    static constexpr const char* kSomeFailedInformative = "{} files failed. Please try again later. Files:\n{}";
    static constexpr const char* kSomeFailedStatus = "{} of {} Files Failed";
    /// The alert names this many failures, then how many more there were.
    static constexpr int kFailuresShown = 5;
    static constexpr const char* kMoreFailures = "and {} more";
    static constexpr const char* kPackageFailedStatus = "Sharing Package Failed";
    static constexpr const char* kPackageNotCopied =
        "The Sharing Package was not copied to the drive: {} of its files are not there.";
    static constexpr const char* kPackageFailed = "The Sharing Package could not be copied: {}";
    static constexpr const char* kFlushFailed = "The drive could not be flushed: {}";
    static constexpr const char* kSameFileOnDrive =
        "it is the same file on the drive as \"{}\" (the drive does not tell capitals from small letters)";
    // Why a copy did not start.
    static constexpr const char* kDriveReadOnly = "The drive is read-only";
    static constexpr const char* kDriveNeedsRoom = "The drive needs {} MB more";
    static constexpr const char* kFolderReadOnly = "The folder {} is read-only";
    static constexpr const char* kFolderNeedsRoom = "The folder {} needs {} MB more";
    static constexpr const char* kDriveFolderIsLink = "Refusing the drive folder {}: it is a symbolic link";
    static constexpr const char* kDriveFolderUnusable = "Cannot use the drive folder {}: {}";
    static constexpr const char* kNothingCopied = "Nothing was copied.";
    static constexpr const char* kFolderPanelTitle = "Select a folder";
    static constexpr const char* kPackagePanelTitle = "Select a Sharing Package to import";
    static constexpr const char* kMediaFolderName = "Media";

    /// host may be null (a tool): databases are then registered without a reload.
    HVHardDriveSyncEngine(HVHardDriveSyncListener& listener, HVDatabaseHost* host);
    /// Asks a running copy to stop and waits for the file it is copying.
    ~HVHardDriveSyncEngine();
    HVHardDriveSyncEngine(const HVHardDriveSyncEngine&) = delete;
    HVHardDriveSyncEngine& operator=(const HVHardDriveSyncEngine&) = delete;

    /// Fills the package menu and follows "NewSharingPackageNotification" from then on.
    void awakeFromNib();
    void setTargetAction(const std::string& action) { targetAction_ = action; }
    const std::string& targetAction() const { return targetAction_; }
    bool isToHardDrive() const { return targetAction_ == kToHardDrive; }
    /// Fixes texts, image and controls for the direction and clears the status.
    void setupDirection();
    /// "Select One" followed by the local package names; the selection stays when it still exists.
    void populateSyncPackages();

    /// The chosen folder, or its "Halvena" subfolder unless it is one; remembered
    /// under "lastUsedTargetURL" when asked.
    void selectTargetPath(const std::string& chosenFolder, bool remember = true);
    /// A package file on the drive; the target folder is the folder two levels above it.
    void selectFromSyncPackage(const std::string& packageFile);
    void setSelectedSyncPackage(const std::string& title) { selectedSyncPackage_ = title; }
    /// Starts a copy when the inputs are valid; otherwise asks a running one to stop.
    void startOrStopSync();
    bool areSyncInputsValid() const;

    // What the page shows.
    const std::string& titleText() const { return titleText_; }
    const std::string& explanationText() const { return explanationText_; }
    const std::string& toFromText() const { return toFromText_; }
    const std::string& imageName() const { return imageName_; }
    bool packageMenuHidden() const { return packageMenuHidden_; }
    bool fromSyncPackageHidden() const { return fromSyncPackageHidden_; }
    bool selectTargetButtonHidden() const { return selectTargetButtonHidden_; }
    const std::vector<std::string>& syncPackages() const { return syncPackages_; }
    const std::string& selectedSyncPackage() const { return selectedSyncPackage_; }
    const std::string& targetPath() const { return targetPath_; }
    const std::string& fromSyncPackage() const { return fromSyncPackage_; }
    const std::string& status() const { return status_; }
    const std::string& startOrStopTitle() const { return startOrStopTitle_; }
    bool isSyncing() const { return isSyncing_->load(); }
    /// Import only: also read files of the package's size and replace those whose
    /// contents differ from it (a repair).
    void setComparesContents(bool value) { compareContents_ = value; }
    bool comparesContents() const { return compareContents_; }
    /// True from Start until the copy's end has reached the main thread.
    bool isRunning() const { return running_; }

    /// The text form of a list of texts in the alert: "(\n    \"a\",\n    \"b\"\n)".
    static std::string arrayDescription(const std::vector<std::string>& texts);
    /// The target folder for a chosen folder.
    static std::string targetFolderForChosenFolder(const std::string& chosenFolder);

private:
    friend class HVHardDriveSyncRun;
    struct Job;
    struct Shared;
    /// Hands fn to the main thread, after everything handed over before it; work
    /// that may be replaced gives way to the next such work handed over before it ran.
    static void toMain(const std::shared_ptr<Shared>& shared, std::function<void()> fn, bool mayBeReplaced = false);
    /// Runs fn on the main thread and waits for it; false (fn never runs) when the
    /// engine went away first.
    static bool onMainAndWait(const std::shared_ptr<Shared>& shared, std::function<void()> fn);
    static void drain(const std::shared_ptr<Shared>& shared);
    void syncSyncPackage(std::shared_ptr<Job> job);
    /// The failure summary: the entries' failures counted against the entries, the others added.
    void reportFailedFiles(const HVHardDriveSyncResult& result);
    void resetProgressIndicator();
    void setStatus(const std::string& text);
    void setStartOrStopTitle(const std::string& title);
    void finish(const HVHardDriveSyncResult& result);

    HVHardDriveSyncListener& listener_;
    HVDatabaseHost* host_;
    std::string targetAction_;
    std::string titleText_, explanationText_, toFromText_, imageName_;
    bool packageMenuHidden_ = false;
    bool fromSyncPackageHidden_ = false;
    bool selectTargetButtonHidden_ = false;
    std::vector<std::string> syncPackages_;
    std::string selectedSyncPackage_ = kSelectOne;
    std::string targetPath_;
    std::string fromSyncPackage_;
    std::string status_;
    std::string startOrStopTitle_ = kStart;
    double progressValue_ = 0;
    double progressMax_ = 100;
    bool running_ = false;
    bool compareContents_ = false;
    /// Read by the copy after each file; cleared by Stop.
    std::shared_ptr<std::atomic<bool>> isSyncing_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    ScopedObserver newPackageObserver_;
};

}  // namespace hv

#pragma once
// Turns one sharing package into one iOS database: a fresh store named after the
// package, holding one module with a media object per video or picture, filed by
// the package's rules, with the chapter markers of every video.
#include "core/Plist.h"
#include "database/HVDatabaseHost.h"
#include "media/KDScriptureUtility.h"
#include "media/MovieReadAhead.h"
#include "packages/HVSharingPackageFile.h"
#include "store/HVMedia.h"
#include "store/HVPicture.h"
#include "store/ManagedObjectContext.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hv {

/// Told once when a run has ended, finished or cancelled (on the run's thread).
class HViOSDatabaseGeneratorUtilDelegate {
public:
    virtual ~HViOSDatabaseGeneratorUtilDelegate() = default;
    virtual void doneWithAction() = 0;
};

/// The progress bar and status text a run drives (a page, or a tool's output).
class HVGeneratorProgress {
public:
    virtual ~HVGeneratorProgress() = default;
    virtual void setMaxValue(double max) = 0;
    virtual double maxValue() const = 0;
    virtual void incrementBy(double delta) = 0;
    /// Minimum 0, value 0, maximum 100.
    virtual void reset() = 0;
    virtual void setStatus(const std::string& text) = 0;
};

class HViOSDatabaseGeneratorUtil {
public:
    HViOSDatabaseGeneratorUtil();

    HViOSDatabaseGeneratorUtilDelegate* delegate = nullptr;
    HVDatabaseHost* host = nullptr;
    HVGeneratorProgress* progressIndicator = nullptr;
    /// Kept for callers; a run does not read it.
    std::string databaseKey;
    /// Set from any thread to cancel a run; read before each file.
    std::atomic<bool> shouldStop{false};

    /// Closes the application's stores and deletes the package's old database.
    void prepareDatabase(const std::string& packageName);
    /// A whole run for the package (on a background thread in the application).
    void addHVMediasToiOSDatabase(const std::string& packageName);
    /// A media object for a movie, or an empty handle when it is not a valid movie.
    HVMedia makeHVMediaFromFile(const std::string& path, const std::string& relativePath, const std::string& root,
                                std::int64_t sortIndex);
    /// A picture object, or an empty handle when it is not a valid picture.
    HVPicture makeHVPictureFromFile(const std::string& path, const std::string& relativePath, const std::string& root,
                                    std::int64_t sortIndex);
    void resetProgressIndicator();

    /// Files examined in the last run that went into the database, and those left out
    /// because they were not valid movies or pictures.
    int addedCount() const { return added_; }
    int ignoredCount() const { return ignored_; }
    /// Why the last run failed (its final status): the package could not be read,
    /// the store or the load list could not be written. Empty after a run that
    /// finished or was cancelled.
    const std::string& failure() const { return failure_; }

    static std::string databasesDirectory();
    /// The database file of a package: databases folder / name.halvena.
    static std::string databasePathForPackage(const std::string& packageName);
    static Plist::ArrayItems databasesToLoad();
    /// Lists the database (file name with extension) in the load list once; false
    /// (error set, logged) when the list cannot be written.
    static bool addNewDatabase(const std::string& databaseName, HVError* error = nullptr);
    static void deleteOldDatabase(const std::string& packageName);
    /// Takes the store of that file out of the application's coordinator.
    static void unloadDatabase(const std::string& path, PersistentStoreCoordinator* applicationCoordinator);
    /// Puts the database's entry first in the package of the same name (no
    /// duplicate). A package that is missing or cannot be read is not written
    /// over: false (error set, logged).
    static bool addNewDatabaseToSharingPackage(const std::string& databaseName, HVError* error = nullptr);

    static constexpr const char* kCompleteStatus = "Complete.";
    static constexpr const char* kCanceledStatus = "Canceled.";

private:
    /// The same, starting from readBefore (taken) when the package still has
    /// stamp, the one it had before readBefore was read from it.
    static bool addNewDatabaseToSharingPackage(const std::string& databaseName, HVError* error, Plist* readBefore,
                                               std::optional<HVSharingPackageFile::Stamp> stamp);
    void setStatus(const std::string& text);
    std::string completeStatus() const;
    HVMedia makeHVMedia(const MovieReadAhead::Reading& reading, const std::string& path,
                        const std::string& relativePath, const std::string& root, std::int64_t sortIndex,
                        std::optional<std::int64_t> fileSize);

    // The steps of addHVMediasToiOSDatabase.
    struct RunFiles;
    struct StoreRun;
    void clearRunResults();
    void endFailed(const std::string& why);
    std::vector<std::string> cleanFileNames(const Plist& package);
    StoreRun openStore(const std::string& databasePath);
    void saveOnTheWay(StoreRun& run);
    void addModuleForRoot(const std::string& root, std::size_t rootIndex, const std::string& mediaRoot, RunFiles& files,
                          StoreRun& run);
    void commitStore(StoreRun& run);
    void discardStore(const std::string& packageName, StoreRun& run);
    void closeStore(StoreRun& run);
    void offerNewDatabase(const std::string& packageName, Plist& package,
                          std::optional<HVSharingPackageFile::Stamp> packageStamp);

    ManagedObjectContext managedObjectContext_;
    KDScriptureUtility sUtil_;
    std::shared_ptr<PersistentStore> store_;
    int added_ = 0;
    int ignored_ = 0;
    bool packageExists_ = false;
    std::string failure_;
    std::vector<std::string> skippedNames_;  // escaped for showing
    // Files left out because they could not be read as media: name (escaped) and why.
    std::vector<std::pair<std::string, std::string>> unreadable_;
};

}  // namespace hv

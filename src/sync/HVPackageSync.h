#pragma once
// What both sync transports (network and drive) decide alike about a package
// entry that arrives from elsewhere: whether its name is acceptable, where it
// lands here, how a received file replaces the local one, and how a received
// database reaches the application. Each rule lives here once.
#include "core/HVError.h"
#include "core/Plist.h"
#include "database/HVDatabaseHost.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace hv {

/// How a transport tells a database entry from a media entry.
enum class HVDatabaseEntryRule {
    /// The name ends in ".halvena"; only its last component names the store (network sync).
    ByExtension,
    /// The entry's "iOSDatabase" flag; its name must then name a ".halvena" file (drive sync).
    ByFlag,
};

/// The local folders a received entry lands in, and those it may never land in.
struct HVSyncFolders {
    std::string mediaRoot;
    std::string databases;
    /// The packages and databases folders and the program's settings, data and
    /// state folders: no media entry may resolve into one of them.
    std::vector<std::string> protectedFolders;
    /// The same folders with their links resolved, once for a whole run (filled
    /// by current(); resolved again per entry when empty).
    std::vector<std::string> resolvedProtectedFolders;

    /// The folders as the settings and the environment give them now.
    static HVSyncFolders current();
};

struct HVSyncDestination {
    std::string path;
    bool database = false;
    /// Nothing is there yet (seen on the way, with a landing cache); false when not known.
    bool absent = false;
};

/// Where the folders of a package's entries resolve to (links followed), kept over
/// one pass through its entries so that each entry costs one lstat of its own name
/// rather than a resolution of every component. One thread.
struct HVLandingCache {
    std::unordered_map<std::string, std::string> resolvedFolders;
};

class HVPackageSync {
public:
    /// Why a name received from elsewhere is refused, or nullopt: the safe-path
    /// rules, and no component may begin with "." (hidden files are where shells,
    /// keys, autostart entries and our own lists live).
    static std::optional<std::string> refusalReason(std::string_view name);

    /// Whether entry is a database under rule.
    static bool isDatabaseEntry(const Plist& entry, HVDatabaseEntryRule rule);

    /// Where entry lands here, or nullopt with an error whose description says
    /// why it is refused ("Refusing unsafe file name …", "Refusing database entry …",
    /// "Refusing … : it would land in …").
    /// With a cache, the folders already resolved in this pass are not resolved again
    /// (the entry's own name is still looked at: a link there is followed).
    static std::optional<HVSyncDestination> destinationFor(const Plist& entry, HVDatabaseEntryRule rule,
                                                           const HVSyncFolders& folders, HVError* error,
                                                           HVLandingCache* cache = nullptr);

    /// Puts a received and verified file in place: flushed to disk, given the mode
    /// of a newly created file, renamed over destination (never over a folder) and
    /// the rename flushed. The staging file must be beside destination.
    static bool installReceivedFile(const std::string& staging, const std::string& destination, HVError* error);
    /// The same, but for the flush of the folder, which the caller does (HVFileInstaller:
    /// once for the files of a batch); mode: the new file's.
    static bool installReceivedFileUnsynced(const std::string& staging, const std::string& destination, mode_t mode,
                                            HVError* error);

    /// Registers a database that arrived in the load list and has the application
    /// reopen its stores so that the navigation list shows it. Main thread.
    static void registerReceivedDatabase(const std::string& path, HVDatabaseHost* host);

    /// Whether the file system holding folder (or its nearest existing parent) has
    /// bytes free for an unprivileged writer; the error says how much is missing.
    static bool hasRoomFor(const std::string& folder, std::uint64_t bytes, HVError* error);
    /// The bytes free for an unprivileged writer on the file system of folder (or of
    /// its nearest existing parent); none when that cannot be told.
    static std::optional<std::uint64_t> availableBytes(const std::string& folder);
    /// "Not enough room on the disk: it needs N MB more".
    static HVError noRoomError(std::uint64_t missing);
};

/// Puts received files in place as installReceivedFile does, a few at a time and off
/// the caller's thread: each file is flushed on one of a small pool of threads and
/// renamed only after its own flush; a folder is flushed once for the files renamed
/// into it since its last flush (when the pool runs out of work, or every few files),
/// and only then is each of them reported, on the main queue: a file reported in
/// place is in place on the disk. Whatever was given is finished before the
/// installer is destroyed.
class HVFileInstaller {
public:
    /// On the main queue: the file is in place (no error), or why not (nothing
    /// was renamed then).
    using Done = std::function<void(const std::optional<HVError>& error)>;
    /// Files renamed into one folder before it is flushed while more work waits.
    static constexpr std::size_t kFolderBatch = 16;
    /// How long the folders wait for more files once every file given is renamed.
    static constexpr std::chrono::milliseconds kFolderDelay{20};

    explicit HVFileInstaller(std::size_t threads = 4);
    ~HVFileInstaller();
    HVFileInstaller(const HVFileInstaller&) = delete;
    HVFileInstaller& operator=(const HVFileInstaller&) = delete;

    /// staging must be beside destination; mode: the new file's.
    void install(const std::string& staging, const std::string& destination, mode_t mode, Done done);
    /// No more files are coming for now: the folders are flushed without waiting for more.
    void flushNow();
    /// Waits until every file given is in place (or failed) and its folder flushed;
    /// their reports are on the main queue by then.
    void wait();

private:
    struct Job {
        std::string staging, destination;
        mode_t mode = 0;
        Done done;
    };
    void work();

    std::size_t threadCount_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<Job> jobs_;
    std::size_t busy_ = 0;      // threads flushing and renaming a file
    std::size_t flushing_ = 0;  // threads flushing folders
    // Renamed into each folder, waiting for its flush.
    std::map<std::string, std::vector<Job>> renamed_;
    bool delaying_ = false;  // a thread waits a moment before flushing the folders
    bool urgent_ = false;    // flushNow(): no waiting
    bool stopping_ = false;
};

}  // namespace hv

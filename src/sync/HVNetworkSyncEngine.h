#pragma once
// What the update-from-network page does, without the page: the server menu, the
// chosen server's package index and package menu, the package download, the list
// of files to fetch and the download queue with its verification of every file.
// Every call is made, and every listener call arrives, on the main thread.
//
// Everything from the server is untrusted: package names from the index that are
// not one plain name are not offered; a file entry whose name would leave the
// media root (or the database folder) becomes a failure row and nothing is
// requested or written for it. A file is received into a hidden partial file
// beside its destination, verified there, and only then renamed over it, so a
// broken transfer never replaces a good local copy. The partial file is named by
// the entry and the start of its digest, so a later run (after Stop, a lost
// connection or a crash) asks only for the rest of that version of the file.
#include "core/Clock.h"
#include "core/MainThreadGate.h"
#include "core/NotificationCenter.h"
#include "core/Plist.h"
#include "database/HVDatabaseHost.h"
#include "net/client/HTTPRequest.h"
#include "net/client/HTTPRequestQueue.h"
#include "net/dnssd/DNSSDResolver.h"
#include "packages/HVFileWrapper.h"
#include "sync/ServerBrowser.h"

#include <sys/types.h>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace hv {

class HVFileInstaller;

/// One item of the server menu.
struct HVServerMenuItem {
    enum class Kind { Item, Heading, Separator };
    Kind kind = Kind::Item;
    std::string title;
    int indentation = 0;
    bool enabled = true;
    /// The remote server entry ("serverName", "serverURL", "serverPort"); none for
    /// "Select One", headings, separators and "Add new remote server...".
    std::optional<Plist> server;
};

/// The page's side.
class HVNetworkSyncListener {
public:
    virtual ~HVNetworkSyncListener() = default;
    virtual void statusChanged(const std::string& text) { (void)text; }
    virtual void downloadStatusChanged(const std::string& text) { (void)text; }
    virtual void bandwidthTextChanged(const std::string& text) { (void)text; }
    virtual void serverMenuChanged() {}
    virtual void packageMenuChanged() {}
    /// Rows added, removed or changed (icons, ticks, messages).
    virtual void fileListChanged() {}
    /// The file list of a fetched package is complete (Start is enabled).
    virtual void fileListBuilt() {}
    virtual void startOrStopChanged() {}
    /// indeterminate: a search runs (the bar animates).
    virtual void progressChanged(double value, double max, bool indeterminate) {
        (void)value, (void)max, (void)indeterminate;
    }
    /// A server wants credentials: show the prompt and answer with connect() or
    /// cancelAuthentication() (now or later, on the main thread).
    virtual void credentialsNeeded() = 0;
    /// The add-server alert; answer with addNewRemoteServer().
    virtual void showAddServerAlert() {}
    /// A file arrived, was verified and is in place at path.
    virtual void fileReceived(const std::string& path) { (void)path; }
    /// A queue run ended ("Finished downloading." is shown).
    virtual void downloadsFinished() {}
    /// The package request failed ("Error downloading sharing package").
    virtual void packageFailed() {}
    /// The index request ended, well or not.
    virtual void indexEnded() {}
};

class HVNetworkSyncEngine {
public:
    // Texts.
    static constexpr const char* kSelectOne = "Select One";
    static constexpr const char* kRemoteServersHeading = "Remote Servers";
    static constexpr const char* kNearbyServersHeading = "Nearby Servers";
    static constexpr const char* kAddNewRemoteServer = "Add new remote server...";
    static constexpr const char* kThisComputer = " (this computer)";
    static constexpr const char* kSearching = "Searching for Halvena on WiFi...";
    static constexpr const char* kIndexFailed = "Failed to download Package Index";
    static constexpr const char* kNoPackages = "Error: Didn't find any sharing packages on: {}";
    static constexpr const char* kChecking = "Checking Sharing Package...";
    static constexpr const char* kDownloadingPackage = "Downloading Sharing Package...";
    static constexpr const char* kPackageFailed = "Error downloading sharing package";
    static constexpr const char* kInvestigating = "Investigating...";
    static constexpr const char* kFoundFiles = "Found {} file{} to download ({})";
    static constexpr const char* kNothingFound = "Nothing found to download.";
    static constexpr const char* kRefreshing = "Refreshing...";
    static constexpr const char* kFinished = "Finished downloading.";
    static constexpr const char* kCannotInstall = "Cannot install the package: ";
    static constexpr const char* kLoginCancelled = "Log-in cancelled";
    static constexpr const char* kStopped = "Stopped. {} file{} arrived.";
    static constexpr const char* kLostConnection = "Lost the connection to {}. {} file{} arrived.";
    static constexpr const char* kChooseServer = "Choose a server first.";
    static constexpr const char* kChoosePackage = "Choose a package first.";
    static constexpr const char* kBandwidth = "{} / second ({} remaining)";
    static constexpr const char* kFailMessage = "Message: {}\nURL: {}";
    static constexpr const char* kVerificationFailed =
        "File failed verification test. This could be a flaw in the remote package, or a broken download. Please "
        "retry. Detailed reason: {}";
    static constexpr const char* kStart = "Start";
    static constexpr const char* kStop = "Stop";
    static constexpr const char* kFailImage = "fail.png";
    static constexpr const char* kWarningImage = "warning.png";
    static constexpr const char* kUserInfoKey = "hvAdvancedMedia";
    static constexpr const char* kServerNameKey = "serverName";
    static constexpr const char* kServerURLKey = "serverURL";
    static constexpr const char* kServerPortKey = "serverPort";
    /// Tables of at most this many rows ask the server for every size first.
    static constexpr std::size_t kAccurateProgressRows = 10;
    /// Suffix of the hidden file a download is received into, beside its destination,
    /// for an entry without a digest (such a file is never continued).
    static constexpr const char* kStagingSuffix = ".halvena-download";
    /// Suffix of the partial file of an entry with a digest: ".NAME.<first 16 hex
    /// digits of the digest>.halvena-partial", kept until the file is complete.
    static constexpr const char* kPartialSuffix = ".halvena-partial";
    static constexpr const char* kPausedAt = "paused at {} %";
    static constexpr const char* kResumable = "resumable, {} left";
    /// The partial file an entry's download goes to, beside destination; none for an
    /// entry without a usable digest.
    static std::optional<std::string> partialPathFor(const std::string& destination, const Plist& entry);

    explicit HVNetworkSyncEngine(HVNetworkSyncListener& listener);
    /// Cancels every transfer still running.
    ~HVNetworkSyncEngine();
    HVNetworkSyncEngine(const HVNetworkSyncEngine&) = delete;
    HVNetworkSyncEngine& operator=(const HVNetworkSyncEngine&) = delete;

    /// Builds the server menu and follows "RemoteServersChanged" from then on.
    void awakeFromNib();

    // ---- servers ----
    /// Rebuilds the server menu from the settings and starts a new search.
    void populateAvailableServers();
    const std::vector<HVServerMenuItem>& serverMenu() const { return serverMenu_; }
    int selectedServerIndex() const { return selectedServer_; }
    /// A server menu item was chosen.
    void serverPopUpButtonAction(int index);
    /// Chooses a server not in the menu (the tool's URL).
    void chooseServer(const Plist& server);
    /// "OK" of the add-server alert with the three fields.
    void addNewRemoteServer(const std::string& name, const std::string& url, const std::string& port);
    /// A nearby service was resolved: adds its item below "Nearby Servers". address
    /// is the text form used in the URL (dotted IPv4, or a bracketed IPv6 address).
    void serverResolved(const std::string& name, const std::string& address, int port, bool isThisComputer);
    /// A nearby service was resolved: listed under its address, as this computer's
    /// own when its name is ownServiceName().
    void serviceResolved(const DNSSDResolvedService& resolved);
    /// The search ended without anything to resolve.
    void searchEnded();
    /// The name this copy's own sharing service is announced under (empty when
    /// none): that server is listed as " (this computer)" and cannot be chosen.
    std::function<std::string()> ownServiceName;
    /// The text used in a server URL for a resolved service: its first IPv4
    /// address, else its first IPv6 address in brackets (with the interface as
    /// zone for a link-local one); empty without addresses.
    static std::string addressText(const DNSSDResolvedService& service);
    bool isSyncing() const { return isSyncing_; }
    std::vector<Plist> localServers() const { return localServers_; }
    /// The base URL of the chosen server ("serverURL:serverPort"); empty without one.
    std::string serverURL() const;
    std::string selectedServerTitle() const;

    // ---- index and packages ----
    void downloadRemoteSharingPackageIndex();
    void refreshSyncPackages();
    const std::vector<std::string>& packageMenu() const { return packageMenu_; }
    const std::string& selectedPackageTitle() const { return selectedPackage_; }
    void selectPackage(const std::string& title) { selectedPackage_ = title; }
    /// A package was chosen: fetches it and builds the file list.
    void syncPackagePopUpButtonAction();
    const std::vector<Plist>& currentSyncPackages() const { return currentSyncPackages_; }
    /// Entries of the index that count (shared or not); the single-entry rule uses it.
    std::size_t indexEntryCount() const { return indexEntryCount_; }

    // ---- files ----
    const std::vector<std::shared_ptr<HVFileWrapper>>& listOfFilesToDownload() const;
    /// The rows in table order (by title).
    std::vector<std::shared_ptr<HVFileWrapper>> sortedRows() const;
    /// True for a row whose entry was refused before any transfer.
    bool isRefused(const HVFileWrapper& row) const { return refused_.count(&row) != 0; }
    void checkAll(bool value);
    void setShouldDownload(const std::shared_ptr<HVFileWrapper>& row, bool value);
    void refreshDownloads();
    /// Also list files of the right size whose content differs (every such file is
    /// read and digested when the list is built).
    void setComparesContents(bool value) { comparesContents_ = value; }
    bool comparesContents() const { return comparesContents_; }
    /// "paused at 61 %" for a row stopped midway, "resumable, 12.3 MB left" for a
    /// row whose partial file a run left; empty otherwise.
    std::string rowStateText(const HVFileWrapper& row) const;
    /// The bytes of the row's file already on disk in its partial file.
    std::uint64_t partialBytes(const HVFileWrapper& row) const;
    void startOrStop();
    const std::string& startOrStopTitle() const { return startOrStopTitle_; }
    bool startOrStopEnabled() const { return startOrStopEnabled_; }
    bool isDownloading() const { return networkQueue_ != nullptr; }
    static void throttleBandwidth(bool on);
    /// Puts the fetched package in place of the installed one (Start does this
    /// first); false, with packageProblem() saying why, when it cannot.
    bool moveTempPackageFileIntoPlace();
    /// Why the package of this run could not be fetched, read or installed
    /// ("the package from SERVER cannot be read: REASON"); empty otherwise.
    const std::string& packageProblem() const { return packageProblem_; }
    /// The application, so that a database that arrives shows at once; none in a tool.
    void setDatabaseHost(HVDatabaseHost* host) { host_ = host; }
    std::uint64_t totalBytesToDownload() const { return totalBytesToDownload_; }

    // ---- credentials ----
    void connect(const std::string& userid, const std::string& password);
    void cancelAuthentication();
    void toggleUseKeychain() { useKeychain_ = !useKeychain_; }
    void setUseKeychain(bool value) { useKeychain_ = value; }
    /// True while the question follows an answer the server did not accept.
    bool credentialsWereRefused() const { return credentialsRefused_; }
    bool useKeychain() const { return useKeychain_; }

    // ---- what the page shows ----
    const std::string& status() const { return status_; }
    const std::string& downloadStatus() const { return downloadStatus_; }
    const std::string& bandwidthText() const { return bandwidthText_; }

    /// "Found 2 files to download (1.5 KB)" and the like, for the rows of the list.
    void updateStatusMessage();

private:
    class RequestAdapter;
    class QueueAdapter;
    class BrowserAdapter;
    friend class RequestAdapter;
    friend class QueueAdapter;
    friend class BrowserAdapter;

    void initServerBrowser();
    void searchForServers();
    void authenticationNeededForRequest(const HTTPRequestPtr& request);
    void answerCredentialsQuestion();
    void indexFinished(const HTTPRequestPtr& request);
    void indexFailed(const HTTPRequestPtr& request);
    void populateSyncPackages();
    void prepareWork();
    void packageFinished(const HTTPRequestPtr& request);
    void packageFailed(const HTTPRequestPtr& request);
    void populateListOfFilesToDownload();
    void finishFileList(const std::set<std::string>& folders);
    void removeStalePartials(const std::set<std::string>& folders);
    void stopComparingContents();
    HTTPRequestPtr fileRequestFor(const std::shared_ptr<HVFileWrapper>& row);
    void doNetworkOperations();
    void requestDidStart(const HTTPRequestPtr& request);
    void requestFinished(const HTTPRequestPtr& request);
    void requestFailed(const HTTPRequestPtr& request);
    void installFinished(const std::shared_ptr<HVFileWrapper>& row, const std::string& staging,
                         const std::string& destination, const std::string& url, const std::optional<HVError>& error);
    void queueFinished();
    void updateStatusMessageSoon();
    void endQueue();
    void resetProgressIndicator();
    void updateBandwidthUsageIndicator();
    std::uint64_t bytesRemaining() const;
    void showRunProgress();
    void checkDownloadStatus(const HTTPRequestPtr& request);
    void recomputeTotalBytes();
    void emptyFileList();
    void setStatus(const std::string& text);
    void setDownloadStatus(const std::string& text);
    void setStartOrStop(const std::string& title, bool enabled);
    void setProgress(double value, double max, bool indeterminate);
    std::shared_ptr<HVFileWrapper> rowOf(const HTTPRequestPtr& request) const;
    void removeRow(const HVFileWrapper* row);
    void compactRows() const;
    std::string hiddenPackagePath() const;

    HVNetworkSyncListener& listener_;
    std::unique_ptr<RequestAdapter> indexDelegate_;
    std::unique_ptr<RequestAdapter> packageDelegate_;
    std::unique_ptr<QueueAdapter> queueDelegate_;
    std::vector<HVServerMenuItem> serverMenu_;
    int selectedServer_ = -1;
    std::optional<Plist> chosenServer_;
    std::vector<Plist> localServers_;
    bool isSyncing_ = false;
    std::vector<Plist> currentSyncPackages_;
    std::size_t indexEntryCount_ = 0;
    std::vector<std::string> packageMenu_;
    std::string selectedPackage_;
    std::string fetchedPackage_;
    bool fetchedPackageReadable_ = false;
    std::string packageReadError_;
    // In table order; rows that left are marked in removed_ and dropped in bulk.
    mutable std::vector<std::shared_ptr<HVFileWrapper>> files_;
    mutable std::unordered_set<const HVFileWrapper*> removed_;
    std::set<const HVFileWrapper*> refused_;
    // Rows listed and not refused, and the sum of their sizes (the status text).
    std::size_t listedCount_ = 0;
    double listedSize_ = 0;
    std::string packageProblem_;
    HVDatabaseHost* host_ = nullptr;
    std::shared_ptr<HTTPRequestQueue> networkQueue_;
    HTTPRequestPtr indexRequest_;
    HTTPRequestPtr packageRequest_;
    std::string indexPath_;
    TimerId updateGUITimer_ = 0;
    TimerId searchTimer_ = 0;
    std::unique_ptr<BrowserAdapter> browserDelegate_;
    std::unique_ptr<ServerBrowser> serverBrowser_;
    std::vector<std::unique_ptr<DNSSDResolver>> resolvers_;
    std::uint64_t totalBytesToDownload_ = 0;
    std::string startOrStopTitle_ = kStart;
    bool startOrStopEnabled_ = true;
    std::string status_, downloadStatus_, bandwidthText_;
    double progressValue_ = 0, progressMax_ = 100;
    // Credentials.
    bool authCanceled_ = false;
    bool useKeychain_ = true;
    std::string userid_, password_;
    HTTPRequestPtr askingRequest_;
    // The request whose log-in the user cancelled (only compared, never used).
    const HTTPRequest* cancelledLogin_ = nullptr;
    bool lastAnswerWasConnect_ = false;
    bool credentialsRefused_ = false;
    // How the current run ends.
    bool stopRequested_ = false;
    bool connectionLost_ = false;
    std::size_t receivedThisRun_ = 0;
    // The bytes this run set out to fetch, and the request under way.
    std::uint64_t runTotalBytes_ = 0;
    std::weak_ptr<HTTPRequest> currentRequest_;
    std::vector<HTTPRequestPtr> waitingRequests_;
    ScopedObserver remoteServersObserver_;
    // Resuming and comparing contents.
    bool comparesContents_ = false;
    std::map<const HVFileWrapper*, std::uint64_t> partialBytes_;
    std::set<const HVFileWrapper*> paused_;
    // Rows whose resumed file failed its digest and are being fetched whole once more.
    std::set<const HVFileWrapper*> fetchedWholeAgain_;
    std::thread compareThread_;
    std::shared_ptr<std::atomic<bool>> compareCancel_;
    unsigned listGeneration_ = 0;
    // Received files are put in place by the installer, a few at a time off this
    // thread (flushed, renamed, their folder flushed); a row leaves when its file is
    // in place. The run ends when the queue and the installer are both done.
    std::unique_ptr<HVFileInstaller> installer_;
    std::size_t installsInFlight_ = 0;
    bool queueEndWaits_ = false;
    mode_t runFileMode_ = 0666;  // a new file's mode, read once a run
    // The "Found N files" line moves at most a few times a second during a run.
    Clock::TimePoint lastStatusUpdate_{};
    bool statusStale_ = false;
    MainThreadGate gate_;
};

}  // namespace hv

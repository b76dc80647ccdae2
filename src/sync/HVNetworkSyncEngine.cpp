/*
 * Fetches a sharing package and the files it lists from an HTTP server into the local folders.
 * Servers come from the saved list in user defaults and from a DNS-SD search; the chosen server's
 * index names the packages, and the chosen package is downloaded into a hidden file beside its
 * installed place. The package's entries become rows for files that are missing, of another size
 * or, when asked, of other contents, and refused names appear as failed rows. Start installs the
 * package, checks room per file system and queues the checked rows one request at a time, resuming
 * partial files where an entry has a digest. Each received file is checked against its entry, then
 * put in place: ordinary files through an installer off the main thread, databases at once.
 * Timers, resolutions and posted work go through gate_, which the destructor closes, and
 * listGeneration_ drops results that belong to a list emptied since.
 */
#include "sync/HVNetworkSyncEngine.h"

#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/HVDesktopUtil.h"
#include "core/HVFileIO.h"
#include "core/HVLog.h"
#include "core/HVText.h"
#include "core/HVUtil.h"
#include "core/KDUtility.h"
#include "core/MainQueue.h"
#include "core/UserDefaults.h"
#include "packages/HVFileComparator.h"
#include "packages/HVPackageConstants.h"
#include "packages/HVPackageVerifier.h"
#include "packages/HVSafePath.h"
#include "packages/HVSharingPackageManager.h"
#include "sync/HVPackageSync.h"

#include <fmt/format.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

namespace fs = std::filesystem;

namespace hv {

namespace {

// The one pause between starting the browser and resolving what it found; services announced after
// it are not resolved until populateAvailableServers runs again.
constexpr std::chrono::milliseconds kSearchCheckDelay{500};
// Period of the repeating timer that redraws the bandwidth text and run progress, and shows a
// status marked stale in between.
constexpr std::chrono::seconds kRateInterval{1};
// Each resolver gives up after this; a failure is only logged, and the service gets no menu item.
constexpr std::chrono::seconds kResolveTimeLimit{5};
// Shortest gap between two recomputed status lines during a run; a file finishing sooner only
// marks the status stale for the timer to show.
constexpr std::chrono::milliseconds kStatusInterval{250};

// The hidden file a download is received into, beside the file it will replace.
std::string stagingPathFor(const std::string& destination) {
    // Kept in the destination's own folder as a dot file, e.g. "/d/report.pdf" becomes
    // "/d/.report.pdf" followed by kStagingSuffix.
    const fs::path path(destination);
    return (path.parent_path() / ("." + path.filename().string() + HVNetworkSyncEngine::kStagingSuffix)).string();
}

// The entry's digest text, when it can name a partial file.
std::optional<std::string> entryDigest(const Plist& entry) {
    // A missing or non-string hash means no partial file for the entry, so it is fetched into a
    // fresh staging file instead.
    const Plist* hash = entry.get(kFileHashKey);
    if (!hash || !hash->isString()) return std::nullopt;
    const std::string text = hash->stringValue();
    // At least 16 hex characters, because partialPathFor puts the first 16 into the file name;
    // "abc" or anything with "/" or "." yields nothing.
    if (text.size() < 16 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
    return text;
}

// Database entries land in the databases directory under their last path component; any other
// entry's file name was already rewritten to its resolved local path by
// populateListOfFilesToDownload, so it is used as it stands.
std::string destinationOf(const HVFileWrapper& row) {
    const std::string name = row.fileName();
    return name.ends_with(kiOSDatabaseExtension)
               ? HVAppSettings::databasesDirectory() + "/" + HVUtil::lastPathComponent(name)
               : name;
}

// Far above any real index (a few hundred bytes a package) or package (about 400
// bytes an entry: some 80,000 entries), far below what would hurt to read.
constexpr std::uint64_t kMaxIndexSize = 1ull << 20;
constexpr std::uint64_t kMaxPackageSize = 32ull << 20;
// Sizes beyond this (an exabyte) are taken as this, so the cap below cannot overflow.
constexpr std::uint64_t kLargestFileSize = std::uint64_t{1} << 60;

// Two server entries are the same server when their three texts are, whatever
// order their keys were written in.
bool sameServer(const Plist& a, const Plist& b) {
    // A key that is missing or not a string on either side counts as a difference, so two entries
    // without a port are not the same server.
    for (const char* key : {HVNetworkSyncEngine::kServerNameKey, HVNetworkSyncEngine::kServerURLKey,
                            HVNetworkSyncEngine::kServerPortKey}) {
        const Plist* x = a.get(key);
        const Plist* y = b.get(key);
        if (!x || !y || !x->isString() || !y->isString() || x->stringValue() != y->stringValue()) return false;
    }
    return true;
}

bool containsServer(const std::vector<Plist>& servers, const Plist& entry) {
    // Keeps the saved list and localServers_ free of a second copy of one server.
    return std::any_of(servers.begin(), servers.end(), [&](const Plist& s) { return sameServer(s, entry); });
}

// The server was not there or went away (not: it sent more than the file can be).
bool isLostConnection(const std::optional<HVError>& error) {
    // The description is compared as exact text; a failure caused by setMaxResponseSize mentions
    // "larger than" and is kept apart, so an oversized answer is reported as such and never sets
    // connectionLost_.
    return error && error->code == kConnectionFailureErrorType &&
           error->description == "A connection failure occurred" &&
           error->underlyingError.find("larger than") == std::string::npos;
}

// What a request's failure says, for the status line below the page's own text.
std::string failureReason(const HTTPRequest& request) {
    if (const auto& error = request.error(); isLostConnection(error)) {
        // The server was not there, or went away during the response: name it either way.
        std::string where = request.url();
        if (const auto scheme = where.find("://"); scheme != std::string::npos) where = where.substr(scheme + 3);
        where = where.substr(0, where.find('/'));
        const std::string detail = error->underlyingError.empty() ? "" : ": " + error->underlyingError;
        return request.responseStatusCode() == 0 ? "Could not reach " + where + detail
                                                 : "The connection to " + where + " was lost" + detail;
    }
    if (const auto& error = request.error(); error && !error->description.empty()) {
        // The client's own words first, then what lay under them (the system's, or its limit).
        return error->underlyingError.empty() ? error->description : error->description + ": " + error->underlyingError;
    }
    // No error and no status message gives an empty reason, and callers then show their own text
    // alone.
    return request.responseStatusMessage().value_or("");
}

// Removes the partial downloads a killed run left for the files about to be
// fetched (partials holds their names up to ".download.").
void removeLeftoverPartials(const std::string& folder, const std::set<std::string>& partials) {
    // A folder that cannot be opened has nothing to clean.
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> leftovers;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        const auto mark = name.rfind(".download.");
        // d_name is never empty, so front() is safe; only hidden names carrying ".download." are
        // candidates, and rfind takes the last mark, as the client appends it.
        if (name.front() != '.' || mark == std::string_view::npos) continue;
        // The part before the mark must equal one of the staging names given, so partial downloads
        // of files not being fetched now stay.
        if (partials.count(std::string(name.substr(0, mark))) != 0) leftovers.emplace_back(name);
    }
    ::closedir(dir);
    // Removal happens after the directory is closed, so the folder is not changed while readdir
    // walks it.
    for (const auto& name : leftovers) {
        HVLog("startOrStop: removing a partial download left behind: {}/{}", folder, name);
        HVUtil::removeFileIfExists(folder + "/" + name);
    }
}

// A missing size, or a negative one, counts as 0 bytes.
std::uint64_t entrySize(const Plist& entry) {
    const Plist* size = entry.get(kFileSizeKey);
    return size ? static_cast<std::uint64_t>(std::max<std::int64_t>(0, size->integerValue())) : 0;
}

}  // namespace

// Sends a request's events on to the engine; the index and the package each have one.
class HVNetworkSyncEngine::RequestAdapter : public HTTPRequestDelegate, public HTTPAuthenticationDelegate {
public:
    // isIndex_ chooses whether finish and failure go to the index handlers or the package
    // handlers; credentials go to one place either way.
    RequestAdapter(HVNetworkSyncEngine& engine, bool isIndex) : engine_(engine), isIndex_(isIndex) {}
    void requestFinished(const HTTPRequestPtr& r) override {
        isIndex_ ? engine_.indexFinished(r) : engine_.packageFinished(r);
    }
    void requestFailed(const HTTPRequestPtr& r) override {
        isIndex_ ? engine_.indexFailed(r) : engine_.packageFailed(r);
    }
    void authenticationNeededForRequest(const HTTPRequestPtr& r) override { engine_.authenticationNeededForRequest(r); }

private:
    HVNetworkSyncEngine& engine_;
    bool isIndex_;
};

class HVNetworkSyncEngine::QueueAdapter : public HTTPRequestQueueDelegate,
                                          public HTTPAuthenticationDelegate,
                                          public HTTPProgressDelegate {
public:
    explicit QueueAdapter(HVNetworkSyncEngine& engine) : engine_(engine) {}
    void requestDidStart(const HTTPRequestPtr& r) override { engine_.requestDidStart(r); }
    void requestFinished(const HTTPRequestPtr& r) override { engine_.requestFinished(r); }
    void requestFailed(const HTTPRequestPtr& r) override { engine_.requestFailed(r); }
    void queueFinished(HTTPRequestQueue&) override { engine_.queueFinished(); }
    void authenticationNeededForRequest(const HTTPRequestPtr& r) override { engine_.authenticationNeededForRequest(r); }
    // The one progress bar of the page, for the index, the package and the queue.
    void setMaxValue(double value) override { engine_.setProgress(engine_.progressValue_, value, false); }
    void setDoubleValue(double value) override { engine_.setProgress(value, engine_.progressMax_, false); }

private:
    HVNetworkSyncEngine& engine_;
};

// The browser's "no more for now" only matters to the log.
class HVNetworkSyncEngine::BrowserAdapter : public ServerBrowserDelegate {
public:
    explicit BrowserAdapter(HVNetworkSyncEngine& engine) : engine_(engine) {}
    // The servers are read once, by searchForServers when the search timer fires.
    void updateServerList() override {
        HVLog("updateServerList: {} servers",
              engine_.serverBrowser_ ? engine_.serverBrowser_->servers().size() : std::size_t{0});
    }

private:
    HVNetworkSyncEngine& engine_;
};

// The adapters hold a reference to this engine and live as long as it, so the raw pointers handed
// to requests, the queue and the browser stay valid while the engine does.
HVNetworkSyncEngine::HVNetworkSyncEngine(HVNetworkSyncListener& listener)
    : listener_(listener),
      indexDelegate_(std::make_unique<RequestAdapter>(*this, true)),
      packageDelegate_(std::make_unique<RequestAdapter>(*this, false)),
      queueDelegate_(std::make_unique<QueueAdapter>(*this)),
      browserDelegate_(std::make_unique<BrowserAdapter>(*this)) {}

HVNetworkSyncEngine::~HVNetworkSyncEngine() {
    // Closed first: timers, resolutions, installer callbacks and posted work already on their way
    // find the gate closed and return without touching the engine.
    gate_.close();
    // Joins the compare thread, so it cannot post results after this point.
    stopComparingContents();
    if (searchTimer_) MainQueue::cancelTimer(searchTimer_);
    if (updateGUITimer_) MainQueue::cancelTimer(updateGUITimer_);
    // No event may reach this engine once it is gone.
    for (const auto& request : {indexRequest_, packageRequest_}) {
        if (request) {
            // Delegates are cleared before cancel, so the cancel's own failure events do not call
            // into the engine being destroyed.
            request->setDelegate(nullptr);
            request->setDownloadProgressDelegate(nullptr);
            request->cancel();
        }
    }
    if (networkQueue_) {
        networkQueue_->setDelegate(nullptr);
        networkQueue_->setDownloadProgressDelegate(nullptr);
        networkQueue_->cancelAllOperations();
    }
}

void HVNetworkSyncEngine::awakeFromNib() {
    // The engine's state is only touched on the main thread; this checks the first call.
    checkMainThread("awakeFromNib");
    useKeychain_ = true;
    // The notification's handler goes through the gate, so a change of saved servers after
    // destruction does nothing.
    remoteServersObserver_ = ScopedObserver(kRemoteServersChangedNotification, [this](const Notification&) {
        gate_.post([this] { populateAvailableServers(); });
    });
    populateAvailableServers();
    packageMenu_.clear();
    listener_.packageMenuChanged();
}

// ---------------------------------------------------------------- servers

void HVNetworkSyncEngine::populateAvailableServers() {
    // Marked busy until searchEnded or serverResolved; serverPopUpButtonAction records a choice
    // made meanwhile but starts nothing.
    isSyncing_ = true;
    setStatus(kSearching);
    setProgress(0, progressMax_, true);
    serverMenu_.clear();
    selectedServer_ = 0;
    packageMenu_.clear();
    listener_.packageMenuChanged();
    emptyFileList();
    setDownloadStatus("");

    using Kind = HVServerMenuItem::Kind;
    // Menu order: "Select One", the saved servers under their heading, a separator, the add item,
    // a separator and the nearby heading; serverResolved appends each nearby server after that
    // last heading.
    serverMenu_.push_back({Kind::Item, kSelectOne, 0, true, std::nullopt});
    serverMenu_.push_back({Kind::Heading, kRemoteServersHeading, 1, false, std::nullopt});
    // A missing key or a value that is not an array gives no saved servers; entries that are not
    // dictionaries are skipped and a nameless one gets an empty title, with its whole dictionary
    // kept as the item's server.
    if (const auto servers = UserDefaults::standard().objectForKey(kRemoteServersKey)) {
        if (const auto* items = servers->arrayItems()) {
            for (const Plist& server : *items) {
                if (!server.isDict()) continue;
                const Plist* name = server.get(kServerNameKey);
                serverMenu_.push_back({Kind::Item, name ? name->stringValue() : std::string(), 2, true, server});
            }
        }
    }
    serverMenu_.push_back({Kind::Separator, "", 0, false, std::nullopt});
    serverMenu_.push_back({Kind::Item, kAddNewRemoteServer, 1, true, std::nullopt});
    serverMenu_.push_back({Kind::Separator, "", 0, false, std::nullopt});
    serverMenu_.push_back({Kind::Heading, kNearbyServersHeading, 1, false, std::nullopt});
    listener_.serverMenuChanged();

    initServerBrowser();
}

void HVNetworkSyncEngine::initServerBrowser() {
    // Old results and resolvers are dropped; destroying a resolver stops whatever it still had
    // running.
    localServers_.clear();
    resolvers_.clear();
    serverBrowser_ = std::make_unique<ServerBrowser>(browserDelegate_.get());
    serverBrowser_->start();
    if (searchTimer_) MainQueue::cancelTimer(searchTimer_);
    // One-shot timer; searchTimer_ is cleared before searching so later cancels do not name a
    // timer that has already fired.
    searchTimer_ = MainQueue::addTimer(kSearchCheckDelay, false, [this, gate = gate_] {
        if (!gate.isOpen()) return;
        searchTimer_ = 0;
        searchForServers();
    });
}

// Once, half a second into the search: services reported later wait for the next search.
void HVNetworkSyncEngine::searchForServers() {
    // Nothing found by the time the timer fires ends the search with an empty nearby section.
    if (!serverBrowser_ || serverBrowser_->servers().empty()) {
        HVLog("searchForServers: Couldn't find Halvena on WiFi.");
        searchEnded();
        return;
    }
    // One resolver per service, kept in resolvers_ until the next search so each can report back;
    // its success is screened by the gate, its failure only logged.
    for (const DNSSDService& service : serverBrowser_->servers()) {
        auto resolver = std::make_unique<DNSSDResolver>();
        resolver->resolve(
            service, kResolveTimeLimit,
            [this, gate = gate_](const DNSSDResolvedService& resolved) {
                if (gate.isOpen()) serviceResolved(resolved);
            },
            [service](const HVError& error) {
                HVLog("searchForServers: {} did not resolve: {}", service.name, error.description);
            });
        resolvers_.push_back(std::move(resolver));
    }
}

// Our own name is asked for at each resolution: sharing may have been announced
// (or renamed after a conflict) while the search ran.
void HVNetworkSyncEngine::serviceResolved(const DNSSDResolvedService& resolved) {
    // Without an ownServiceName callback, or with an empty name, no server is marked as this
    // computer.
    const std::string own = ownServiceName ? ownServiceName() : std::string();
    serverResolved(resolved.service.name, addressText(resolved), resolved.port,
                   !own.empty() && resolved.service.name == own);
}

std::string HVNetworkSyncEngine::addressText(const DNSSDResolvedService& service) {
    // IPv4 is preferred; otherwise the first IPv6 address is bracketed for a URL, and a link-local
    // one carries its interface as "%25" plus the index, e.g. "fe80::1" on interface 4 becomes
    // "[fe80::1%254]"; no address gives an empty text.
    if (const auto ipv4 = service.ipv4Address()) return *ipv4;
    for (const auto& address : service.addresses) {
        if (address.family != DNSSDAddress::Family::IPv6) continue;
        std::string text = "[" + address.text;
        if (address.text.rfind("fe80:", 0) == 0 && address.interfaceIndex > 0) {
            text += "%25" + std::to_string(address.interfaceIndex);
        }
        return text + "]";
    }
    return {};
}

void HVNetworkSyncEngine::searchEnded() {
    setStatus("");
    // Leaves the bar's numbers as they are and turns off its indeterminate state.
    setProgress(progressValue_, progressMax_, false);
    isSyncing_ = false;
}

void HVNetworkSyncEngine::serverResolved(const std::string& name, const std::string& address, int port,
                                         bool isThisComputer) {
    // A service with no usable address adds nothing, but still ends the busy state below.
    if (!address.empty()) {
        Plist entry = Plist::dict(
            {{kServerNameKey, name}, {kServerURLKey, "http://" + address}, {kServerPortKey, std::to_string(port)}});
        // localServers_ keeps one entry per server by its three texts.
        if (!containsServer(localServers_, entry)) localServers_.push_back(entry);
        // This computer is listed with kThisComputer after its name and with false in the place
        // where selectable items carry true.
        serverMenu_.push_back(
            {HVServerMenuItem::Kind::Item, isThisComputer ? name + kThisComputer : name, 2, !isThisComputer, entry});
        listener_.serverMenuChanged();
        setStatus("");
    }
    isSyncing_ = false;
    setProgress(progressValue_, progressMax_, false);
}

void HVNetworkSyncEngine::serverPopUpButtonAction(int index) {
    // Indices outside the menu are ignored.
    if (index < 0 || index >= static_cast<int>(serverMenu_.size())) return;
    selectedServer_ = index;
    if (isSyncing_) return;
    const HVServerMenuItem& item = serverMenu_[static_cast<std::size_t>(index)];
    // The add item never stays selected: the menu returns to "Select One", and the alert's answer
    // arrives through addNewRemoteServer.
    if (item.kind == HVServerMenuItem::Kind::Item && item.title == kAddNewRemoteServer) {
        selectedServer_ = 0;
        listener_.serverMenuChanged();
        listener_.showAddServerAlert();
        return;
    }
    // "Select One" has no server, so chosenServer_ becomes empty and
    // downloadRemoteSharingPackageIndex returns at once.
    chosenServer_ = item.server;
    resetProgressIndicator();
    emptyFileList();
    setDownloadStatus("");
    downloadRemoteSharingPackageIndex();
}

void HVNetworkSyncEngine::chooseServer(const Plist& server) {
    chosenServer_ = server;
    // -1 matches no menu item, so selectedServerTitle falls back to the chosen server's name or
    // URL.
    selectedServer_ = -1;
    resetProgressIndicator();
    emptyFileList();
    setDownloadStatus("");
    downloadRemoteSharingPackageIndex();
}

void HVNetworkSyncEngine::addNewRemoteServer(const std::string& name, const std::string& url, const std::string& port) {
    // An empty URL adds nothing; a missing name takes the URL and a missing port becomes "80".
    if (url.empty()) return;
    Plist entry = Plist::dict({{kServerNameKey, name.empty() ? url : name},
                               {kServerURLKey, url},
                               {kServerPortKey, port.empty() ? std::string("80") : port}});
    auto& defaults = UserDefaults::standard();
    Plist servers = defaults.objectForKey(kRemoteServersKey).value_or(Plist::array());
    // A stored value that is not an array is replaced, so arrayItems below is never null.
    if (!servers.isArray()) servers = Plist::array();
    // A server already saved with the same three texts is not saved again, but the menu is rebuilt
    // and the nearby search restarted either way.
    if (!containsServer(*servers.arrayItems(), entry)) {
        servers.append(entry);
        defaults.setObject(kRemoteServersKey, servers);
        defaults.synchronize();
    }
    populateAvailableServers();
}

std::string HVNetworkSyncEngine::serverURL() const {
    if (!chosenServer_) return {};
    const Plist* url = chosenServer_->get(kServerURLKey);
    const Plist* port = chosenServer_->get(kServerPortKey);
    return fmt::format("{}:{}", url ? url->stringValue() : "", port ? port->stringValue() : "");
}

// The selected menu title first, then the chosen server's name, then its URL.
std::string HVNetworkSyncEngine::selectedServerTitle() const {
    if (selectedServer_ >= 0 && selectedServer_ < static_cast<int>(serverMenu_.size())) {
        return serverMenu_[static_cast<std::size_t>(selectedServer_)].title;
    }
    if (chosenServer_) {
        const Plist* name = chosenServer_->get(kServerNameKey);
        return name ? name->stringValue() : serverURL();
    }
    return {};
}

// ---------------------------------------------------------------- index

void HVNetworkSyncEngine::downloadRemoteSharingPackageIndex() {
    if (!chosenServer_) return;
    // A new temporary file for each request; indexFinished removes it after reading.
    indexPath_ = HVAdditions::newTmpFilePath();
    const std::string url = serverURL() + "/" + kPackagesFolderName + "/" + kSharingIndexFileName;
    // The earlier request is detached before it is cancelled, so its events do not reach the index
    // handlers.
    if (indexRequest_) {
        indexRequest_->setDelegate(nullptr);
        indexRequest_->setDownloadProgressDelegate(nullptr);
        indexRequest_->cancel();
    }
    indexRequest_ = HTTPRequest::requestWithURL(url);
    indexRequest_->setUseKeychainPersistence(true);
    // One retry on a timeout, and at most kMaxIndexSize bytes accepted.
    indexRequest_->setNumberOfTimesToRetryOnTimeout(1);
    indexRequest_->setDownloadDestinationPath(indexPath_);
    indexRequest_->setMaxResponseSize(kMaxIndexSize);
    indexRequest_->setDownloadProgressDelegate(queueDelegate_.get());
    indexRequest_->setDelegate(indexDelegate_.get());
    indexRequest_->startAsynchronous();
}

void HVNetworkSyncEngine::indexFinished(const HTTPRequestPtr& request) {
    // Only the latest index request counts; events of a replaced one are dropped.
    if (request != indexRequest_) return;
    lastAnswerWasConnect_ = false;
    currentSyncPackages_.clear();
    indexEntryCount_ = 0;
    // indexEntryCount_ counts every array item, dictionaries or not, e.g. an index of one
    // dictionary and one number counts 2 and so offers "Select One"; an unreadable index counts 0.
    const auto index = Plist::readFile(indexPath_);
    if (index && index->isArray()) {
        for (const Plist& entry : *index->arrayItems()) {
            ++indexEntryCount_;
            if (entry.isDict()) currentSyncPackages_.push_back(entry);
        }
    }
    populateSyncPackages();
    HVUtil::removeFileIfExists(indexPath_);
    listener_.indexEnded();
}

void HVNetworkSyncEngine::indexFailed(const HTTPRequestPtr& request) {
    if (request != indexRequest_) return;
    const auto error = request->error();
    HVLog("requestFailedDownloadRemoteSharingPackageIndex: {}", error ? error->description : std::string());
    const std::string reason =
        request.get() == cancelledLogin_ ? std::string(kLoginCancelled) : failureReason(*request);
    // The page's text comes first and the reason, when there is one, on the line below.
    setStatus(reason.empty() ? std::string(kIndexFailed) : std::string(kIndexFailed) + "\n" + reason);
    // The packages of an index that could not be had are not offered.
    currentSyncPackages_.clear();
    indexEntryCount_ = 0;
    packageMenu_.clear();
    selectedPackage_.clear();
    listener_.packageMenuChanged();
    listener_.indexEnded();
}

void HVNetworkSyncEngine::populateSyncPackages() {
    setStatus("");
    packageMenu_.clear();
    selectedPackage_.clear();
    // An empty or unreadable index leaves the menu empty and names the server in the status.
    if (indexEntryCount_ == 0) {
        setStatus(fmt::format(fmt::runtime(kNoPackages), selectedServerTitle()));
        listener_.packageMenuChanged();
        return;
    }
    // With one entry there is no "Select One", so that package is selected and fetched by the call
    // at the end.
    if (indexEntryCount_ >= 2) packageMenu_.push_back(kSelectOne);
    for (const Plist& entry : currentSyncPackages_) {
        // Entries without a true "shouldShare" are not offered.
        const Plist* share = entry.get("shouldShare");
        if (!share || !share->boolValue()) continue;
        const Plist* name = entry.get("packageName");
        const std::string title = name ? name->stringValue() : std::string();
        // A name that is not one plain file name could not be stored where it belongs,
        // and a leading "." would make it one of our hidden downloads.
        HVError error;
        if (title.starts_with(".") || !HVSharingPackageManager::safeFileNameForSyncPackage(title, &error)) {
            HVLog("populateSyncPackages: not offering the package \"{}\" {}", title, error.description);
            continue;
        }
        packageMenu_.push_back(title);
    }
    // The front item is "Select One" whenever there were two or more entries, so nothing is
    // fetched until the user picks.
    if (!packageMenu_.empty()) selectedPackage_ = packageMenu_.front();
    listener_.packageMenuChanged();
    // A single entry that was not offered leaves selectedPackage_ empty, and
    // syncPackagePopUpButtonAction then does nothing.
    if (indexEntryCount_ == 1) syncPackagePopUpButtonAction();
}

// downloadRemoteSharingPackageIndex only starts the request, so populateSyncPackages here works
// from the index already held; indexFinished rebuilds the menu when the new index arrives.
void HVNetworkSyncEngine::refreshSyncPackages() {
    setProgress(progressValue_, progressMax_, false);
    packageMenu_.clear();
    listener_.packageMenuChanged();
    emptyFileList();
    setDownloadStatus("");
    downloadRemoteSharingPackageIndex();
    populateSyncPackages();
}

// ---------------------------------------------------------------- package

std::string HVNetworkSyncEngine::hiddenPackagePath() const {
    // The installed name with a leading "."; populateSyncPackages refuses names that start with
    // ".", so no offered package can share a name with a hidden download.
    return HVSharingPackageManager::fileNameForSyncPackage("." + fetchedPackage_);
}

void HVNetworkSyncEngine::syncPackagePopUpButtonAction() {
    // "Select One", an empty selection and a name no longer in the menu start nothing.
    if (selectedPackage_.empty() || selectedPackage_ == kSelectOne) return;
    if (std::find(packageMenu_.begin(), packageMenu_.end(), selectedPackage_) == packageMenu_.end()) return;
    prepareWork();
}

// Only starts a request, so it runs here rather than on a thread of its own.
void HVNetworkSyncEngine::prepareWork() {
    // Busy only while the request is set up; its answer arrives later through packageFinished or
    // packageFailed.
    isSyncing_ = true;
    // The button keeps its title but is disabled until finishFileList enables it again.
    setStartOrStop(startOrStopTitle_, false);
    emptyFileList();
    setDownloadStatus(kChecking);
    fetchedPackage_ = selectedPackage_;
    const std::string hidden = hiddenPackagePath();
    // An old hidden copy goes first, so a failed download cannot leave a stale package for
    // populateListOfFilesToDownload to read.
    HVUtil::removeFileIfExists(hidden);
    std::error_code ec;
    fs::create_directories(fs::path(hidden).parent_path(), ec);
    // A folder that cannot be made is only logged; the download then fails and reports through
    // packageFailed.
    if (ec) HVLog("createDirectoryStructureIfNeeded: {}", ec.message());
    setDownloadStatus(kDownloadingPackage);
    if (packageRequest_) {
        packageRequest_->setDelegate(nullptr);
        packageRequest_->setDownloadProgressDelegate(nullptr);
        packageRequest_->cancel();
    }
    packageRequest_ =
        HTTPRequest::requestWithURL(HVSharingPackageManager::URLForSyncPackage(fetchedPackage_, serverURL()));
    packageRequest_->setUseKeychainPersistence(true);
    packageRequest_->setDownloadDestinationPath(hidden);
    // At most kMaxPackageSize bytes are accepted for a package.
    packageRequest_->setMaxResponseSize(kMaxPackageSize);
    packageRequest_->setDownloadProgressDelegate(queueDelegate_.get());
    packageRequest_->setDelegate(packageDelegate_.get());
    packageRequest_->startAsynchronous();
    isSyncing_ = false;
}

void HVNetworkSyncEngine::packageFinished(const HTTPRequestPtr& request) {
    // Events of a replaced package request are dropped.
    if (request != packageRequest_) return;
    populateListOfFilesToDownload();
}

void HVNetworkSyncEngine::packageFailed(const HTTPRequestPtr& request) {
    if (request != packageRequest_) return;
    const std::string reason =
        request.get() == cancelledLogin_ ? std::string(kLoginCancelled) : failureReason(*request);
    // Kept for startOrStop, which shows it when Start cannot install the package.
    packageProblem_ = "the package from " + serverURL() + " could not be downloaded: " + reason;
    setDownloadStatus(reason.empty() ? std::string(kPackageFailed) : std::string(kPackageFailed) + "\n" + reason);
    // A 404 also removes whatever was received into the hidden file.
    checkDownloadStatus(request);
    listener_.packageFailed();
}

// Destination "/d/report.pdf" with digest "ABCDEF0123456789..." gives
// "/d/.report.pdf.abcdef0123456789" plus kPartialSuffix; another version of the file has another
// digest and so another partial name, and the lowercase keeps the name the same whatever case the
// package uses.
std::optional<std::string> HVNetworkSyncEngine::partialPathFor(const std::string& destination, const Plist& entry) {
    const auto digest = entryDigest(entry);
    if (!digest) return std::nullopt;
    const fs::path path(destination);
    std::string name = path.filename().string();
    // Room for the digest, the suffix and the state file beside it within a name's 255 bytes.
    if (name.size() > 200) name.resize(200);
    const std::string prefix = HVText::asciiLowercased(digest->substr(0, 16));
    return (path.parent_path() / ("." + name + "." + prefix + kPartialSuffix)).string();
}

void HVNetworkSyncEngine::populateListOfFilesToDownload() {
    // A comparison still running for an earlier list is stopped and joined before the new list
    // starts.
    stopComparingContents();
    setDownloadStatus(kInvestigating);
    const HVSyncFolders folders = HVSyncFolders::current();
    HVLandingCache landings;
    std::vector<Plist> entries;
    HVError readError;
    // The read error is kept for finishFileList, which reports an unreadable package once the
    // (empty) list is built.
    const auto package = Plist::readFile(hiddenPackagePath(), &readError);
    fetchedPackageReadable_ = package && package->isDict();
    if (fetchedPackageReadable_) {
        if (const Plist* files = package->get(kPackageFilesKey); files && files->isArray()) {
            entries = *files->arrayItems();
        }
    }
    if (!fetchedPackageReadable_) packageReadError_ = readError.description;
    resetProgressIndicator();
    // The bar counts entries examined, one step each.
    setProgress(0, static_cast<double>(entries.size()), false);
    emptyFileList();
    // Captured so comparison results arriving after emptyFileList has raised listGeneration_ are
    // dropped.
    const unsigned generation = listGeneration_;
    double done = 0;
    std::set<std::string> scannedFolders;
    // Files of the right size, to be compared by content when asked.
    std::vector<std::shared_ptr<Plist>> sameSize;
    std::vector<std::string> sameSizePaths;
    for (Plist& entry : entries) {
        if (!entry.isDict()) continue;
        HVError error;
        // The name comes from another machine: where it may land is decided once, for both transports.
        const auto destination =
            HVPackageSync::destinationFor(entry, HVDatabaseEntryRule::ByExtension, folders, &error, &landings);
        auto dict = std::make_shared<Plist>(std::move(entry));
        // Refused rows stay listed, unchecked, with a fail icon, and in refused_, which keeps them
        // out of counts, totals, check-all and the queue.
        if (!destination) {
            auto row = std::make_shared<HVFileWrapper>(dict);
            row->setShouldDownload(false);
            row->setIcon(kFailImage);
            row->setFailMessage(fmt::format(fmt::runtime(kFailMessage), error.description, ""));
            row->setError(error);
            refused_.insert(row.get());
            files_.push_back(row);
            HVLog("populateListOfFilesToDownload: {}", error.description);
        } else {
            // Non-database entries take their resolved local path as their file name, which
            // destinationOf and removeStalePartials read back; database entries keep theirs and
            // are placed by destinationOf.
            if (!destination->database) dict->set(kFileNameKey, destination->path);
            // Each folder touched is later searched once for stale partial files.
            scannedFolders.insert(fs::path(destination->path).parent_path().string());
            // Nothing there (seen while resolving it) needs no second look.
            if (destination->absent || HVFileComparator::doesFileNeedUpdating(destination->path, *dict)) {
                auto row = std::make_shared<HVFileWrapper>(dict);
                row->setShouldDownload(true);
                files_.push_back(row);
            } else if (comparesContents_ && entryDigest(*dict)) {
                sameSize.push_back(dict);
                sameSizePaths.push_back(destination->path);
            }
        }
        setProgress(++done, progressMax_, false);
    }
    // Without files to compare, the list is finished here, before this call returns.
    if (sameSize.empty()) {
        finishFileList(scannedFolders);
        return;
    }
    // Read on threads of their own (every file, no cached digest): the page stays live
    // while a large tree is read.
    setProgress(0, 0, true);
    // A fresh cancel flag per comparison; stopComparingContents and emptyFileList set it.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    compareCancel_ = cancel;
    compareThread_ = std::thread([this, gate = gate_, cancel, generation, scannedFolders,
                                  sameSize = std::move(sameSize), paths = std::move(sameSizePaths)]() mutable {
        // One optional digest per path, in order; a file that could not be read has none, fails
        // the comparison below and so gets a row.
        auto digests = HVPackageVerifier::sha256OfFiles(paths, 0, cancel.get());
        // A cancelled comparison posts nothing.
        if (cancel->load()) return;
        gate.post([this, cancel, generation, scannedFolders = std::move(scannedFolders), sameSize = std::move(sameSize),
                   digests = std::move(digests)] {
            // Checked again on the main thread, since Stop or a new list may have come after the
            // post.
            if (cancel->load() || generation != listGeneration_) return;
            for (std::size_t i = 0; i < sameSize.size(); ++i) {
                const Plist* hash = sameSize[i]->get(kFileHashKey);
                // Only an exact match of the two texts keeps the file out of the list.
                if (digests[i] && hash && *digests[i] == hash->stringValue()) continue;
                auto row = std::make_shared<HVFileWrapper>(sameSize[i]);
                row->setShouldDownload(true);
                files_.push_back(row);
            }
            finishFileList(scannedFolders);
        });
    });
}

// Blocks until the worker returns; the flag it sets is the one passed to sha256OfFiles.
void HVNetworkSyncEngine::stopComparingContents() {
    if (compareCancel_) compareCancel_->store(true);
    if (compareThread_.joinable()) compareThread_.join();
    compareCancel_.reset();
}

// A stable sort, so rows of equal title keep the package's order; sortedRows relies on this order
// lasting, as rows are only removed afterwards.
void HVNetworkSyncEngine::finishFileList(const std::set<std::string>& scannedFolders) {
    // Kept in table order from here on: rows only leave the list.
    std::stable_sort(files_.begin(), files_.end(),
                     [](const auto& a, const auto& b) { return a->title() < b->title(); });
    // listedCount_ and listedSize_ cover the non-refused rows; removeRow takes each row off them
    // once.
    for (const auto& row : files_) {
        if (isRefused(*row)) continue;
        ++listedCount_;
        listedSize_ += static_cast<float>(entrySize(*row->fileDict()));
    }
    // Runs after the list is final, so partial files of listed rows are kept and their sizes noted
    // before the totals are computed.
    removeStalePartials(scannedFolders);
    recomputeTotalBytes();
    listener_.fileListChanged();
    resetProgressIndicator();
    if (!fetchedPackageReadable_) {
        // An error page or a broken package is no package: say so, and keep nothing of it.
        std::string reason = packageReadError_.empty() ? "it is not a sharing package" : packageReadError_;
        const int code = packageRequest_ ? packageRequest_->responseStatusCode() : 0;
        // An answer outside 200 to 299 is named instead of the read error, e.g. a 404 page saved
        // as the package gives "the server answered" with the status message, or "404" when there
        // is none; code 0 keeps the read error.
        if (code != 0 && (code < 200 || code > 299)) {
            reason = "the server answered " + packageRequest_->responseStatusMessage().value_or(std::to_string(code));
        }
        packageProblem_ = "the package from " + serverURL() + " cannot be read: " + reason;
        HVLog("populateListOfFilesToDownload: {}", packageProblem_);
        // With the hidden file gone, moveTempPackageFileIntoPlace finds nothing to install.
        HVUtil::removeFileIfExists(hiddenPackagePath());
        setDownloadStatus(std::string(kNothingFound) + "\nThe package from " + selectedServerTitle() +
                          " cannot be read: " + reason);
        setStartOrStop(kStart, true);
        listener_.packageFailed();
        return;
    }
    updateStatusMessage();
    setStartOrStop(kStart, true);
    listener_.fileListBuilt();
}

// Partial files of the listed rows stay (and are counted); any other partial file in
// the package's folders belongs to another version of a file, or to a file no longer
// listed or already current, and goes.
void HVNetworkSyncEngine::removeStalePartials(const std::set<std::string>& folders) {
    // The partial files (and state files) each folder holds, read once a folder.
    const std::string suffix = kPartialSuffix;
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> found;  // folder: (name, partial)
    std::set<std::string> partials;                                                 // folder/partial name
    // Names ending in ".state.new" or ".state" are cut back to their base, so a state file goes or
    // stays with the partial file it belongs to; only hidden bases ending in kPartialSuffix are
    // collected.
    for (const auto& folder : folders) {
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) continue;
        auto& names = found[folder];
        while (const dirent* item = ::readdir(dir)) {
            std::string name = item->d_name;
            std::string base = name;
            for (const std::string tail : {".state.new", ".state"}) {
                if (base.ends_with(tail)) {
                    base.resize(base.size() - tail.size());
                    break;
                }
            }
            if (base.empty() || base.front() != '.' || !base.ends_with(suffix)) continue;
            // Only a partial file itself, by full path, is known here; a state file alone does not
            // make its partial known.
            if (base == name) partials.insert(folder + "/" + name);
            names.emplace_back(std::move(name), std::move(base));
        }
        ::closedir(dir);
    }
    std::map<std::string, std::set<std::string>> keep;
    for (const auto& row : files_) {
        if (isRefused(*row)) continue;
        // A row without a usable digest has no partial name, so nothing of it is kept.
        const auto partial = partialPathFor(destinationOf(*row), *row->fileDict());
        // Only a partial file seen in its folder is looked at.
        if (!partial || partials.count(*partial) == 0) continue;
        struct stat st {};
        // Kept only when it is a regular, non-empty file shorter than the entry's size, e.g. 400
        // bytes of a 1000-byte file; a part as long as the file or longer is swept below.
        if (::stat(partial->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            static_cast<std::uint64_t>(st.st_size) < entrySize(*row->fileDict())) {
            // These sizes feed rowStateText and tell fileRequestFor whether a kept part can be
            // resumed.
            partialBytes_[row.get()] = static_cast<std::uint64_t>(st.st_size);
            const fs::path path(*partial);
            keep[path.parent_path().string()].insert(path.filename().string());
        }
    }
    // Every collected name whose base was not kept is removed, state files included.
    for (const auto& [folder, names] : found) {
        const auto kept = keep.find(folder);
        for (const auto& [name, base] : names) {
            if (kept != keep.end() && kept->second.count(base) != 0) continue;
            HVLog("populateListOfFilesToDownload: removing a partial file no longer wanted: {}/{}", folder, name);
            HVUtil::removeFileIfExists(folder + "/" + name);
        }
    }
}

// A row with nothing kept reads 0.
std::uint64_t HVNetworkSyncEngine::partialBytes(const HVFileWrapper& row) const {
    const auto it = partialBytes_.find(&row);
    return it == partialBytes_.end() ? 0 : it->second;
}

std::string HVNetworkSyncEngine::rowStateText(const HVFileWrapper& row) const {
    const std::uint64_t kept = partialBytes(row);
    const std::uint64_t size = entrySize(*row.fileDict());
    // Nothing kept, an unknown size, or a part as large as the file shows no state.
    if (kept == 0 || size == 0 || kept >= size) return {};
    // Rows paused by Stop show the percentage kept, e.g. 250 of 1000 bytes gives 25; other rows
    // show the size still to fetch.
    if (paused_.count(&row) != 0) return fmt::format(fmt::runtime(kPausedAt), kept * 100 / size);
    return fmt::format(fmt::runtime(kResumable), HVUtil::stringFromFileSize(static_cast<float>(size - kept)));
}

// A copy of the compacted list, already in table order.
std::vector<std::shared_ptr<HVFileWrapper>> HVNetworkSyncEngine::sortedRows() const {
    // The list is kept in table order.
    return listOfFilesToDownload();
}

const std::vector<std::shared_ptr<HVFileWrapper>>& HVNetworkSyncEngine::listOfFilesToDownload() const {
    // Rows marked by removeRow are dropped before the list is handed out, so callers never see
    // them.
    compactRows();
    return files_;
}

void HVNetworkSyncEngine::compactRows() const {
    if (removed_.empty()) return;
    // The marks are cleared with the rows, so the set only holds rows still in files_.
    std::erase_if(files_, [this](const auto& row) { return removed_.count(row.get()) != 0; });
    removed_.clear();
}

// Refused rows stay unchecked; the total is recomputed from all rows rather than adjusted.
void HVNetworkSyncEngine::checkAll(bool value) {
    compactRows();
    for (const auto& row : files_) {
        if (!isRefused(*row)) row->setShouldDownload(value);
    }
    recomputeTotalBytes();
    listener_.fileListChanged();
}

void HVNetworkSyncEngine::setShouldDownload(const std::shared_ptr<HVFileWrapper>& row, bool value) {
    // The page's own check box changed: nothing to redraw.
    if (!row || isRefused(*row) || row->shouldDownload() == value) return;
    row->setShouldDownload(value);
    const auto size = entrySize(*row->fileDict());
    // Adjusted in place and clamped at zero, e.g. a total of 100 less a 300-byte row gives 0.
    totalBytesToDownload_ =
        value ? totalBytesToDownload_ + size : totalBytesToDownload_ - std::min(size, totalBytesToDownload_);
}

void HVNetworkSyncEngine::updateStatusMessage() {
    // Counts what is still listed, so the line shrinks as files arrive; "s" is added for more than
    // one file.
    const std::size_t count = listedCount_;
    const float size = static_cast<float>(listedSize_);
    if (count == 0) {
        setDownloadStatus(kNothingFound);
    } else {
        setDownloadStatus(
            fmt::format(fmt::runtime(kFoundFiles), count, count > 1 ? "s" : "", HVUtil::stringFromFileSize(size)));
    }
}

void HVNetworkSyncEngine::refreshDownloads() {
    if (selectedPackage_.empty() || selectedPackage_ == kSelectOne || !chosenServer_) return;
    // Nothing is refetched while the queue holds requests or is suspended.
    if (networkQueue_ && (networkQueue_->requestsCount() > 0 || networkQueue_->isSuspended())) return;
    setDownloadStatus(kRefreshing);
    // The package is fetched again and the list rebuilt from it.
    prepareWork();
}

// ---------------------------------------------------------------- Start / Stop

void HVNetworkSyncEngine::startOrStop() {
    checkMainThread("startOrStop");
    const std::size_t rows = listedCount_;
    // Only when idle with nothing listed: the status names the missing choice, and the branch
    // below then ends the call.
    if (startOrStopTitle_ != kStop && rows == 0 && files_.empty()) {
        // Nothing was chosen yet: say what is missing rather than nothing.
        if (!chosenServer_) {
            setDownloadStatus(kChooseServer);
        } else if (selectedPackage_.empty() || selectedPackage_ == kSelectOne) {
            setDownloadStatus(kChoosePackage);
        }
    }
    // Stop, or nothing to fetch: stopRequested_ tells requestFailed to mark kept parts as paused
    // and queueFinished to report a stop.
    if (startOrStopTitle_ == kStop || rows == 0) {
        if (startOrStopTitle_ == kStop) stopRequested_ = true;
        if (networkQueue_) networkQueue_->cancelAllOperations();
        resetProgressIndicator();
        setStartOrStop(kStart, startOrStopEnabled_);
        listener_.fileListChanged();
        return;
    }
    // The package is installed before any of its files is fetched.
    if (!moveTempPackageFileIntoPlace()) {
        // Files of a package that is not installed would be listed nowhere.
        setDownloadStatus(std::string(kCannotInstall) + packageProblem_.substr(packageProblem_.find(':') + 2));
        listener_.packageFailed();
        return;
    }
    setStartOrStop(kStop, true);
    recomputeTotalBytes();
    // Per-run state: pause marks, the whole-file retries, the stop and lost-connection flags and
    // the count of files received.
    paused_.clear();
    fetchedWholeAgain_.clear();
    stopRequested_ = false;
    connectionLost_ = false;
    receivedThisRun_ = 0;
    queueEndWaits_ = false;
    // The mode is read once a run and given to every file the installer puts in place.
    runFileMode_ = newFileMode();
    // Fixed here so showRunProgress measures the run against its own start.
    runTotalBytes_ = totalBytesToDownload_;
    setProgress(0, 100, false);
    doNetworkOperations();
    // The queue's accurate progress is only asked for lists of up to kAccurateProgressRows rows.
    networkQueue_->setShowAccurateProgress(rows <= kAccurateProgressRows);
    std::size_t queued = 0;
    // Room is counted per file system over the files queued so far; each folder is
    // made and looked at once, each file system's free space read once.
    struct Room {
        std::uint64_t needed = 0;
        std::optional<std::uint64_t> available;
    };
    // Room per device, the device of each folder (none when stat fails), and the staging names to
    // clean per folder.
    std::map<dev_t, Room> rooms;
    std::map<std::string, std::optional<dev_t>> folderDevices;
    std::map<std::string, std::set<std::string>> stagingNames;
    for (const auto& row : listOfFilesToDownload()) {
        if (!row->shouldDownload() || isRefused(*row)) continue;
        row->stopIconAnimation();
        const std::string destination = destinationOf(*row);
        const std::string folder = fs::path(destination).parent_path().string();
        auto device = folderDevices.find(folder);
        if (device == folderDevices.end()) {
            // The receiving folder must be there before the first byte arrives.
            std::error_code ec;
            // A failure here is not reported; stat then fails too and the row is queued without a
            // room check.
            fs::create_directories(folder, ec);
            struct stat folderStat {};
            std::optional<dev_t> dev;
            if (::stat(folder.c_str(), &folderStat) == 0) {
                dev = folderStat.st_dev;
                // Free space is read once per device; an unknown amount sets no limit.
                if (rooms.count(*dev) == 0) rooms[*dev].available = HVPackageSync::availableBytes(folder);
            }
            device = folderDevices.emplace(folder, dev).first;
        }
        // Capped at 2^60 bytes; a sum only grows while it stays within the free space, so sum +
        // expected cannot overflow.
        const std::uint64_t expected = std::min(entrySize(*row->fileDict()), kLargestFileSize);
        HVError roomError;
        if (device->second) {
            Room& room = rooms[*device->second];
            std::uint64_t& sum = room.needed;
            // With 1000 bytes free and 700 queued, a 400-byte file needs 100 more and is skipped,
            // while a later 200-byte file still fits; a skipped row is unchecked and warned but
            // not refused, so it can be checked again.
            if (room.available && *room.available < sum + expected) {
                roomError = HVPackageSync::noRoomError(sum + expected - *room.available);
                row->setShouldDownload(false);
                row->setIcon(kWarningImage);
                row->setFailMessage(fmt::format(fmt::runtime(kFailMessage), roomError.description, folder));
                row->setError(roomError);
                totalBytesToDownload_ -= std::min(totalBytesToDownload_, expected);
                HVLog("startOrStop: {}: {}", destination, roomError.description);
                continue;
            }
            sum += expected;
        }
        const std::string staging = stagingPathFor(destination);
        // The client's partial file is "." + the staging name (cut to 200 bytes) + ".download.XXXXXX".
        stagingNames[folder].insert("." + fs::path(staging).filename().string().substr(0, 200));
        networkQueue_->addOperation(fileRequestFor(row));
        ++queued;
    }
    // Each folder is read once, after every name for it is known.
    for (const auto& [folder, names] : stagingNames) removeLeftoverPartials(folder, names);
    listener_.fileListChanged();
    // Ends the run at once, so the button, progress and status are reset.
    if (queued == 0) {
        // An empty queue never reports its end; this run ends here.
        queueFinished();
        return;
    }
    networkQueue_->go();
}

// The request for a row's file: into its partial file, continued where an earlier
// run left it, when the entry has a digest; else into a fresh staging file.
HTTPRequestPtr HVNetworkSyncEngine::fileRequestFor(const std::shared_ptr<HVFileWrapper>& row) {
    const std::string destination = destinationOf(*row);
    const std::uint64_t expected = std::min(entrySize(*row->fileDict()), kLargestFileSize);
    const auto partial = partialPathFor(destination, *row->fileDict());
    const std::string url =
        serverURL() + "/" + HVText::percentEscaped(HVDesktopUtil::stringByTrimmingRoot(row->fileName()), "/");
    auto request = HTTPRequest::requestWithURL(url);
    request->setUseKeychainPersistence(true);
    request->setNumberOfTimesToRetryOnTimeout(1);
    if (partial) {
        // As long as the file or longer, it cannot be the start of it: fetched whole. Every
        // partial file of the listed rows is known (listing and failed requests note them).
        if (const auto kept = partialBytes_.find(row.get()); kept != partialBytes_.end() && kept->second >= expected) {
            HTTPRequest::removePartialDownload(*partial);
        }
        // The same partial file is both the resume file and the result, so requestFinished reads
        // the finished file from the partial path.
        request->setDownloadDestinationPath(*partial);
        request->setTemporaryFileDownloadPath(*partial);
        request->setAllowResumeForFileDownloads(true);
    } else {
        request->setDownloadDestinationPath(stagingPathFor(destination));
    }
    // One byte more than the package says is enough to know the file is not this one.
    request->setMaxResponseSize(expected + 1);
    // The digest computed as the body arrives is what requestFinished checks first.
    request->setComputesSHA256(true);
    // The row travels with the request; rowOf reads it back in every queue callback.
    request->setUserInfo({{kUserInfoKey, row}});
    return request;
}

bool HVNetworkSyncEngine::moveTempPackageFileIntoPlace() {
    // An error page in place of the package is never installed.
    if (fetchedPackage_.empty() || !fetchedPackageReadable_) return true;
    const std::string hidden = hiddenPackagePath();
    std::error_code ec;
    // No hidden file means the package was installed by an earlier Start.
    if (!fs::exists(hidden, ec)) return true;
    // Renamed over the installed one in the same folder, so peers never read half a
    // package; a folder of that name is the user's and stays.
    const std::string installed = HVSharingPackageManager::fileNameForSyncPackage(fetchedPackage_);
    HVError error;
    if (!HVPackageSync::installReceivedFile(hidden, installed, &error)) {
        packageProblem_ = "cannot install the package: " + error.description;
        HVLog("moveTempPackageFileIntoPlace: {}", packageProblem_);
        HVUtil::removeFileIfExists(hidden);
        return false;
    }
    // Posted after the rename, so listeners find the new package in place.
    NotificationCenter::defaultCenter().post(kNewSharingPackageNotification);
    return true;
}

void HVNetworkSyncEngine::doNetworkOperations() {
    if (updateGUITimer_) MainQueue::cancelTimer(updateGUITimer_);
    // Repeats every kRateInterval until resetProgressIndicator cancels it.
    updateGUITimer_ = MainQueue::addTimer(kRateInterval, true, [this, gate = gate_] {
        if (gate.isOpen()) updateBandwidthUsageIndicator();
    });
    if (networkQueue_) {
        // The old queue is detached before it is cancelled, so its requests do not report to the
        // new run.
        networkQueue_->setDelegate(nullptr);
        networkQueue_->cancelAllOperations();
    }
    networkQueue_ = HTTPRequestQueue::queue();
    networkQueue_->setDelegate(queueDelegate_.get());
    // The bar shows the run's bytes (showRunProgress), not the queue's count of requests.
    networkQueue_->setMaxConcurrentOperationCount(1);
    networkQueue_->setRequestDidStartSelector(&HTTPRequestQueueDelegate::requestDidStart);
    networkQueue_->setRequestDidFinishSelector(&HTTPRequestQueueDelegate::requestFinished);
    networkQueue_->setRequestDidFailSelector(&HTTPRequestQueueDelegate::requestFailed);
    networkQueue_->setQueueDidFinishSelector(&HTTPRequestQueueDelegate::queueFinished);
    // One failed file does not cancel the rest.
    networkQueue_->setShouldCancelAllRequestsOnFailure(false);
}

void HVNetworkSyncEngine::throttleBandwidth(bool on) {
    // 0 lifts the limit.
    HTTPRequest::setMaxBandwidthPerSecond(on ? kWWANBandwidthThrottleAmount : 0);
}

// ---------------------------------------------------------------- queue callbacks

std::shared_ptr<HVFileWrapper> HVNetworkSyncEngine::rowOf(const HTTPRequestPtr& request) const {
    const auto info = request->userInfo();
    const auto it = info.find(kUserInfoKey);
    // The index and package requests carry no row, so the queue callbacks ignore them.
    if (it == info.end()) return nullptr;
    const auto* row = std::any_cast<std::shared_ptr<HVFileWrapper>>(&it->second);
    return row ? *row : nullptr;
}

void HVNetworkSyncEngine::removeRow(const HVFileWrapper* row) {
    // Marked now and dropped in bulk, so a finished file costs the same in a list of any length.
    if (!removed_.insert(row).second) return;
    if (!isRefused(*row)) {
        listedCount_ -= std::min<std::size_t>(listedCount_, 1);
        listedSize_ = std::max(0.0, listedSize_ - static_cast<double>(entrySize(*row->fileDict())));
    }
    // Compacted in bulk once more than 64 rows are marked and they are over half the list, e.g.
    // 101 marked in a list of 200.
    if (removed_.size() > 64 && removed_.size() * 2 > files_.size()) compactRows();
}

void HVNetworkSyncEngine::recomputeTotalBytes() {
    totalBytesToDownload_ = 0;
    for (const auto& row : files_) {
        // Rows already marked for removal no longer count.
        if (removed_.count(row.get()) != 0) continue;
        if (row->shouldDownload() && !isRefused(*row)) totalBytesToDownload_ += entrySize(*row->fileDict());
    }
}

void HVNetworkSyncEngine::requestDidStart(const HTTPRequestPtr& request) {
    // Starts of a suspended queue are not shown.
    if (!networkQueue_ || networkQueue_->isSuspended()) return;
    const auto row = rowOf(request);
    if (!row) return;
    if (!row->isAnimating()) row->startIconAnimation();
    // A weak reference: bytesRemaining counts what of this file has arrived while the request
    // lives.
    currentRequest_ = request;
    std::error_code ec;
    // The folder is made again in case it went since Start.
    fs::create_directories(fs::path(destinationOf(*row)).parent_path(), ec);
    if (ec) HVLog("requestDidStart: error creating dir: {}", ec.message());
    listener_.fileListChanged();
}

void HVNetworkSyncEngine::requestFinished(const HTTPRequestPtr& request) {
    const auto row = rowOf(request);
    if (!row) return;
    row->stopIconAnimation();
    const std::string destination = destinationOf(*row);
    // Whichever path the request received into: the partial file or the staging file.
    const std::string staging = request->downloadDestinationPath();
    const Plist& entry = *row->fileDict();
    const bool database = destination.ends_with(kiOSDatabaseExtension);
    if (currentRequest_.lock() == request) currentRequest_.reset();
    HVError installError;
    // The client digested the body as it arrived; only without that is the file read back.
    const auto digest = request->receivedSHA256();
    // With the received digest no file is read back; otherwise the staging file is read and
    // compared against the entry.
    bool verified = digest ? !HVFileComparator::doesFileNeedUpdatingWithDigest(staging, entry, *digest)
                           : !HVFileComparator::doesFileNeedUpdating(staging, entry, true);
    // Only a resumed transfer, only once per row and run (Start clears fetchedWholeAgain_), and
    // only while a queue exists; the row's bytes stay in the total for the new request.
    if (!verified && request->partialDownloadSize() > 0 && networkQueue_ &&
        fetchedWholeAgain_.insert(row.get()).second) {
        // The kept part was of another version (a server without validators changed the
        // file, same size): once more from the first byte before the row fails.
        HVLog("requestFinished: {} does not match the package after a resume; fetching it whole", destination);
        HTTPRequest::removePartialDownload(staging);
        partialBytes_.erase(row.get());
        networkQueue_->addOperation(fileRequestFor(row));
        return;
    }
    // The row leaves the amount still to fetch, whatever happens to its file.
    if (row->shouldDownload()) totalBytesToDownload_ -= std::min(totalBytesToDownload_, entrySize(entry));
    showRunProgress();
    partialBytes_.erase(row.get());
    paused_.erase(row.get());
    // Ordinary files that match go to the installer; installsInFlight_ lets queueFinished wait for
    // them.
    if (verified && !database) {
        // Flushed and renamed off this thread, a few files at a time; the row leaves
        // once its file is in place on the disk.
        if (!installer_) installer_ = std::make_unique<HVFileInstaller>();
        ++installsInFlight_;
        installer_->install(staging, destination, runFileMode_,
                            [this, gate = gate_, row, staging, destination, url = request->url(),
                             generation = listGeneration_](const std::optional<HVError>& error) {
                                // The callback may arrive after the engine is gone; the gate stops
                                // it then.
                                if (!gate.isOpen()) return;
                                --installsInFlight_;
                                // A list chosen since has other rows.
                                if (generation == listGeneration_)
                                    installFinished(row, staging, destination, url, error);
                                // The last install ends a run whose queue finished while installs
                                // were out.
                                if (installsInFlight_ == 0 && queueEndWaits_) {
                                    queueEndWaits_ = false;
                                    queueFinished();
                                }
                            });
        updateStatusMessageSoon();
        listener_.fileListChanged();
        return;
    }
    if (verified) {
        // The application's stores let go of a store file before it is replaced.
        if (database && host_) host_->unloadAllDatabases();
        // Databases are put in place here, on this thread, after the stores let go of them.
        verified = HVPackageSync::installReceivedFile(staging, destination, &installError);
        if (!verified) HVLog("requestFinished: cannot move {} into place: {}", staging, installError.description);
    }
    if (verified) {
        removeRow(row.get());
        ++receivedThisRun_;
        lastAnswerWasConnect_ = false;
        listener_.fileReceived(destination);
        // A received database is registered and announced so the rest of the application picks it
        // up.
        if (database) {
            HVPackageSync::registerReceivedDatabase(destination, host_);
            NotificationCenter::defaultCenter().post(kNewDatabaseNotification, destination);
        }
    } else {
        // The source list is reloaded so the stores show what is on the disk again.
        if (database && host_) host_->reloadSourceListFromCoreData();
        const auto reason = digest ? HVFileComparator::reasonForFailureWithDigest(staging, entry, *digest)
                                   : HVFileComparator::reasonForFailure(staging, entry, true);
        // The comparator's reason first, else the install error, else nothing.
        std::string text = reason.value_or(installError.description.empty()
                                               ? std::string()
                                               : "The file could not be moved into place: " + installError.description);
        row->setShouldDownload(false);
        row->setIcon(kFailImage);
        row->setFailMessage(fmt::format(fmt::runtime(kFailMessage),
                                        fmt::format(fmt::runtime(kVerificationFailed), text), request->url()));
        // The row stays listed, unchecked, with its reason; it is not refused, so it can be
        // checked for the next Start.
        row->setError(request->error());
        checkDownloadStatus(request);
        // A broken transfer leaves the local copy as it was.
        HTTPRequest::removePartialDownload(staging);
    }
    updateStatusMessageSoon();
    listener_.fileListChanged();
}

// The installer's answer for one row: in place, it leaves the list; otherwise it stays, unchecked,
// with the reason.
void HVNetworkSyncEngine::installFinished(const std::shared_ptr<HVFileWrapper>& row, const std::string& staging,
                                          const std::string& destination, const std::string& url,
                                          const std::optional<HVError>& error) {
    if (!error) {
        removeRow(row.get());
        ++receivedThisRun_;
        lastAnswerWasConnect_ = false;
        listener_.fileReceived(destination);
    } else {
        HVLog("requestFinished: cannot move {} into place: {}", staging, error->description);
        row->setShouldDownload(false);
        row->setIcon(kFailImage);
        row->setFailMessage(fmt::format(fmt::runtime(kFailMessage),
                                        fmt::format(fmt::runtime(kVerificationFailed),
                                                    "The file could not be moved into place: " + error->description),
                                        url));
        row->setError(error);
        // The local copy stays as it was.
        HTTPRequest::removePartialDownload(staging);
    }
    updateStatusMessageSoon();
    listener_.fileListChanged();
}

void HVNetworkSyncEngine::updateStatusMessageSoon() {
    // E.g. a file done at 0 ms updates the status, one done at 100 ms only marks it stale, and the
    // next timer tick shows it.
    const auto now = Clock::shared().now();
    if (now - lastStatusUpdate_ < kStatusInterval) {
        statusStale_ = true;  // the next tick of the run's timer shows it
        return;
    }
    lastStatusUpdate_ = now;
    statusStale_ = false;
    updateStatusMessage();
}

void HVNetworkSyncEngine::requestFailed(const HTTPRequestPtr& request) {
    const auto row = rowOf(request);
    if (!row) return;
    // The row leaves the amount still to fetch, but keeps its check mark for the next Start.
    if (row->shouldDownload()) totalBytesToDownload_ -= std::min(totalBytesToDownload_, entrySize(*row->fileDict()));
    if (currentRequest_.lock() == request) currentRequest_.reset();
    row->stopIconAnimation();
    row->setIcon(kWarningImage);
    // The real reason (reset, timed out, disk full), not the status line of a response cut short.
    const auto& error = request->error();
    std::string reason = failureReason(*request);
    // A failure caused by Stop is not a lost connection.
    if (isLostConnection(error) && !stopRequested_) connectionLost_ = true;
    row->setFailMessage(fmt::format(fmt::runtime(kFailMessage), reason, request->url()));
    row->setError(request->error());
    // Without a partial file the staging file is removed; with one the part stays for a resume.
    if (const std::string partial = request->temporaryFileDownloadPath(); partial.empty()) {
        HVUtil::removeFileIfExists(request->downloadDestinationPath());
    } else {
        // Kept for the next Start or the next run, which ask only for the rest.
        struct stat st {};
        // An empty or missing part is forgotten, so the next request starts from the first byte.
        const bool kept = ::stat(partial.c_str(), &st) == 0 && st.st_size > 0;
        if (kept) {
            partialBytes_[row.get()] = static_cast<std::uint64_t>(st.st_size);
            // Paused rows show the percentage kept in rowStateText.
            if (stopRequested_) paused_.insert(row.get());
        } else {
            partialBytes_.erase(row.get());
        }
    }
    listener_.fileListChanged();
}

void HVNetworkSyncEngine::queueFinished() {
    // installer_ exists whenever installsInFlight_ is above zero; flushNow asks it to put the
    // waiting files in place without delay.
    if (installsInFlight_ > 0) {
        // The last files are still being put in place: the run ends when they are.
        queueEndWaits_ = true;
        installer_->flushNow();
        return;
    }
    statusStale_ = false;
    setStartOrStop(kStart, true);
    // The queue is released only once it holds no requests.
    if (networkQueue_ && networkQueue_->requestsCount() == 0) {
        networkQueue_->setDelegate(nullptr);
        networkQueue_->setDownloadProgressDelegate(nullptr);
        networkQueue_->cancelAllOperations();
        networkQueue_.reset();
    }
    resetProgressIndicator();
    // A stop is reported before a lost connection, and either before plain success; "s" is left
    // off when exactly one file arrived.
    if (stopRequested_) {
        setDownloadStatus(fmt::format(fmt::runtime(kStopped), receivedThisRun_, receivedThisRun_ == 1 ? "" : "s"));
    } else if (connectionLost_) {
        setDownloadStatus(fmt::format(fmt::runtime(kLostConnection), selectedServerTitle(), receivedThisRun_,
                                      receivedThisRun_ == 1 ? "" : "s"));
    } else {
        setDownloadStatus(kFinished);
    }
    stopRequested_ = false;
    listener_.downloadsFinished();
}

void HVNetworkSyncEngine::checkDownloadStatus(const HTTPRequestPtr& request) {
    HVLog("checkDownloadStatus: request: {} destination: {} status: {} {}", request->description(),
          request->downloadDestinationPath(), request->responseStatusCode(),
          request->responseStatusMessage().value_or(""));
    // The destination is a hidden file of ours (staging, or the fetched package), never a local copy.
    if (request->responseStatusCode() == 404) HTTPRequest::removePartialDownload(request->downloadDestinationPath());
}

void HVNetworkSyncEngine::resetProgressIndicator() {
    // Stops the bandwidth timer and clears its text; doNetworkOperations starts it again.
    if (updateGUITimer_) MainQueue::cancelTimer(updateGUITimer_);
    updateGUITimer_ = 0;
    setProgress(0, 100, false);
    bandwidthText_.clear();
    listener_.bandwidthTextChanged(bandwidthText_);
}

std::uint64_t HVNetworkSyncEngine::bytesRemaining() const {
    // The file under way counts with what of it has arrived.
    const auto current = currentRequest_.lock();
    const std::uint64_t arrived = current ? current->bytesReadSoFar() : 0;
    // E.g. 5000 bytes left with 1200 of the current file received gives 3800; clamped at zero.
    return totalBytesToDownload_ - std::min(totalBytesToDownload_, arrived);
}

void HVNetworkSyncEngine::showRunProgress() {
    // Nothing is drawn for a run with no bytes counted, which would leave the bar's maximum at 0.
    if (runTotalBytes_ == 0) return;
    const std::uint64_t left = std::min(bytesRemaining(), runTotalBytes_);
    // E.g. a 10,000-byte run with 4000 bytes left shows 6000 of 10,000.
    setProgress(static_cast<double>(runTotalBytes_ - left), static_cast<double>(runTotalBytes_), false);
}

void HVNetworkSyncEngine::updateBandwidthUsageIndicator() {
    // A status held back by updateStatusMessageSoon is shown on this tick.
    if (statusStale_) {
        statusStale_ = false;
        lastStatusUpdate_ = Clock::shared().now();
        updateStatusMessage();
    }
    // The rate and bytes left are shown only while requests are running.
    if (networkQueue_ && networkQueue_->requestsCount() > 0 && !networkQueue_->isSuspended()) {
        bandwidthText_ =
            fmt::format(fmt::runtime(kBandwidth),
                        HVUtil::stringFromFileSize(static_cast<float>(HTTPRequest::averageBandwidthUsedPerSecond())),
                        HVUtil::stringFromFileSize(static_cast<float>(bytesRemaining())));
        showRunProgress();
    } else {
        bandwidthText_.clear();
    }
    listener_.bandwidthTextChanged(bandwidthText_);
}

// ---------------------------------------------------------------- credentials

void HVNetworkSyncEngine::authenticationNeededForRequest(const HTTPRequestPtr& request) {
    // Set by cancelAuthentication: the asking request fails at once, the queue is cancelled, and
    // the flag is cleared so a later prompt is asked again.
    if (authCanceled_) {
        // Its failure says why, not merely that it was cancelled.
        cancelledLogin_ = request.get();
        request->cancel();
        request->failWithError(std::nullopt);
        if (networkQueue_) networkQueue_->cancelAllOperations();
        setStartOrStop(kStart, startOrStopEnabled_);
        listener_.fileListChanged();
        authCanceled_ = false;
        return;
    }
    // While a prompt is open, other requests wait and are retried with its answer.
    if (askingRequest_) {
        // One prompt at a time; the others get the same answer.
        waitingRequests_.push_back(request);
        return;
    }
    askingRequest_ = request;
    // Asked again right after an answer: the server did not take it.
    credentialsRefused_ = lastAnswerWasConnect_;
    listener_.credentialsNeeded();
}

void HVNetworkSyncEngine::connect(const std::string& userid, const std::string& password) {
    userid_ = userid;
    password_ = password;
    // Set before the retries, so a prompt that follows them is known to be a refusal.
    lastAnswerWasConnect_ = true;
    answerCredentialsQuestion();
}

void HVNetworkSyncEngine::cancelAuthentication() {
    // The retries below still go out, with the credentials last entered; if the server asks again,
    // authenticationNeededForRequest ends the run.
    authCanceled_ = true;
    lastAnswerWasConnect_ = false;
    answerCredentialsQuestion();
}

// The prompt closed: the asking request tries again with the credentials last
// entered (none after a first Cancel, so the server's refusal ends the run).
void HVNetworkSyncEngine::answerCredentialsQuestion() {
    auto requests = std::move(waitingRequests_);
    // The request that asked is retried first, then those that waited.
    if (askingRequest_) requests.insert(requests.begin(), askingRequest_);
    askingRequest_.reset();
    waitingRequests_.clear();
    for (const auto& request : requests) {
        // useKeychain_ is set by awakeFromNib.
        request->setUseKeychainPersistence(useKeychain_);
        request->setUsername(userid_);
        request->setPassword(password_);
        request->retryUsingSuppliedCredentials();
    }
}

// ---------------------------------------------------------------- state

void HVNetworkSyncEngine::emptyFileList() {
    // Contents still being compared belong to the list that goes.
    if (compareCancel_) compareCancel_->store(true);
    // Raising the generation drops comparison results and install outcomes of the list being
    // emptied.
    ++listGeneration_;
    files_.clear();
    partialBytes_.clear();
    paused_.clear();
    fetchedWholeAgain_.clear();
    refused_.clear();
    removed_.clear();
    listedCount_ = 0;
    listedSize_ = 0;
    totalBytesToDownload_ = 0;
    packageProblem_.clear();
    // Every per-row map and count is cleared with the rows, so none outlives the list it was built
    // for.
    listener_.fileListChanged();
}

void HVNetworkSyncEngine::setStatus(const std::string& text) {
    status_ = text;
    // The listener is told each time, even when the text has not changed.
    listener_.statusChanged(text);
}

void HVNetworkSyncEngine::setDownloadStatus(const std::string& text) {
    downloadStatus_ = text;
    listener_.downloadStatusChanged(text);
}

void HVNetworkSyncEngine::setStartOrStop(const std::string& title, bool enabled) {
    startOrStopTitle_ = title;
    startOrStopEnabled_ = enabled;
    // Title and enabled state always change together; the listener reads both from the engine.
    listener_.startOrStopChanged();
}

void HVNetworkSyncEngine::setProgress(double value, double max, bool indeterminate) {
    progressValue_ = value;
    progressMax_ = max;
    // The engine keeps the last value and maximum so the adapters can change one of them at a
    // time.
    listener_.progressChanged(value, max, indeterminate);
}

}  // namespace hv

/*
 * Runs local sharing: it starts and stops the HTTP server that serves the document root, and
 * announces the bound port through HVBonjourManager. It checks a running server by fetching its
 * own self-test page over loopback. It also keeps the list of packages offered for sharing,
 * together with the index file that stores it. Server, status texts, published name and package
 * list are guarded by mutex_, and every listener call goes through toListener, which hands it to
 * gate_. Package changes arrive as kNewSharingPackageNotification and are handled by
 * loadSharingIndex followed by saveSharingIndex.
 */
#include "sharing/HVSharingEngine.h"
#include "packages/HVDesktopUtil+Packages.h"

#include "core/Clock.h"
#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/HVDesktopUtil.h"
#include "core/HVLog.h"
#include "core/MainQueue.h"
#include "core/UserDefaults.h"
#include "database/HViOSDatabaseGeneratorUtil.h"
#include "net/server/HTTPServer.h"
#include "net/server/HVActivityRecord.h"
#include "net/server/HVCustomHTTPConnection.h"
#include "packages/HVPackageConstants.h"
#include "packages/HVSafePath.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>

namespace fs = std::filesystem;

namespace hv {

namespace {
// The dotted suffix is appended to bare names and stripped from folder file names when building
// rows.
constexpr const char* kPackageSuffix = ".sharingpackage";
// A self-test page is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kMaxSelfTestBytes = std::size_t{1024} * 1024;
// The deadline is set once before connecting, so connect, write and read together must finish
// within five seconds.
constexpr auto kSelfTestTimeLimit = std::chrono::seconds(5);

// The socket layer names the call that failed; the person needs the reason too
// ("Address already in use").
std::string reasonText(const HVError& error) {
    // For example, a POSIX error with code EADDRINUSE gets the strerror text appended in
    // parentheses. Other domains, or codes of zero or below, keep the description alone.
    if (error.domain == "NSPOSIXErrorDomain" && error.code > 0) {
        return error.description + " (" + std::strerror(error.code) + ")";
    }
    return error.description;
}

// What the person can act on: another program holding the port is the usual case.
std::string startFailureText(const HVError& error, std::uint16_t port) {
    // For example, port 8080 in use gives "Port 8080 is used by another program", and every other
    // error falls back to reasonText.
    if (error.domain == "NSPOSIXErrorDomain" && error.code == EADDRINUSE) {
        return "Port " + std::to_string(port) + " is used by another program";
    }
    return reasonText(error);
}

// The self test fetches our own page the way a client would, over loopback.
bool fetchLoopbackPage(std::uint16_t port, const std::string& path, std::string& body, std::string& failure) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    try {
        boost::asio::io_context io;
        beast::tcp_stream stream(io);
        stream.expires_after(kSelfTestTimeLimit);
        // If no server is running, listeningPort gave 0, the connect throws, and the catch below
        // reports it.
        stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        http::request<http::empty_body> request(http::verb::get, path, 11);
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        request.set(http::field::connection, "close");
        http::write(stream, request);
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        // A larger body makes http::read throw, which is reported as a failure.
        parser.body_limit(kMaxSelfTestBytes);
        http::read(stream, buffer, parser);
        const auto& response = parser.get();
        // On a non-200 answer, body is left untouched and only failure is set.
        if (response.result() != http::status::ok) {
            failure = "The self test page could not be loaded: the server answered " +
                      std::to_string(response.result_int()) + " " + std::string(response.reason()) + ".";
            return false;
        }
        body = response.body();
        return true;
    } catch (const std::exception& e) {
        failure = std::string("The self test page could not be loaded: ") + e.what();
        return false;
    }
}
}  // namespace

HVSharingEngine::HVSharingEngine(HVSharingListener* listener, Options options)
    : listener_(listener), options_(std::move(options)) {
    // Any package-change notification, including the one deleteSelected posts, reloads the list
    // and writes the index.
    packagesChanged_ =
        ScopedObserver(kNewSharingPackageNotification, [this](const Notification&) { updateSharingPackages(); });
}

HVSharingEngine::~HVSharingEngine() {
    // The gate is closed first so no queued listener call outlives the engine. Then no new package
    // notification can arrive, the self-test thread is joined, and the Bonjour callbacks are
    // detached before the server stops.
    gate_.close();
    packagesChanged_ = ScopedObserver();
    if (selfTestThread_.joinable()) selfTestThread_.join();
    if (bonjourManager_) {
        bonjourManager_->setListener(nullptr);
        bonjourManager_->stop();
    }
    stopHTTPServer();
}

void HVSharingEngine::toListener(std::function<void(HVSharingListener&)> call) {
    if (!listener_) return;
    // The listener pointer is captured, not this, and gate_ decides when the call runs.
    gate_.call([listener = listener_, call = std::move(call)] { call(*listener); });
}

void HVSharingEngine::setStatus(const std::string& text, const std::string& imageName) {
    {
        // The state is stored before the listener is told, so the getters already return the new
        // text.
        std::lock_guard lock(mutex_);
        statusText_ = text;
        statusImage_ = imageName;
    }
    toListener([text, imageName](HVSharingListener& l) { l.sharingStatusChanged(text, imageName); });
}

void HVSharingEngine::setStartOrStopTitle(const std::string& title) {
    {
        std::lock_guard lock(mutex_);
        startOrStopTitle_ = title;
    }
    toListener([title](HVSharingListener& l) { l.startOrStopTitleChanged(title); });
}

void HVSharingEngine::setIndicator(const std::string& imageName, const std::string& text) {
    toListener([imageName, text](HVSharingListener& l) { l.sharingIndicatorChanged(imageName, text); });
}

// A new ICU format is made on each call, and a format that could not be created gives an empty
// text.
std::string HVSharingEngine::shortDateTimeText() {
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kShort, icu::DateFormat::kShort, icu::Locale::getDefault()));
    const auto now = std::chrono::system_clock::now();
    const double millis =
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    if (!format) return {};
    icu::UnicodeString text;
    format->format(millis, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string HVSharingEngine::loginName() {
    // The login name falls back from the password entry to $USER, then to the numeric user id.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) return pw->pw_name;
    if (const char* user = std::getenv("USER")) return user;
    return std::to_string(::getuid());
}

void HVSharingEngine::postSharingRecord(const std::string& what) {
    // A date, as in the other records, so the activity monitor shows every "when" alike.
    NotificationCenter::defaultCenter().post(
        kSharingNotification, HVActivityRecord::record(Plist(Clock::shared().wallNow()), loginName(), what));
}

bool HVSharingEngine::startSharing() {
    checkMainThread("HVSharingEngine::startSharing");
    HVLog("HVBonjourSharingViewController: startSharing:");
    // While this lock is held, setStatus and startHTTPServer lock mutex_ again.
    std::unique_lock lock(mutex_);
    // A running server makes this a no-op that returns true, with no status change and no activity
    // record.
    if (httpServer_ && httpServer_->isRunning()) return true;
    setStatus("Starting sharing.", "WaitingDot");
    setIndicator("WaitingDot", "Sharing Starting");
    HVError error;
    if (!startHTTPServer(&error)) {
        // Nothing listens, so nothing is announced and no start is recorded. The
        // technical text went to the log; the page says it in words.
        lock.unlock();
        const std::string reason = startFailureText(error, options_.port);
        setStartOrStopTitle(kStartSharingTitle);
        setStatus("Sharing could not start: " + reason, "RedDot");
        setIndicator("RedDot", "Sharing Failed");
        toListener(
            [reason](HVSharingListener& l) { l.selfTestChanged({}, "The sharing server is not running: " + reason); });
        return false;
    }
    lock.unlock();
    if (options_.announce) {
        toListener([](HVSharingListener& l) { l.announcementChanged("Announcing on the network…", false); });
        // Announce the port actually bound (a test or a second copy may ask for any free one).
        const std::uint16_t port = listeningPort();
        // The Bonjour work runs on the main queue, and this call waits for it. The existing
        // manager is reused when the port is unchanged; otherwise it is replaced, with the old
        // one's listener detached first.
        MainQueue::sync([this, port] {
            if (!bonjourManager_ || bonjourPort_ != port) {
                if (bonjourManager_) bonjourManager_->setListener(nullptr);
                bonjourManager_ = std::make_unique<HVBonjourManager>(port);
                bonjourManager_->setListener(this);
                bonjourPort_ = port;
            }
            bonjourManager_->start();
        });
    }
    setStartOrStopTitle(kStopSharingTitle);
    const std::string when = shortDateTimeText();
    setStatus("Started on " + when, "RunningDot");
    setIndicator("RunningDot", "Sharing Started");
    // The start is recorded only after the server is listening and the status shows it running.
    postSharingRecord("Started Sharing");
    if (options_.selfTest) runSelfTest();
    return true;
}

void HVSharingEngine::stopSharing() {
    checkMainThread("HVSharingEngine::stopSharing");
    HVLog("HVBonjourSharingViewController: stopSharing:");
    // The current status image is kept while stopping.
    setStatus("Stopping Sharing...", statusImageName());
    if (options_.announce) {
        // The announcement is withdrawn before the server stops, and the published name is cleared
        // with it.
        MainQueue::sync([this] {
            if (bonjourManager_) bonjourManager_->stop();
        });
        {
            std::lock_guard lock(mutex_);
            publishedName_.clear();
        }
        toListener([](HVSharingListener& l) { l.announcementChanged("Not announced on the network.", false); });
    }
    stopHTTPServer();
    setStartOrStopTitle(kStartSharingTitle);
    const std::string when = shortDateTimeText();
    setStatus("Stopped on " + when, "RedDot");
    setIndicator("RedDot", "Sharing Stopped");
    postSharingRecord("Stopped Sharing");
    // A self test still in flight is joined first, so its result is handed over before the blank
    // one.
    blankSelfTest();
}

void HVSharingEngine::startStopSharing() {
    setStatus("Preparing", statusImageName());
    // The title alone decides, so while it reads kStartSharingTitle this call starts sharing.
    if (startOrStopTitle() == kStartSharingTitle) {
        startSharing();
    } else {
        stopSharing();
    }
}

bool HVSharingEngine::startHTTPServer(HVError* error) {
    std::lock_guard lock(mutex_);
    // A running server is kept, so a second call only returns true.
    if (httpServer_ && httpServer_->isRunning()) return true;
    auto server = std::make_unique<HTTPServer>();
    server->setPort(options_.port);
    server->setMaxConnections(maxSharingConnections());
    server->setConnectionClass<HVCustomHTTPConnection>();
    // An empty documentRoot option means HVAppSettings' root directory is served.
    const std::string root = options_.documentRoot.empty() ? HVAppSettings::rootDirectory() : options_.documentRoot;
    HVLog("HVBonjourSharingViewController: startHTTPServer: Setting document root: {}", root);
    server->setDocumentRoot(root);
    HVError startError;
    // On failure the new server is discarded, and httpServer_ keeps whatever it held.
    if (!server->start(&startError)) {
        HVLog("HVBonjourSharingViewController: startHTTPServer: Error starting HTTP Server: {}",
              reasonText(startError));
        if (error) *error = startError;
        return false;
    }
    // httpServer_ is set only once start has succeeded, so isSharing never sees a server that
    // failed to start.
    httpServer_ = std::move(server);
    return true;
}

void HVSharingEngine::stopHTTPServer() {
    std::unique_ptr<HTTPServer> server;
    {
        std::lock_guard lock(mutex_);
        // The server is moved out under the lock and stopped without it, so isSharing reports
        // false as soon as the lock is released.
        server = std::move(httpServer_);
    }
    if (server) server->stop();
}

bool HVSharingEngine::isSharing() const {
    std::lock_guard lock(mutex_);
    return httpServer_ && httpServer_->isRunning();
}

std::uint16_t HVSharingEngine::listeningPort() const {
    std::lock_guard lock(mutex_);
    // With no server this gives 0.
    return httpServer_ ? httpServer_->listeningPort() : 0;
}

void HVSharingEngine::runSelfTest() {
    const std::uint16_t port = listeningPort();
    // At most one self-test thread exists, and a joinable std::thread must be joined before it is
    // assigned a new one.
    if (selfTestThread_.joinable()) selfTestThread_.join();
    // The fetch waits for the network; the caller may be the main thread.
    selfTestThread_ = std::thread([this, port] {
        std::string body;
        std::string failure;
        fetchLoopbackPage(port, kSelfTestPath, body, failure);
        if (!failure.empty()) HVLog("HVBonjourSharingViewController: selfTest: {}", failure);
        // Once the engine is being destroyed the result is dropped.
        if (!gate_.isOpen()) return;
        toListener([body, failure](HVSharingListener& l) { l.selfTestChanged(body, failure); });
    });
}

void HVSharingEngine::blankSelfTest() {
    // The self-test thread cannot join itself, so the join is skipped when this runs on it.
    if (selfTestThread_.joinable() && selfTestThread_.get_id() != std::this_thread::get_id()) selfTestThread_.join();
    toListener([](HVSharingListener& l) { l.selfTestChanged({}, {}); });
}

std::size_t HVSharingEngine::maxSharingConnections() {
    const std::int64_t value = UserDefaults::standard().integerForKey(kMaxSharingConnectionsKey);
    // For example, 0, any negative value, or anything above 1000000 falls back to the server's
    // default.
    if (value < 1 || value > 1000000) return HTTPServer::kDefaultMaxConnections;
    return static_cast<std::size_t>(value);
}

std::string HVSharingEngine::packagesDirectory() const {
    // A documentRoot option moves the packages folder below it.
    return options_.documentRoot.empty() ? HVAppSettings::packagesDirectory()
                                         : options_.documentRoot + "/" + kPackagesFolderName;
}

std::string HVSharingEngine::sharingIndexPath() {
    // Unlike packagesDirectory, this always uses HVAppSettings and ignores the documentRoot
    // option.
    return HVAppSettings::packagesDirectory() + "/" + kSharingIndexFileName;
}

void HVSharingEngine::loadSharingIndex() {
    HVLog("HVBonjourSharingViewController: loadSharingIndex:");
    const std::string packages = packagesDirectory();
    const std::string indexPath = packages + "/" + kSharingIndexFileName;
    // A name ending in the extension is used as it is, and any other name gets the dotted suffix
    // before HVSafePath joins it.
    const auto packagePath = [&](const std::string& name) -> std::optional<std::string> {
        // Names come from a file on disk: one plain component, nothing else.
        if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
        return HVSafePath::join(packages, name.ends_with(kSyncPackageExtension) ? name : name + kPackageSuffix);
    };
    const auto statusImage = [](const std::string& path) {
        return std::string(HVDesktopUtil::doesSharingPackageContainiOSDatabase(path) ? kStatusImageWithDatabase
                                                                                     : kStatusImageWithoutDatabase);
    };

    std::error_code ec;
    bool indexReadable = false;
    std::vector<Plist> list;
    // Every named index entry goes into names, even ones skipped below, so the folder scan does
    // not add them again.
    std::set<std::string> names;
    if (fs::exists(indexPath, ec)) {
        HVError error;
        // Only an array counts as a readable index. Anything else is logged and later rewritten
        // from the folder.
        if (auto index = Plist::readFile(indexPath, &error); index && index->isArray()) {
            indexReadable = true;
            for (const Plist& entry : *index->arrayItems()) {
                const Plist* name = entry.get(kPackageNameKey);
                // Entries without a string name are ignored entirely and do not block a folder
                // file of that name.
                if (!entry.isDict() || !name || !name->isString()) continue;
                const std::string packageName = name->stringValue();
                names.insert(packageName);
                if (packageName.starts_with(".")) continue;
                const auto path = packagePath(packageName);
                // Entries whose file is gone are left out of the list. They stay in names, so the
                // folder scan still skips them.
                if (!path || !fs::is_regular_file(*path, ec)) continue;
                Plist row = Plist::dict();
                const Plist* share = entry.get(kShouldShareKey);
                // A missing share flag means the package is shared.
                row.set(kShouldShareKey, Plist(share ? share->boolValue(true) : true));
                row.set(kPackageNameKey, Plist(packageName));
                const Plist* modified = entry.get(kLastModifiedKey);
                // The index's own date is preferred, and the file's write time is used only when
                // it has none.
                if (modified && modified->isDate()) {
                    row.set(kLastModifiedKey, *modified);
                } else {
                    const auto time = fs::last_write_time(*path, ec);
                    row.set(kLastModifiedKey, Plist(std::chrono::time_point_cast<Plist::Date::duration>(
                                                  std::chrono::file_clock::to_sys(time))));
                }
                row.set(kStatusImageKey, Plist(statusImage(*path)));
                list.push_back(std::move(row));
            }
        } else {
            HVLog("HVBonjourSharingViewController: loadSharingIndex: unreadable index {}: {}", indexPath,
                  error.description);
        }
    }

    std::vector<std::string> found;
    fs::directory_iterator it(packages, ec), end;
    if (ec) {
        HVLog("HVBonjourSharingViewController: error {} reading contents of dir: {}", ec.message(), packages);
    } else {
        for (; it != end; it.increment(ec)) {
            const std::string file = it->path().filename().string();
            if (file.starts_with(".") || !file.ends_with(kSyncPackageExtension)) continue;
            found.push_back(file);
        }
        // An error partway through the folder is logged, and the files found so far are still
        // listed.
        if (ec) HVLog("HVBonjourSharingViewController: error {} reading contents of dir: {}", ec.message(), packages);
    }
    // The files are sorted so rows added from the folder come in a stable order after the index
    // rows.
    std::sort(found.begin(), found.end());
    for (const std::string& file : found) {
        const std::string path = packages + "/" + file;
        std::error_code statError;
        const auto time = fs::last_write_time(path, statError);
        if (statError) {
            HVLog("HVBonjourSharingViewController: error {} reading getting attributes of: {}", statError.message(),
                  path);
            continue;
        }
        // For example, "Trip" plus the suffix gives "Trip". A file ending in the bare extension
        // without the dot keeps its whole name.
        const std::string name =
            file.ends_with(kPackageSuffix) ? file.substr(0, file.size() - std::strlen(kPackageSuffix)) : file;
        // A name already present, from the index or from an earlier file, is skipped.
        if (!names.insert(name).second) continue;
        Plist row = Plist::dict();
        row.set(kShouldShareKey, Plist(true));
        row.set(kPackageNameKey, Plist(name));
        row.set(kLastModifiedKey,
                Plist(std::chrono::time_point_cast<Plist::Date::duration>(std::chrono::file_clock::to_sys(time))));
        row.set(kStatusImageKey, Plist(statusImage(path)));
        list.push_back(std::move(row));
    }

    {
        std::lock_guard lock(mutex_);
        listOfFiles_ = std::move(list);
        // A missing or damaged index is written anew from the folder.
        if (!indexReadable) writeIndexLocked(listOfFiles_);
    }
    toListener([](HVSharingListener& l) { l.sharingListChanged(); });
}

// The caller holds mutex_. Only the share flag, name and date are written, and the status image is
// worked out again on each load.
bool HVSharingEngine::writeIndexLocked(const std::vector<Plist>& list) {
    HVLog("HVBonjourSharingViewController: saveSharingIndex:");
    const std::string packages = packagesDirectory();
    const std::string path = packages + "/" + kSharingIndexFileName;
    Plist index = Plist::array();
    for (const Plist& row : list) {
        Plist entry = Plist::dict();
        for (const char* key : {kShouldShareKey, kPackageNameKey, kLastModifiedKey}) {
            if (const Plist* value = row.get(key)) entry.set(key, *value);
        }
        index.append(std::move(entry));
    }
    // A failed write is logged and reported as false, and listOfFiles_ is left as it is.
    if (!index.writeFile(path)) {
        HVLog("HVBonjourSharingViewController: saveSharingIndex: couldn't write file: {}", path);
        return false;
    }
    return true;
}

bool HVSharingEngine::saveSharingIndex() {
    std::lock_guard lock(mutex_);
    return writeIndexLocked(listOfFiles_);
}

void HVSharingEngine::updateSharingPackages() {
    loadSharingIndex();
    // Saving right after loading rewrites the index from the loaded rows, so entries whose files
    // are gone drop out of it.
    saveSharingIndex();
}

bool HVSharingEngine::setShouldShare(std::size_t row, bool shouldShare) {
    bool saved = false;
    {
        std::lock_guard lock(mutex_);
        // An out-of-range row changes nothing and tells no listener.
        if (row >= listOfFiles_.size()) return false;
        listOfFiles_[row].set(kShouldShareKey, Plist(shouldShare));
        // The listener is told below whether or not the write succeeded, and the returned flag
        // says which.
        saved = writeIndexLocked(listOfFiles_);
    }
    toListener([](HVSharingListener& l) { l.sharingListChanged(); });
    return saved;
}

void HVSharingEngine::deleteSelected(std::optional<std::size_t> row) {
    checkMainThread("HVSharingEngine::deleteSelected");
    HVLog("HVBonjourSharingViewController: deleteSelected:");
    std::string name;
    {
        std::lock_guard lock(mutex_);
        // No row, or one past the end, returns without any change.
        if (!row || *row >= listOfFiles_.size()) return;
        const Plist* value = listOfFiles_[*row].get(kPackageNameKey);
        name = value ? value->stringValue() : std::string();
        // The row leaves the list before any file work, so a failure below still removes it from
        // the list.
        listOfFiles_.erase(listOfFiles_.begin() + static_cast<std::ptrdiff_t>(*row));
    }
    const std::string packages = packagesDirectory();
    std::optional<std::string> path;
    // The same name rule as loadSharingIndex applies. An empty name or one with "/" yields no
    // path, so nothing on disk is touched.
    if (!name.empty() && name.find('/') == std::string::npos) {
        path = HVSafePath::join(packages, name.ends_with(kSyncPackageExtension) ? name : name + kPackageSuffix);
    }
    // A package holding an iOS database has that database unloaded and deleted before the package
    // file goes.
    if (path && HVDesktopUtil::doesSharingPackageContainiOSDatabase(*path)) {
        HVDatabaseHost* host = options_.databaseHost;
        HViOSDatabaseGeneratorUtil::unloadDatabase(HViOSDatabaseGeneratorUtil::databasePathForPackage(name),
                                                   host ? host->applicationCoordinator().get() : nullptr);
        HViOSDatabaseGeneratorUtil::deleteOldDatabase(name);
        if (host) host->reloadSourceListFromCoreData();
    }
    std::error_code ec;
    // symlink_status lets a symlink itself be found and removed even when its target is missing.
    // Only removals that set ec are logged.
    if (path && fs::exists(fs::symlink_status(*path, ec)) && !fs::remove(*path, ec) && ec) {
        HVLog("HVBonjourSharingViewController: deleteSelected: Removing file error: {}", ec.message());
    }
    toListener([](HVSharingListener& l) { l.sharingListChanged(); });
    // This notification also reaches this engine's own observer, which reloads the list from disk.
    NotificationCenter::defaultCenter().post(kNewSharingPackageNotification);
    saveSharingIndex();
}

std::vector<Plist> HVSharingEngine::sharingList() const {
    std::lock_guard lock(mutex_);
    return listOfFiles_;
}

std::string HVSharingEngine::startOrStopTitle() const {
    std::lock_guard lock(mutex_);
    return startOrStopTitle_;
}

std::string HVSharingEngine::statusText() const {
    std::lock_guard lock(mutex_);
    return statusText_;
}

std::string HVSharingEngine::statusImageName() const {
    std::lock_guard lock(mutex_);
    return statusImage_;
}

std::string HVSharingEngine::publishedName() const {
    std::lock_guard lock(mutex_);
    return publishedName_;
}

void HVSharingEngine::bonjourManagerDidPublish(const std::string& publishedName) {
    {
        std::lock_guard lock(mutex_);
        publishedName_ = publishedName;
    }
    toListener([publishedName](HVSharingListener& l) {
        l.announcementChanged("Announced on the network as \u201c" + publishedName + "\u201d.", false);
    });
}

// The true flag asks the listener to show this announcement text as an error.
void HVSharingEngine::bonjourManagerDidNotPublish(const HVError& error) {
    {
        std::lock_guard lock(mutex_);
        publishedName_.clear();
    }
    toListener([reason = error.description](HVSharingListener& l) {
        l.announcementChanged(kNotAnnouncedPrefix + reason, true);
    });
}

}  // namespace hv

#pragma once
// The sharing service without its page: the HTTP server over the data root with
// the sharing request handling, the DNS-SD announcement, the sharing index
// ("PackageSharing.index") with a share switch per package, deleting a package
// with its database, the start and stop activity records and the self test.
// The desktop page and `halvena-tool serve` both drive it.
#include "core/HVError.h"
#include "core/MainThreadGate.h"
#include "core/NotificationCenter.h"
#include "core/Plist.h"
#include "net/dnssd/DNSSDConstants.h"
#include "net/dnssd/HVBonjourManager.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hv {

class HTTPServer;
class HVDatabaseHost;

/// The page's side. Every call arrives on the main thread.
class HVSharingListener {
public:
    virtual ~HVSharingListener() = default;
    /// The status text and the page's status image.
    virtual void sharingStatusChanged(const std::string& text, const std::string& imageName) = 0;
    /// The start/stop button's title ("Start Sharing" or "Stop Sharing").
    virtual void startOrStopTitleChanged(const std::string& title) = 0;
    /// The main window's sharing indicator.
    virtual void sharingIndicatorChanged(const std::string& imageName, const std::string& text) = 0;
    /// The package list was rebuilt or changed; read it with sharingList().
    virtual void sharingListChanged() = 0;
    /// How the announcement on the network stands, in words.
    virtual void announcementChanged(const std::string& text, bool failed) = 0;
    /// The self-test page: its HTML, or empty html and the reason it could not be loaded.
    /// Both empty blanks the view.
    virtual void selfTestChanged(const std::string& html, const std::string& failure) = 0;
};

class HVSharingEngine : public HVBonjourManagerListener {
public:
    static constexpr std::uint16_t kSharingPort = hv::kSharingPort;
    static constexpr const char* kStartSharingTitle = "Start Sharing";
    static constexpr const char* kStopSharingTitle = "Stop Sharing";
    static constexpr const char* kShouldShareKey = "shouldShare";
    static constexpr const char* kPackageNameKey = "packageName";
    static constexpr const char* kLastModifiedKey = "lastModified";
    static constexpr const char* kStatusImageKey = "statusImage";
    static constexpr const char* kSelfTestPath = "/Packages/.selftest.html";
    /// Starts the announcement text of a failed publication; the reason follows.
    static constexpr const char* kNotAnnouncedPrefix = "Not announced on the network: ";
    /// The status before sharing was first started.
    static constexpr const char* kSharingOffText = "Sharing is off";

    struct Options {
        std::uint16_t port = kSharingPort;
        /// The folder served; empty means the expanded "rootDir" when the server starts.
        std::string documentRoot;
        /// Announce the service by DNS-SD.
        bool announce = true;
        /// Load the self-test page after a start.
        bool selfTest = true;
        /// Unloads a deleted package's database and reloads the navigation list (may be null).
        HVDatabaseHost* databaseHost = nullptr;
    };

    HVSharingEngine(HVSharingListener* listener, Options options);
    ~HVSharingEngine() override;
    HVSharingEngine(const HVSharingEngine&) = delete;
    HVSharingEngine& operator=(const HVSharingEngine&) = delete;

    /// Starts the server, announces it, reports and posts the "Started Sharing" record.
    /// May run on any thread. False when the server could not start (the status says why).
    bool startSharing();
    /// Withdraws the announcement, stops the server, reports and posts "Stopped Sharing".
    void stopSharing();
    /// The button: its title says what it does.
    void startStopSharing();

    bool startHTTPServer(HVError* error = nullptr);
    void stopHTTPServer();
    bool isSharing() const;
    /// The port the server listens on while it runs, else 0.
    std::uint16_t listeningPort() const;

    /// Rebuilds the list from the index file and the packages folder.
    void loadSharingIndex();
    /// Writes the list to the index file; false when it could not be written.
    bool saveSharingIndex();
    /// "NewSharingPackageNotification": reload, then save.
    void updateSharingPackages();
    /// The share switch of one row; written to the index at once.
    bool setShouldShare(std::size_t row, bool shouldShare);
    /// Deletes the package of that row, with its database when it holds one.
    void deleteSelected(std::optional<std::size_t> row);

    /// The rows: "shouldShare", "packageName", "lastModified", "statusImage".
    std::vector<Plist> sharingList() const;
    std::string startOrStopTitle() const;
    std::string statusText() const;
    std::string statusImageName() const;
    /// The name under which the service is announced (empty when it is not).
    std::string publishedName() const;

    static std::string sharingIndexPath();
    /// The connection limit from "maxSharingConnections", within sense; else the server's default.
    static std::size_t maxSharingConnections();
    /// The current date and time in the locale's short date and short time styles.
    static std::string shortDateTimeText();
    /// The login name of the user running the application.
    static std::string loginName();

    // The announcer's callbacks (main thread).
    void bonjourManagerDidPublish(const std::string& publishedName) override;
    void bonjourManagerDidNotPublish(const HVError& error) override;

private:
    void setStatus(const std::string& text, const std::string& imageName);
    void setStartOrStopTitle(const std::string& title);
    void setIndicator(const std::string& imageName, const std::string& text);
    void postSharingRecord(const std::string& what);
    void runSelfTest();
    void blankSelfTest();
    /// The packages folder of the root being served.
    std::string packagesDirectory() const;
    void toListener(std::function<void(HVSharingListener&)> call);
    bool writeIndexLocked(const std::vector<Plist>& list);

    HVSharingListener* listener_;
    Options options_;
    mutable std::recursive_mutex mutex_;
    std::unique_ptr<HTTPServer> httpServer_;
    std::unique_ptr<HVBonjourManager> bonjourManager_;  // main thread only
    std::uint16_t bonjourPort_ = 0;
    std::vector<Plist> listOfFiles_;
    std::string startOrStopTitle_ = kStartSharingTitle;
    std::string statusText_ = kSharingOffText;
    std::string statusImage_ = "RedDot";
    std::string publishedName_;
    std::thread selfTestThread_;
    ScopedObserver packagesChanged_;
    /// Cleared when the engine goes away, so late main-queue work does nothing.
    MainThreadGate gate_;
};

}  // namespace hv

// The sharing service without its page: the index kept beside the packages, the
// server started and stopped over a real socket, the records it posts, the self
// test fetched from our own server, and deleting a package with its database.
#include "TestSupport.h"
#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/NotificationCenter.h"
#include "core/Plist.h"
#include "core/RunLoop.h"
#include "database/HViOSDatabaseGeneratorUtil.h"
#include "net/server/HVActivityRecord.h"
#include "sharing/HVSharingEngine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using hv::HVSharingEngine;
using hv::Plist;

namespace {

// Keeps the last value each listener callback delivered and counts self-test reports and list
// changes, so the tests can read what the engine last told its page.
struct RecordingListener : hv::HVSharingListener {
    std::string status, image, title, indicatorImage, indicatorText, announcement;
    std::string selfTestHTML, selfTestFailure;
    int selfTestReports = 0;
    int listChanges = 0;
    void sharingStatusChanged(const std::string& text, const std::string& imageName) override {
        status = text;
        image = imageName;
    }
    void startOrStopTitleChanged(const std::string& t) override { title = t; }
    void sharingIndicatorChanged(const std::string& imageName, const std::string& text) override {
        indicatorImage = imageName;
        indicatorText = text;
    }
    void sharingListChanged() override { ++listChanges; }
    void announcementChanged(const std::string& text, bool) override { announcement = text; }
    void selfTestChanged(const std::string& html, const std::string& failure) override {
        selfTestHTML = html;
        selfTestFailure = failure;
        ++selfTestReports;
    }
};

class SharingEngineTest : public hvtest::TempHome {
protected:
    // The run loop is installed before any engine exists. The disk structure and the self-test
    // page are set up so the server has a packages folder and a page to serve.
    void SetUp() override {
        TempHome::SetUp();
        loop = hv::RunLoop::installOnThisThread();
        hv::HVAppSettings::checkDiskStructure();
        hv::HVAppSettings::copySelfTestFile();
        // Every Plist posted as kSharingNotification is kept in sharingRecords; notes with another
        // object type are ignored.
        records = hv::ScopedObserver(hv::kSharingNotification, [this](const hv::Notification& note) {
            if (const auto* record = std::any_cast<Plist>(&note.object)) sharingRecords.push_back(*record);
        });
    }
    void TearDown() override {
        // The observer is dropped before the loop drains, so queued posts run without appending to
        // a fixture that is being torn down.
        records = hv::ScopedObserver();
        loop->drain();
        hv::MainQueue::uninstall();
        TempHome::TearDown();
    }
    // Port 0 lets a free port be chosen; listeningPort() then tells which one. announce is false
    // so these tests do not try to publish the service.
    std::unique_ptr<HVSharingEngine> makeEngine(std::uint16_t port = 0) {
        HVSharingEngine::Options options;
        options.port = port;
        options.announce = false;
        return std::make_unique<HVSharingEngine>(&listener, options);
    }
    std::string packages() const { return hv::HVAppSettings::packagesDirectory(); }
    std::string indexPath() const { return packages() + "/PackageSharing.index"; }
    void makePackage(const std::string& name, Plist entries = Plist::array()) {
        Plist package = Plist::dict({{"files", std::move(entries)}});
        ASSERT_TRUE(package.writeFile(packages() + "/" + name + ".sharingpackage"));
    }
    Plist::ArrayItems readIndex() const {
        auto index = Plist::readFile(indexPath());
        // An index that is missing, unreadable or not an array reads as no rows.
        return index && index->arrayItems() ? *index->arrayItems() : Plist::ArrayItems{};
    }
    static std::vector<std::string> names(const std::vector<Plist>& rows) {
        std::vector<std::string> out;
        for (const auto& row : rows) out.push_back(row.get("packageName")->stringValue());
        return out;
    }

    std::shared_ptr<hv::RunLoop> loop;
    RecordingListener listener;
    hv::ScopedObserver records;
    std::vector<Plist> sharingRecords;
};

// The raw answer of our server to a GET on loopback.
std::string httpGet(std::uint16_t port, const std::string& path) {
    // curl writes the body, then a newline and the HTTP status. The status is "000" when nothing
    // answered, which the tests check with ends_with.
    return hvtest::runCommand("curl -s -o - -w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(port) + path, 30)
        .output;
}

TEST_F(SharingEngineTest, IndexFollowsThePackagesFolder) {
    makePackage("Alpha");
    auto engine = makeEngine();
    engine->loadSharingIndex();
    // No index existed: it is written at once, the new package shared.
    ASSERT_EQ(readIndex().size(), 1u);
    EXPECT_TRUE(readIndex()[0].get("shouldShare")->boolValue());
    // statusImage appears in the engine's list but is left out of the index file.
    EXPECT_EQ(readIndex()[0].get("statusImage"), nullptr) << "the image is never written";
    const auto firstModified = readIndex()[0].get("lastModified")->dateValue();

    // A package added by hand is listed at once, and written at the next save.
    makePackage("Beta");
    // The reload lists Beta, but the file still holds one row until kNewSharingPackageNotification
    // makes the engine save.
    engine->loadSharingIndex();
    EXPECT_EQ(names(engine->sharingList()), (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(readIndex().size(), 1u);
    hv::NotificationCenter::defaultCenter().post(hv::kNewSharingPackageNotification);
    EXPECT_EQ(readIndex().size(), 2u);

    // The switch is saved at once and kept across reloads; the date is not refreshed.
    ASSERT_TRUE(engine->setShouldShare(0, false));
    // The package file's time is moved two hours ahead; the reload must keep the recorded
    // lastModified and the saved switch all the same.
    fs::last_write_time(packages() + "/Alpha.sharingpackage", fs::file_time_type::clock::now() + std::chrono::hours(2));
    engine->loadSharingIndex();
    EXPECT_FALSE(engine->sharingList()[0].get("shouldShare")->boolValue());
    EXPECT_FALSE(readIndex()[0].get("shouldShare")->boolValue());
    EXPECT_EQ(engine->sharingList()[0].get("lastModified")->dateValue(), firstModified);

    // A package deleted by hand leaves the list, and the file at the next save.
    fs::remove(packages() + "/Beta.sharingpackage");
    engine->loadSharingIndex();
    EXPECT_EQ(names(engine->sharingList()), (std::vector<std::string>{"Alpha"}));
    // The list drops Beta at once, while the file keeps two rows until saveSharingIndex writes it.
    EXPECT_EQ(readIndex().size(), 2u);
    ASSERT_TRUE(engine->saveSharingIndex());
    EXPECT_EQ(readIndex().size(), 1u);
}

TEST_F(SharingEngineTest, DamagedOrHostileIndexIsRebuiltFromTheFolder) {
    makePackage("Alpha");
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"not a plist", "garbage <plist"},
        {"not an array", Plist::dict({{"packageName", Plist("Alpha")}}).toXML()},
    };
    // Both an unparsable file and a plist that is a dictionary rather than an array make the
    // engine rebuild the index from the packages folder and write it back.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hvtest::writeFile(indexPath(), c.content);
        auto engine = makeEngine();
        engine->loadSharingIndex();
        EXPECT_EQ(names(engine->sharingList()), (std::vector<std::string>{"Alpha"}));
        ASSERT_EQ(readIndex().size(), 1u);
        EXPECT_EQ(readIndex()[0].get("packageName")->stringValue(), "Alpha");
    }
    // Names that would leave the packages folder, or hidden ones, are never listed.
    Plist index = Plist::array();
    // Of these four rows only "Alpha" names a real package that is not hidden and stays inside the
    // folder. The other three never reach the list.
    for (const char* name : {"../Alpha", ".hidden", "", "Alpha"}) {
        index.append(Plist::dict({{"shouldShare", Plist(true)}, {"packageName", Plist(name)}}));
    }
    ASSERT_TRUE(index.writeFile(indexPath()));
    auto engine = makeEngine();
    engine->loadSharingIndex();
    EXPECT_EQ(names(engine->sharingList()), (std::vector<std::string>{"Alpha"}));
}

TEST_F(SharingEngineTest, StartServesTheRootAndStopEndsIt) {
    makePackage("Hidden");
    auto engine = makeEngine();
    engine->loadSharingIndex();
    // Turning sharing off for the only package shows below that the switch does not stop the
    // server from serving its file.
    ASSERT_TRUE(engine->setShouldShare(0, false));

    ASSERT_TRUE(engine->startSharing());
    const std::uint16_t port = engine->listeningPort();
    ASSERT_NE(port, 0);
    EXPECT_EQ(listener.title, "Stop Sharing");
    EXPECT_EQ(listener.image, "RunningDot");
    EXPECT_TRUE(listener.status.starts_with("Started on ")) << listener.status;
    EXPECT_EQ(listener.indicatorText, "Sharing Started");
    // Starting posts exactly one record, whose who is the login name and whose when is a date.
    ASSERT_EQ(sharingRecords.size(), 1u);
    EXPECT_EQ(sharingRecords[0].get("what")->stringValue(), "Started Sharing");
    EXPECT_EQ(sharingRecords[0].get("who")->stringValue(), HVSharingEngine::loginName());
    EXPECT_TRUE(listener.status.starts_with("Started on ")) << listener.status;
    EXPECT_TRUE(sharingRecords[0].get("when")->isDate()) << "a date, as in the other records";

    // The self test reads the page from our own server.
    ASSERT_TRUE(loop->runUntil([&] { return listener.selfTestReports > 0; }));
    EXPECT_NE(listener.selfTestHTML.find("<html"), std::string::npos) << listener.selfTestFailure;

    // A second start keeps the one server; an unshared package is still served.
    ASSERT_TRUE(engine->startSharing());
    EXPECT_EQ(engine->listeningPort(), port);
    EXPECT_EQ(sharingRecords.size(), 1u);
    EXPECT_TRUE(httpGet(port, "/Packages/Hidden.sharingpackage").ends_with("200"));

    // startStopSharing toggles, and since sharing is on it stops the server here.
    engine->startStopSharing();
    EXPECT_EQ(listener.title, "Start Sharing");
    EXPECT_EQ(listener.image, "RedDot");
    EXPECT_TRUE(listener.status.starts_with("Stopped on ")) << listener.status;
    EXPECT_EQ(listener.indicatorText, "Sharing Stopped");
    ASSERT_EQ(sharingRecords.size(), 2u);
    EXPECT_EQ(sharingRecords[1].get("what")->stringValue(), "Stopped Sharing");
    // The self test is cleared through the run loop, so it is drained before the blank result is
    // checked.
    loop->drain();
    EXPECT_TRUE(listener.selfTestHTML.empty() && listener.selfTestFailure.empty()) << "the self test is blanked";
    EXPECT_FALSE(engine->isSharing());
    EXPECT_TRUE(httpGet(port, "/Packages/.selftest.html").ends_with("000")) << "nothing listens any more";
}

TEST_F(SharingEngineTest, PortInUseIsReportedAsFailure) {
    // Hold a port the way another program would.
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const std::uint16_t port = ntohs(address.sin_port);

    hvtest::LogCapture log;
    auto engine = makeEngine(port);
    EXPECT_EQ(engine->statusText(), "Sharing is off") << "before the first start";
    // The start fails while the holder still has the port; closing the holder afterwards does not
    // revive the engine.
    EXPECT_FALSE(engine->startSharing());
    ::close(holder);
    EXPECT_FALSE(engine->isSharing());
    EXPECT_EQ(listener.title, "Start Sharing");
    EXPECT_EQ(listener.image, "RedDot");
    // In words, with the port; the technical text goes to the log.
    EXPECT_EQ(listener.status, "Sharing could not start: Port " + std::to_string(port) + " is used by another program");
    EXPECT_EQ(listener.indicatorImage, "RedDot");
    // A failed start posts no "Started Sharing" record, and the self test still records a failure.
    EXPECT_TRUE(sharingRecords.empty()) << "a server that is not there was not started";
    EXPECT_TRUE(
        log.contains("HVBonjourSharingViewController: startHTTPServer: Error starting HTTP Server: Error in "
                     "bind() function (Address already in use)"));
    EXPECT_FALSE(listener.selfTestFailure.empty());
}

TEST_F(SharingEngineTest, FailedAnnouncementIsShownAndTheServerKeepsServing) {
    // No system bus, so no daemon can be asked.
    const char* saved = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string previous = saved ? saved : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + at("no-bus")).c_str(), 1);
    HVSharingEngine::Options options;
    options.port = 0;
    // announce is left as Options sets it, since the test waits for the announcement to fail. The
    // self test is turned off so its report does not interfere.
    options.selfTest = false;
    std::string announcement;
    bool failed = false;
    // An unnamed subclass routes the announcement text and the failure flag into locals that
    // runUntil can poll.
    struct : RecordingListener {
        std::string* text;
        bool* failed;
        void announcementChanged(const std::string& t, bool f) override {
            *text = t;
            *failed = f;
        }
    } announcing;
    announcing.text = &announcement;
    announcing.failed = &failed;
    {
        HVSharingEngine engine(&announcing, options);
        ASSERT_TRUE(engine.startSharing());
        ASSERT_TRUE(loop->runUntil([&] { return failed; })) << announcement;
        EXPECT_TRUE(announcement.starts_with(HVSharingEngine::kNotAnnouncedPrefix)) << announcement;
        EXPECT_TRUE(engine.publishedName().empty());
        // A failed announcement is shown with kNotAnnouncedPrefix and leaves publishedName empty,
        // but the server keeps running and still serves the self-test page.
        EXPECT_TRUE(engine.isSharing());
        EXPECT_TRUE(httpGet(engine.listeningPort(), "/Packages/.selftest.html").ends_with("200"));
        engine.stopSharing();
    }
    loop->drain();
    // The previous bus address is restored, or removed if there was none, so later tests see the
    // environment they started with.
    if (saved) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
}

TEST_F(SharingEngineTest, DeleteRemovesThePackageAndItsDatabase) {
    const std::string databases = hv::HVAppSettings::databasesDirectory();
    // The five-byte file matches the fileSize of 5 in the package entry that marks it as an iOS
    // database.
    hvtest::writeFile(databases + "/Course.halvena", "store");
    makePackage(
        "Course",
        Plist::array({Plist::dict(
            {{"fileName", Plist("Databases/Course.halvena")}, {"fileSize", Plist(5)}, {"iOSDatabase", Plist(true)}})}));
    makePackage("Other");
    auto engine = makeEngine();
    engine->loadSharingIndex();
    ASSERT_EQ(names(engine->sharingList()), (std::vector<std::string>{"Course", "Other"}));
    // The list rows carry a status image with a ".tiff" name. Course, which lists a file, shows
    // RunningDot, and Other, which lists none, shows RedDot.
    EXPECT_EQ(engine->sharingList()[0].get("statusImage")->stringValue(), "RunningDot.tiff");
    EXPECT_EQ(engine->sharingList()[1].get("statusImage")->stringValue(), "RedDot.tiff");

    int notifications = 0;
    hv::ScopedObserver observer(hv::kNewSharingPackageNotification, [&](const hv::Notification&) { ++notifications; });
    // With no selection nothing is deleted and nothing is announced.
    engine->deleteSelected(std::nullopt);
    EXPECT_EQ(engine->sharingList().size(), 2u) << "nothing selected deletes nothing";
    // Deleting row 0 removes Course's package file and the database it lists, posts
    // kNewSharingPackageNotification once, and saves an index with Other alone.
    engine->deleteSelected(0);
    EXPECT_FALSE(fs::exists(packages() + "/Course.sharingpackage"));
    EXPECT_FALSE(fs::exists(databases + "/Course.halvena"));
    EXPECT_TRUE(fs::exists(packages() + "/Other.sharingpackage"));
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(names(engine->sharingList()), (std::vector<std::string>{"Other"}));
    ASSERT_EQ(readIndex().size(), 1u);
    EXPECT_EQ(readIndex()[0].get("packageName")->stringValue(), "Other");
}

}  // namespace

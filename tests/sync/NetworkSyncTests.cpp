// Updating from another copy of the application over real sockets: the other
// copy is halvena-tool serve over a data root of its own (with or without
// accounts), this process is the synced copy with its own settings and folders.
#include "SharingPeer.h"

#include "HostileNames.h"
#include "TestSupport.h"
#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/MainQueue.h"
#include "core/NotificationCenter.h"
#include "core/Plist.h"
#include "core/RunLoop.h"
#include "core/UserDefaults.h"
#include "database/HViOSDatabaseGeneratorUtil.h"
#include "net/client/HTTPRequest.h"
#include "packages/HVPackageConstants.h"
#include "packages/HVSharingPackageManager.h"
#include "packages/HashValue.h"
#include "sync/HVNetworkSyncEngine.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace hv;
using hvtest::Peer;
using hvtest::sha256;
using hvtest::toolPath;

// n bytes of a word said again and again, numbered, so that two versions differ throughout.
std::string repeatedBytes(std::size_t n, const std::string& word) {
    std::string out;
    for (std::size_t i = 0; out.size() < n; ++i) out += word + std::to_string(i) + " ";
    out.resize(n);
    return out;
}

// What the page would be told, kept for the test to look at.
class Recorder : public HVNetworkSyncListener {
public:
    void credentialsNeeded() override {
        ++questions;
        if (answer) answer();
    }
    void downloadsFinished() override { ++finishedRuns; }
    void fileListBuilt() override { ++listsBuilt; }
    void indexEnded() override { ++indexes; }
    void packageFailed() override { ++packageFailures; }
    void fileReceived(const std::string& path) override { received.push_back(path); }
    void progressChanged(double value, double max, bool) override {
        progress = value;
        progressMax = max;
    }
    void bandwidthTextChanged(const std::string& text) override {
        if (!text.empty()) bandwidthTexts.push_back(text);
    }

    std::function<void()> answer;
    int questions = 0, finishedRuns = 0, listsBuilt = 0, indexes = 0, packageFailures = 0;
    std::vector<std::string> received;
    double progress = 0, progressMax = 0;
    std::vector<std::string> bandwidthTexts;
};

class NetworkSyncTest : public hvtest::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        if (toolPath().empty()) GTEST_SKIP() << "HALVENA_BUILD_DIR is not set";
        loop_ = RunLoop::installOnThisThread();
        HTTPRequest::clearSession();
        HTTPRequest::setMaxBandwidthPerSecond(0);
        HVAppSettings::checkDiskStructure();
        peer_ = std::make_unique<Peer>(at("peer"));
        engine_ = std::make_unique<HVNetworkSyncEngine>(recorder_);
        engine_->toggleUseKeychain();  // nothing of a test goes into a real keychain
        databases_ = ScopedObserver(kNewDatabaseNotification, [this](const Notification& note) {
            if (const auto* path = std::any_cast<std::string>(&note.object)) announced_.push_back(*path);
        });
    }
    void TearDown() override {
        engine_.reset();
        peer_.reset();
        HTTPRequest::setMaxBandwidthPerSecond(0);
        if (loop_) {
            loop_->drain();
            MainQueue::uninstall();
        }
        TempHome::TearDown();
    }

    bool runUntil(const std::function<bool()>& pred) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (loop_->runUntil(pred, std::chrono::milliseconds(5))) return true;
        }
        return pred();
    }
    // Chooses the peer and waits for its index.
    void chooseServer() {
        const int before = recorder_.indexes;
        engine_->chooseServer(peer_->server());
        ASSERT_TRUE(runUntil([&] { return recorder_.indexes > before; }));
    }
    // Chooses the peer and the package, and waits for the file list.
    void listPackage(const std::string& name = "Demo") {
        const int lists = recorder_.listsBuilt;
        ASSERT_NO_FATAL_FAILURE(chooseServer());
        if (engine_->indexEntryCount() != 1) {
            engine_->selectPackage(name);
            engine_->syncPackagePopUpButtonAction();
        }
        ASSERT_TRUE(runUntil([&] { return recorder_.listsBuilt > lists || recorder_.packageFailures > 0; }));
    }
    void startAndWait() {
        const int runs = recorder_.finishedRuns;
        engine_->startOrStop();
        ASSERT_TRUE(runUntil([&] { return recorder_.finishedRuns > runs; }));
        EXPECT_EQ(engine_->startOrStopTitle(), "Start");
        EXPECT_EQ(engine_->downloadStatus(), "Finished downloading.");
    }
    std::vector<std::string> rowTitles() const {
        std::vector<std::string> titles;
        for (const auto& row : engine_->sortedRows()) titles.push_back(row->title());
        return titles;
    }
    std::string media(const std::string& rel) const { return at("Halvena/Media/" + rel); }
    // Files below a folder whose names start with "." (staging leftovers; the
    // databases' load list is not one).
    static std::vector<std::string> hiddenFiles(const std::string& folder) {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it) {
            const std::string name = it->path().filename().string();
            if (name.starts_with(".") && name != ".DatabasesToLoad.plist") out.push_back(it->path().string());
        }
        return out;
    }
    // The served demo package: two media files (one in a folder, with a space) and a database.
    void serveDemo() {
        demo_ = {peer_->addFile("Media/talk.m4v", std::string(3000, 't'), "Talk"),
                 peer_->addFile("Media/Series 1/part one.m4v", std::string(1500, 'p'), "Part one"),
                 peer_->addFile("Databases/Demo.halvena", std::string(700, 'd'), "Demo database")};
        peer_->writePackage("Demo", demo_);
        peer_->writeIndex({{"Demo", true}});
    }

    std::shared_ptr<RunLoop> loop_;
    std::unique_ptr<Peer> peer_;
    Recorder recorder_;
    std::unique_ptr<HVNetworkSyncEngine> engine_;
    ScopedObserver databases_;
    std::vector<std::string> announced_;
    std::vector<Plist> demo_;
};

TEST_F(NetworkSyncTest, FetchesEveryListedFileWithAndWithoutAccounts) {
    for (const bool accounts : {false, true}) {
        SCOPED_TRACE(accounts ? "with accounts" : "without accounts");
        if (accounts) {
            // A fresh synced copy against a peer that now asks for a login.
            fs::remove_all(at("Halvena"));
            HVAppSettings::checkDiskStructure();
            peer_->stop();
            announced_.clear();
            recorder_.received.clear();
            HTTPRequest::clearSession();
            peer_->requireAccounts({{"alice", "secret1"}});
            recorder_.answer = [this] { engine_->connect("alice", "secret1"); };
        }
        serveDemo();
        peer_->start();
        ASSERT_NO_FATAL_FAILURE(listPackage());
        EXPECT_EQ(engine_->packageMenu(), std::vector<std::string>{"Demo"});
        EXPECT_EQ(rowTitles(), (std::vector<std::string>{"Demo database", "Part one", "Talk"}));
        EXPECT_EQ(engine_->downloadStatus(), "Found 3 files to download (5.1 KB)");
        ASSERT_NO_FATAL_FAILURE(startAndWait());

        EXPECT_EQ(hvtest::readFile(media("talk.m4v")), std::string(3000, 't'));
        EXPECT_EQ(hvtest::readFile(media("Series 1/part one.m4v")), std::string(1500, 'p'));
        const std::string database = at("Halvena/Databases/Demo.halvena");
        EXPECT_EQ(hvtest::readFile(database), std::string(700, 'd'));
        EXPECT_EQ(announced_, std::vector<std::string>{database});
        EXPECT_EQ(recorder_.received.size(), 3u);
        EXPECT_TRUE(engine_->listOfFilesToDownload().empty());
        // The package is installed as the peer has it; nothing hidden is left behind.
        EXPECT_EQ(hvtest::readFile(at("Halvena/Packages/Demo.sharingpackage")),
                  hvtest::readFile(peer_->at("Packages/Demo.sharingpackage")));
        EXPECT_EQ(hiddenFiles(at("Halvena")), std::vector<std::string>{});
        EXPECT_EQ(recorder_.questions, accounts ? 1 : 0);

        // A second run finds nothing; Start with an empty table only resets the display.
        ASSERT_NO_FATAL_FAILURE(listPackage());
        EXPECT_EQ(engine_->downloadStatus(), "Nothing found to download.");
        engine_->startOrStop();
        EXPECT_EQ(engine_->startOrStopTitle(), "Start");
        EXPECT_FALSE(engine_->isDownloading());
        EXPECT_EQ(recorder_.received.size(), 3u);
    }
}

// Files are compared by size before a transfer and by digest after it; a file the
// peer serves broken never replaces the local copy.
TEST_F(NetworkSyncTest, SizeRuleAndVerifiedReplacement) {
    serveDemo();
    peer_->start();
    ASSERT_NO_FATAL_FAILURE(listPackage());
    ASSERT_NO_FATAL_FAILURE(startAndWait());

    // talk.m4v changes size on the peer, "part one" changes only its contents.
    demo_[0] = peer_->addFile("Media/talk.m4v", std::string(3100, 'T'), "Talk");
    demo_[1] = peer_->addFile("Media/Series 1/part one.m4v", std::string(1500, 'P'), "Part one");
    // broken.m4v: the package promises other bytes than the peer serves (same size).
    Plist broken = peer_->addFile("Media/broken.m4v", "served!", "Broken");
    broken.set(kFileHashKey, sha256("promis"));
    hvtest::writeFile(media("broken.m4v"), "old local copy");
    // gone.m4v: listed, but the peer has no such file (404).
    Plist gone = peer_->addFile("Media/gone.m4v", "gone", "Gone");
    fs::remove(peer_->at("Media/gone.m4v"));
    demo_.push_back(broken);
    demo_.push_back(gone);
    peer_->writePackage("Demo", demo_);

    ASSERT_NO_FATAL_FAILURE(listPackage());
    EXPECT_EQ(rowTitles(), (std::vector<std::string>{"Broken", "Gone", "Talk"}));
    ASSERT_NO_FATAL_FAILURE(startAndWait());
    EXPECT_EQ(hvtest::readFile(media("talk.m4v")), std::string(3100, 'T'));
    EXPECT_EQ(hvtest::readFile(media("Series 1/part one.m4v")), std::string(1500, 'p'));
    EXPECT_EQ(hvtest::readFile(media("broken.m4v")), "old local copy");
    EXPECT_FALSE(fs::exists(media("gone.m4v")));
    EXPECT_EQ(hiddenFiles(at("Halvena")), std::vector<std::string>{});

    const std::pair<std::string, std::string> failures[] = {
        {"Broken", "File hashes are different. Expecting (package hash): " + sha256("promis")},
        {"Gone", "File sizes are different. Expecting (package size): 4 but the file size on disk is: "},
    };
    const auto rows = engine_->sortedRows();
    ASSERT_EQ(rows.size(), 2u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        SCOPED_TRACE(failures[i].first);
        EXPECT_EQ(row->title(), failures[i].first);
        EXPECT_EQ(row->icon(), "fail.png");
        EXPECT_FALSE(row->shouldDownload());
        EXPECT_TRUE(row->failMessage().starts_with(
            "Message: File failed verification test. This could be a flaw in the remote package, or a broken "
            "download. Please retry. Detailed reason: " +
            failures[i].second))
            << row->failMessage();
        EXPECT_NE(row->failMessage().find("\nURL: " + peer_->url() + "/Media/"), std::string::npos);
    }
    // Nothing ticked: Start ends at once instead of waiting for an empty queue.
    ASSERT_NO_FATAL_FAILURE(startAndWait());
    EXPECT_FALSE(engine_->isDownloading());
    EXPECT_EQ(engine_->sortedRows().size(), 2u);
    EXPECT_EQ(engine_->downloadStatus(), "Finished downloading.");
}

TEST_F(NetworkSyncTest, StopKeepsTicksAndALaterStartFetchesThem) {
    // Large enough that none can arrive under the bandwidth limit before Stop.
    const std::string big(300000, 'b');
    peer_->writePackage("Demo",
                        {peer_->addFile("Media/one.m4v", big, "One"), peer_->addFile("Media/two.m4v", big, "Two"),
                         peer_->addFile("Databases/Demo.halvena", big, "Demo database")});
    peer_->writeIndex({{"Demo", true}});
    peer_->start();
    ASSERT_NO_FATAL_FAILURE(listPackage());
    HVNetworkSyncEngine::throttleBandwidth(true);
    const int runs = recorder_.finishedRuns;
    engine_->startOrStop();
    EXPECT_EQ(engine_->startOrStopTitle(), "Stop");
    // The package is installed at Start, before any file.
    EXPECT_TRUE(fs::exists(at("Halvena/Packages/Demo.sharingpackage")));
    engine_->startOrStop();
    ASSERT_TRUE(runUntil([&] { return recorder_.finishedRuns > runs; }));
    EXPECT_EQ(engine_->downloadStatus(), "Stopped. 0 files arrived.");
    EXPECT_EQ(engine_->startOrStopTitle(), "Start");
    ASSERT_EQ(engine_->listOfFilesToDownload().size(), 3u);
    for (const auto& row : engine_->listOfFilesToDownload()) {
        EXPECT_EQ(row->icon(), "warning.png") << row->title();
        EXPECT_TRUE(row->shouldDownload()) << row->title();
        // The real reason, not the status line of a response cut short.
        EXPECT_TRUE(row->failMessage().starts_with("Message: The request was cancelled\nURL: http://127.0.0.1:"))
            << row->failMessage();
    }
    EXPECT_FALSE(fs::exists(media("one.m4v")));
    EXPECT_EQ(hiddenFiles(at("Halvena/Media")), std::vector<std::string>{});

    // A second Start installs nothing new and fetches the rows still ticked.
    hvtest::writeFile(at("Halvena/Packages/Demo.sharingpackage"), "kept");
    HVNetworkSyncEngine::throttleBandwidth(false);
    for (const auto& row : engine_->listOfFilesToDownload()) {
        if (row->title() == "Demo database") engine_->setShouldDownload(row, false);
    }
    ASSERT_NO_FATAL_FAILURE(startAndWait());
    EXPECT_EQ(hvtest::readFile(at("Halvena/Packages/Demo.sharingpackage")), "kept");
    EXPECT_EQ(hvtest::readFile(media("one.m4v")), big);
    EXPECT_EQ(hvtest::readFile(media("two.m4v")), big);
    EXPECT_FALSE(fs::exists(at("Halvena/Databases/Demo.halvena")));
    EXPECT_EQ(rowTitles(), std::vector<std::string>{"Demo database"});
    EXPECT_TRUE(announced_.empty());

    // The server goes away midway: the page says so, each row says why.
    for (const auto& row : engine_->listOfFilesToDownload()) engine_->setShouldDownload(row, true);
    fs::remove(media("one.m4v"));
    ASSERT_NO_FATAL_FAILURE(listPackage());
    HVNetworkSyncEngine::throttleBandwidth(true);
    const int before = recorder_.finishedRuns;
    engine_->startOrStop();
    peer_->stop();
    ASSERT_TRUE(runUntil([&] { return recorder_.finishedRuns > before; }));
    EXPECT_TRUE(engine_->downloadStatus().starts_with("Lost the connection to peer.")) << engine_->downloadStatus();
    for (const auto& row : engine_->listOfFilesToDownload()) {
        const std::string& message = row->failMessage();
        EXPECT_TRUE(message.starts_with("Message: Could not reach 127.0.0.1:") ||
                    message.starts_with("Message: The connection to 127.0.0.1:"))
            << message;
    }
}

// While a large file arrives, the bar and the bytes remaining move with its bytes,
// not only when it is done; each run starts from zero.
TEST_F(NetworkSyncTest, ProgressFollowsTheBytesOfTheFileUnderWay) {
    const std::string big(400000, 'b');
    peer_->writePackage("Demo", {peer_->addFile("Media/big.m4v", big, "Big")});
    peer_->writeIndex({{"Demo", true}});
    peer_->start();
    ASSERT_NO_FATAL_FAILURE(listPackage());
    HVNetworkSyncEngine::throttleBandwidth(true);
    engine_->startOrStop();
    EXPECT_EQ(recorder_.progress, 0);
    ASSERT_TRUE(runUntil([&] { return recorder_.progress > 0 || !recorder_.received.empty(); }));
    EXPECT_TRUE(recorder_.received.empty()) << "the file arrived before any progress was shown";
    EXPECT_LT(recorder_.progress, recorder_.progressMax);
    EXPECT_EQ(recorder_.progressMax, 400000);
    ASSERT_FALSE(recorder_.bandwidthTexts.empty());
    EXPECT_EQ(recorder_.bandwidthTexts.back().find("(390.6 KB remaining)"), std::string::npos)
        << recorder_.bandwidthTexts.back();
    engine_->startOrStop();
    HVNetworkSyncEngine::throttleBandwidth(false);
}

// verify reads every local file again: a file damaged in place (same size, other
// bytes) is found, and loses the digest its package entry kept for it.
TEST_F(NetworkSyncTest, VerifyFindsFilesDamagedInPlace) {
    serveDemo();
    peer_->start();
    ASSERT_NO_FATAL_FAILURE(listPackage());
    ASSERT_NO_FATAL_FAILURE(startAndWait());
    // The installed package remembers when each file was digested.
    const std::string packagePath = at("Halvena/Packages/Demo.sharingpackage");
    Plist package = *Plist::readFile(packagePath);
    for (Plist& entry : *package.get(kPackageFilesKey)->arrayItems()) {
        entry.set(kFileModificationDateKey, Plist::Date{});
    }
    ASSERT_TRUE(package.writeFile(packagePath));
    const std::string verify = hvtest::shellQuoted(toolPath()) + " verify Demo 2>&1";
    const auto clean = hvtest::runCommand(verify);
    EXPECT_EQ(clean.status, 0) << clean.output;
    EXPECT_NE(clean.output.find("3 files checked, 3 matching, 0 not"), std::string::npos) << clean.output;

    hvtest::writeFile(media("talk.m4v"), std::string(3000, 'x'));
    hvtest::writeFile(media("Series 1/part one.m4v"), "short");
    fs::remove(at("Halvena/Databases/Demo.halvena"));
    const auto damaged = hvtest::runCommand(verify);
    EXPECT_EQ(damaged.status, 1) << damaged.output;
    for (const auto& line : {"other content: talk.m4v", "other size: Series 1/part one.m4v",
                             "missing: Databases/Demo.halvena", "3 files checked, 0 matching, 3 not"}) {
        EXPECT_NE(damaged.output.find(line), std::string::npos) << line << "\n" << damaged.output;
    }
    const Plist after = *Plist::readFile(packagePath);
    for (const Plist& entry : *after.get(kPackageFilesKey)->arrayItems()) {
        const bool damagedInPlace = entry.get(kFileNameKey)->stringValue() == "talk.m4v";
        EXPECT_EQ(entry.get(kFileModificationDateKey) == nullptr, damagedInPlace)
            << entry.get(kFileNameKey)->stringValue();
    }
    EXPECT_EQ(hvtest::runCommand(hvtest::shellQuoted(toolPath()) + " verify 2>&1").status, 2);
}

// Start with nothing chosen says what is missing.
TEST_F(NetworkSyncTest, StartSaysWhatIsMissing) {
    serveDemo();
    peer_->writeIndex({{"Demo", true}, {"Other", true}});
    peer_->start();
    engine_->startOrStop();
    EXPECT_EQ(engine_->downloadStatus(), "Choose a server first.");
    ASSERT_NO_FATAL_FAILURE(chooseServer());
    engine_->startOrStop();
    EXPECT_EQ(engine_->downloadStatus(), "Choose a package first.");
    EXPECT_EQ(engine_->startOrStopTitle(), "Start");

    // A server that is not there: the reason, and no packages of an earlier index.
    EXPECT_FALSE(engine_->packageMenu().empty());
    peer_->stop();
    const int indexes = recorder_.indexes;
    engine_->chooseServer(peer_->server());
    ASSERT_TRUE(runUntil([&] { return recorder_.indexes > indexes; }));
    EXPECT_TRUE(engine_->status().starts_with("Failed to download Package Index\nCould not reach 127.0.0.1:"))
        << engine_->status();
    EXPECT_TRUE(engine_->packageMenu().empty());
}

// The package menu follows the index: shared entries only, "Select One" first
// when the index has two or more entries, a single entry fetched at once, names
// that are not one plain file name never offered.
TEST_F(NetworkSyncTest, PackageMenuFollowsTheIndex) {
    peer_->writePackage("Demo", {peer_->addFile("Media/talk.m4v", "talk")});
    peer_->start();
    const struct {
        const char* what;
        std::vector<std::pair<std::string, bool>> index;  // empty: no index file at all
        std::vector<std::string> menu;
        bool fetchesAtOnce;
    } cases[] = {
        {"one shared", {{"Demo", true}}, {"Demo"}, true},
        {"two shared", {{"Demo", true}, {"Other", true}}, {"Select One", "Demo", "Other"}, false},
        {"one of two shared", {{"Demo", false}, {"Other", true}}, {"Select One", "Other"}, false},
        {"all unshared", {{"Demo", false}, {"Other", false}}, {"Select One"}, false},
        {"one unshared", {{"Demo", false}}, {}, false},
        {"unsafe names",
         {{"../Evil", true}, {".hidden", true}, {"a/b", true}, {"Demo", true}},
         {"Select One", "Demo"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        peer_->writeIndex(c.index);
        ASSERT_NO_FATAL_FAILURE(chooseServer());
        EXPECT_EQ(engine_->status(), "");
        EXPECT_EQ(engine_->packageMenu(), c.menu);
        EXPECT_EQ(engine_->downloadStatus(), c.fetchesAtOnce ? "Downloading Sharing Package..." : "");
        if (c.fetchesAtOnce) {
            ASSERT_TRUE(runUntil([&] { return recorder_.listsBuilt > 0; }));
            EXPECT_EQ(engine_->downloadStatus(), "Found 1 file to download (4 bytes)");
        }
    }
    // An index that is missing (404) or not a list reads as no packages.
    for (const std::string body : {"", "not a property list"}) {
        SCOPED_TRACE(body);
        fs::remove(peer_->at("Packages/PackageSharing.index"));
        if (!body.empty()) hvtest::writeFile(peer_->at("Packages/PackageSharing.index"), body);
        ASSERT_NO_FATAL_FAILURE(chooseServer());
        EXPECT_EQ(engine_->status(), "Error: Didn't find any sharing packages on: peer");
        EXPECT_TRUE(engine_->packageMenu().empty());
    }
    // A package that the peer does not have: nothing to do, and the reason below.
    peer_->writeIndex({{"Missing", true}});
    const int failures = recorder_.packageFailures;
    ASSERT_NO_FATAL_FAILURE(chooseServer());
    ASSERT_TRUE(runUntil([&] { return recorder_.packageFailures > failures; }));
    EXPECT_EQ(
        engine_->downloadStatus(),
        "Nothing found to download.\nThe package from peer cannot be read: the server answered HTTP/1.1 404 Not Found");
    engine_->startOrStop();
    engine_->moveTempPackageFileIntoPlace();
    EXPECT_FALSE(fs::exists(at("Halvena/Packages/Missing.sharingpackage")));
}

// Names from the peer that would leave the media root or the database folder are
// refused before anything is requested; the good entries still arrive.
TEST_F(NetworkSyncTest, RefusesHostileEntriesWithoutRequestingThem) {
    hvtest::writeFile(peer_->at("escape.m4v"), "bait");
    auto entry = [](const std::string& name) {
        return Plist::dict(
            {{kFileNameKey, name}, {kFileSizeKey, 4}, {kFileHashKey, sha256("bait")}, {kFileTitleKey, name}});
    };
    const std::vector<std::string> hostile = {"../escape.m4v", at("absolute.m4v"), "dir\\escape.m4v",
                                              "Databases/../../escape.halvena", "Databases/.hidden.halvena"};
    std::vector<Plist> entries{peer_->addFile("Media/good.m4v", "good", "Good")};
    for (const auto& name : hostile) entries.push_back(entry(name));
    peer_->writePackage("Demo", entries);
    peer_->writeIndex({{"Demo", true}});
    peer_->start();
    ASSERT_NO_FATAL_FAILURE(listPackage());
    EXPECT_EQ(engine_->downloadStatus(), "Found 1 file to download (4 bytes)");
    std::size_t refused = 0;
    for (const auto& row : engine_->listOfFilesToDownload()) {
        if (row->title() == "Good") continue;
        ++refused;
        SCOPED_TRACE(row->title());
        EXPECT_TRUE(engine_->isRefused(*row));
        EXPECT_FALSE(row->shouldDownload());
        EXPECT_EQ(row->icon(), "fail.png");
        EXPECT_TRUE(row->failMessage().starts_with("Message: Refusing unsafe file name")) << row->failMessage();
    }
    EXPECT_EQ(refused, hostile.size());
    engine_->checkAll(true);
    ASSERT_NO_FATAL_FAILURE(startAndWait());
    EXPECT_EQ(hvtest::readFile(media("good.m4v")), "good");
    for (const auto& where : {at("escape.m4v"), at("Halvena/escape.m4v"), at("absolute.m4v"), at("escape.halvena"),
                              at("Halvena/Databases/.hidden.halvena"), at("Halvena/Databases/escape.halvena")}) {
        EXPECT_FALSE(fs::exists(where)) << where;
    }
    EXPECT_EQ(peer_->log().find("escape"), std::string::npos);
    EXPECT_EQ(engine_->listOfFilesToDownload().size(), hostile.size());
}

// Credentials: asked once per refusal; a Cancel ends the index request, and in a
// queue it ends the whole run (after one more try with the last credentials).
TEST_F(NetworkSyncTest, CancelledCredentialsEndTheRun) {
    serveDemo();
    peer_->requireAccounts({{"alice", "secret1"}});
    peer_->start();
    std::vector<std::function<void()>> answers;
    // Answers in turn; once they run out, every further question is cancelled.
    recorder_.answer = [&] {
        if (answers.empty()) return engine_->cancelAuthentication();
        auto next = answers.front();
        answers.erase(answers.begin());
        next();
    };

    answers = {[&] { engine_->cancelAuthentication(); }};
    ASSERT_NO_FATAL_FAILURE(chooseServer());
    EXPECT_EQ(engine_->status(), "Failed to download Package Index\nLog-in cancelled");
    EXPECT_EQ(recorder_.questions, 1);

    answers = {[&] { engine_->connect("alice", "wrong"); }, [&] { engine_->cancelAuthentication(); }};
    ASSERT_NO_FATAL_FAILURE(chooseServer());
    EXPECT_EQ(engine_->status(), "Failed to download Package Index\nLog-in cancelled");
    EXPECT_EQ(recorder_.questions, 3);

    answers = {[&] { engine_->connect("alice", "secret1"); }};
    ASSERT_NO_FATAL_FAILURE(listPackage());
    EXPECT_EQ(engine_->downloadStatus(), "Found 3 files to download (5.1 KB)");
    EXPECT_EQ(recorder_.questions, 4);

    // The run forgets the accepted login: the queue's first file asks again.
    HTTPRequest::clearSession();
    answers = {[&] { engine_->connect("alice", "wrong"); }, [&] { engine_->cancelAuthentication(); }};
    ASSERT_NO_FATAL_FAILURE(startAndWait());
    EXPECT_GE(recorder_.questions, 6);
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(recorder_.received.empty());
    EXPECT_EQ(engine_->listOfFilesToDownload().size(), 3u);
    for (const auto& row : engine_->listOfFilesToDownload()) EXPECT_TRUE(row->shouldDownload()) << row->title();
    EXPECT_EQ(hiddenFiles(at("Halvena/Media")), std::vector<std::string>{});
}

// The command-line run: the same engine, a summary, the database registered in
// the load list, and a failing exit where a file failed or the login was refused.
TEST_F(NetworkSyncTest, ToolSyncsRegistersAndReportsFailures) {
    serveDemo();
    peer_->requireAccounts({{"alice", "secret1"}});
    peer_->start();
    const std::string sync = hvtest::shellQuoted(toolPath()) + " sync " + peer_->url() + " ";
    const auto noLogin = hvtest::runCommand(sync + "Demo </dev/null 2>&1");
    EXPECT_EQ(noLogin.status, 1) << noLogin.output;
    EXPECT_NE(noLogin.output.find("the server asks for a user name and password"), std::string::npos);
    const auto wrong = hvtest::runCommand("echo nope | " + sync + "Demo --user alice 2>&1");
    EXPECT_EQ(wrong.status, 1) << wrong.output;
    EXPECT_NE(wrong.output.find("the server refused the user name and password"), std::string::npos);
    EXPECT_EQ(hvtest::runCommand("echo secret1 | " + sync + "Nope --user alice 2>&1").status, 1);

    const auto run = hvtest::runCommand("echo secret1 | " + sync + "Demo --user alice 2>/dev/null");
    EXPECT_EQ(run.status, 0) << run.output;
    const std::string database = at("Halvena/Databases/Demo.halvena");
    for (const auto& line : {"Found 3 files to download (5.1 KB)", "registered database ", "3 received, 0 failed",
                             "Finished downloading."}) {
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    }
    EXPECT_EQ(run.output.find("secret1"), std::string::npos);
    EXPECT_EQ(hvtest::readFile(database), std::string(700, 'd'));
    bool listed = false;
    for (const auto& entry : HViOSDatabaseGeneratorUtil::databasesToLoad()) {
        if (const Plist* name = entry.get("databaseName")) listed = listed || name->stringValue() == "Demo.halvena";
    }
    EXPECT_TRUE(listed);

    // A file the peer serves broken: the summary names it and the exit says so.
    Plist broken = peer_->addFile("Media/broken.m4v", "served!", "Broken");
    broken.set(kFileHashKey, sha256("promis"));
    demo_.push_back(broken);
    peer_->writePackage("Demo", demo_);
    const auto failed = hvtest::runCommand("echo secret1 | " + sync + "Demo --user alice 2>/dev/null");
    EXPECT_EQ(failed.status, 1) << failed.output;
    EXPECT_NE(failed.output.find("0 received, 1 failed"), std::string::npos) << failed.output;
    EXPECT_NE(failed.output.find("File hashes are different"), std::string::npos) << failed.output;

    for (const auto& bad : {"", "ftp://host Demo", "http://host:99999 Demo", "http://host/path Demo", "http://x"}) {
        EXPECT_EQ(hvtest::runCommand(hvtest::shellQuoted(toolPath()) + " sync " + bad + " 2>/dev/null").status, 2)
            << bad;
    }
}

// A peer that misbehaves: tests/sync/hostile_peer.py serving a folder of its own.
class HostilePeer {
public:
    HostilePeer(const std::string& root, const std::vector<std::string>& endless = {}) : root_(root) {
        fs::create_directories(root + "/Packages");
        const char* scripts = std::getenv("HALVENA_TEST_SCRIPTS");
        std::vector<std::string> args{"/usr/bin/python3",
                                      std::string(scripts ? scripts : "tests") + "/sync/hostile_peer.py",
                                      root,
                                      "--log",
                                      root + "/requests.log",
                                      "--lifetime",
                                      "120"};
        for (const auto& path : endless) {
            args.push_back("--endless");
            args.push_back(path);
        }
        std::string line;
        pid_ = hvtest::startReadingFirstLine(args, {}, &line);
        if (const auto space = line.rfind(' '); space != std::string::npos) port_ = line.substr(space + 1);
    }
    ~HostilePeer() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool started() const { return !port_.empty(); }
    std::string url() const { return "http://127.0.0.1:" + port_; }
    Plist server() const {
        return Plist::dict({{"serverName", "hostile"}, {"serverURL", "http://127.0.0.1"}, {"serverPort", port_}});
    }
    void write(const std::string& rel, const std::string& bytes) const { hvtest::writeFile(root_ + "/" + rel, bytes); }
    void writePackage(const std::vector<Plist>& entries) const {
        Plist files = Plist::array();
        for (const auto& e : entries) files.append(e);
        EXPECT_TRUE(Plist::array({Plist::dict({{"packageName", "Demo"}, {"shouldShare", true}})})
                        .writeFile(root_ + "/Packages/PackageSharing.index"));
        EXPECT_TRUE(Plist::dict({{kPackageNameKey, "Demo"}, {kPackageFilesKey, files}})
                        .writeFile(root_ + "/Packages/Demo.sharingpackage"));
    }
    std::string requests() const { return hvtest::readFile(root_ + "/requests.log"); }

private:
    std::string root_;
    std::string port_;
    pid_t pid_ = -1;
};

Plist claimedEntry(const std::string& name, std::int64_t size, const std::string& hash = sha256("")) {
    return Plist::dict({{kFileNameKey, name}, {kFileSizeKey, size}, {kFileHashKey, hash}, {kFileTitleKey, name}});
}

// With the media folder at the data root, no name of the shared hostile table is
// requested or written: hidden names, the packages and databases folders.
TEST_F(NetworkSyncTest, HostileNamesNeverLandInHiddenOrOwnFolders) {
    UserDefaults::standard().setString(kMediaRootDirKey, at("Halvena"));
    hvtest::writeFile(at("Halvena/Packages/Other.sharingpackage"), "mine");
    Plist good = peer_->addFile("Media/good.m4v", "good", "Good");
    good.set(kFileNameKey, "Media/good.m4v");
    std::vector<Plist> entries{good};
    for (const auto& hostile : hvtest::hostileNames()) {
        Plist e = claimedEntry(hostile.name, 4, sha256("evil"));
        if (hostile.database) e.set(kFileiOSDatabaseKey, true);
        entries.push_back(e);
    }
    peer_->writePackage("Demo", entries);
    peer_->writeIndex({{"Demo", true}});
    peer_->start();
    ASSERT_NO_FATAL_FAILURE(listPackage());
    std::size_t refused = 0;
    for (const auto& row : engine_->listOfFilesToDownload()) {
        if (row->title() == "Good") continue;
        SCOPED_TRACE(row->title());
        EXPECT_TRUE(engine_->isRefused(*row));
        EXPECT_TRUE(row->failMessage().starts_with("Message: Refusing")) << row->failMessage();
        ++refused;
    }
    EXPECT_EQ(refused, hvtest::hostileNames().size());
    ASSERT_NO_FATAL_FAILURE(startAndWait());
    EXPECT_EQ(hvtest::readFile(at("Halvena/Media/good.m4v")), "good");
    EXPECT_EQ(hvtest::readFile(at("Halvena/Packages/Other.sharingpackage")), "mine");
    for (const auto& hostile : hvtest::hostileNames()) {
        EXPECT_NE(hvtest::readFile(at("Halvena/" + hostile.name)), "evil") << hostile.name;
        EXPECT_FALSE(fs::exists(at(hostile.name))) << hostile.name;
    }
}

// Files arrive with a new file's mode; partial downloads a killed run left for
// them are cleared; a folder where the package goes stays and ends the run.
TEST_F(NetworkSyncTest, ReceivedFilesModesLeftoversAndTheInstalledPackage) {
    serveDemo();
    peer_->start();
    const mode_t old = ::umask(027);
    const std::string leftover = media("..talk.m4v.halvena-download.download.AbC123");
    hvtest::writeFile(leftover, std::string(5000, 'l'));
    ASSERT_NO_FATAL_FAILURE(listPackage());
    ASSERT_NO_FATAL_FAILURE(startAndWait());
    ::umask(old);
    for (const auto& path :
         {media("talk.m4v"), at("Halvena/Databases/Demo.halvena"), at("Halvena/Packages/Demo.sharingpackage")}) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 0777, 0640u) << path;
    }
    EXPECT_FALSE(fs::exists(leftover));

    // The next fetch finds a folder of the user's where the package goes.
    fs::remove(at("Halvena/Packages/Demo.sharingpackage"));
    fs::remove(media("talk.m4v"));
    hvtest::writeFile(at("Halvena/Packages/Demo.sharingpackage/notes.txt"), "keep me");
    ASSERT_NO_FATAL_FAILURE(listPackage());
    const int failures = recorder_.packageFailures;
    engine_->startOrStop();
    EXPECT_EQ(recorder_.packageFailures, failures + 1);
    EXPECT_TRUE(engine_->downloadStatus().starts_with("Cannot install the package: ")) << engine_->downloadStatus();
    EXPECT_FALSE(engine_->isDownloading());
    EXPECT_EQ(hvtest::readFile(at("Halvena/Packages/Demo.sharingpackage/notes.txt")), "keep me");
    EXPECT_FALSE(fs::exists(media("talk.m4v")));
    EXPECT_EQ(hiddenFiles(at("Halvena/Packages")), std::vector<std::string>{});
    const auto tool = hvtest::runCommand(hvtest::shellQuoted(toolPath()) + " sync " + peer_->url() + " Demo 2>&1");
    EXPECT_EQ(tool.status, 1) << tool.output;
    EXPECT_NE(tool.output.find("cannot install the package: A folder is in the way"), std::string::npos) << tool.output;
}

// What a hostile server sends is bounded: an endless body stops one byte past the
// size the package claims, a file larger than the free space is never asked for,
// an index or package too large for what they are is refused, and a package that
// cannot be read is a failure, not "nothing to do".
TEST_F(NetworkSyncTest, HostileServersAreBoundedAndUnreadablePackagesFail) {
    HostilePeer hostile(at("hostile"), {"/Media/endless.m4v"});
    ASSERT_TRUE(hostile.started());
    hostile.writePackage({claimedEntry("endless.m4v", 1000), claimedEntry("huge.m4v", std::int64_t{1} << 60)});
    engine_->chooseServer(hostile.server());
    ASSERT_TRUE(runUntil([&] { return recorder_.indexes > 0; }));
    ASSERT_TRUE(runUntil([&] { return recorder_.listsBuilt > 0; }));
    ASSERT_NO_FATAL_FAILURE(startAndWait());
    for (const auto& row : engine_->listOfFilesToDownload()) {
        SCOPED_TRACE(row->title());
        EXPECT_FALSE(row->failMessage().empty());
        if (row->title() == "huge.m4v") {
            EXPECT_NE(row->failMessage().find("MB more"), std::string::npos) << row->failMessage();
        }
    }
    EXPECT_EQ(engine_->listOfFilesToDownload().size(), 2u);
    EXPECT_EQ(hostile.requests().find("GET /Media/huge.m4v"), std::string::npos) << hostile.requests();
    EXPECT_NE(hostile.requests().find("GET /Media/endless.m4v"), std::string::npos) << hostile.requests();
    EXPECT_FALSE(fs::exists(media("endless.m4v")));
    EXPECT_EQ(hiddenFiles(at("Halvena/Media")), std::vector<std::string>{});

    // An HTML page where the package should be: the tool fails and says why; nothing hidden stays.
    hostile.write("Packages/Demo.sharingpackage", "<html><body>Please log in to the Wi-Fi</body></html>");
    const auto tool = hvtest::runCommand(hvtest::shellQuoted(toolPath()) + " sync " + hostile.url() + " Demo 2>&1");
    EXPECT_EQ(tool.status, 1) << tool.output;
    EXPECT_NE(tool.output.find("the package from " + hostile.url() + " cannot be read: "), std::string::npos)
        << tool.output;
    const int failures = recorder_.packageFailures;
    engine_->refreshDownloads();
    ASSERT_TRUE(runUntil([&] { return recorder_.packageFailures > failures; }));
    EXPECT_TRUE(
        engine_->downloadStatus().starts_with("Nothing found to download.\nThe package from hostile cannot be read: "))
        << engine_->downloadStatus();
    EXPECT_FALSE(fs::exists(at("Halvena/Packages/.Demo.sharingpackage")));

    // An index of more than 1 MiB is not one.
    hostile.write("Packages/PackageSharing.index", std::string(2 << 20, ' '));
    const int indexes = recorder_.indexes;
    engine_->chooseServer(hostile.server());
    ASSERT_TRUE(runUntil([&] { return recorder_.indexes > indexes; }));
    EXPECT_TRUE(engine_->status().starts_with("Failed to download Package Index\n")) << engine_->status();
    EXPECT_NE(engine_->status().find("larger than"), std::string::npos) << engine_->status();
}

// A file is received into ".NAME.<first 16 digits of its digest>.halvena-partial":
// a partial file of the listed version is continued with a Range, one of another
// version or of a file no longer listed goes when the package is listed, and a
// continued file that fails its digest is fetched whole once more before the row fails.
TEST_F(NetworkSyncTest, PartialFilesAreContinuedOnlyForTheirOwnVersion) {
    const std::string current = repeatedBytes(300000, "current ");
    const std::string older = repeatedBytes(300000, "older version ");
    const std::string partialOf = media(".big.m4v.");
    const auto partialName = [&](const std::string& bytes) {
        return partialOf + sha256(bytes).substr(0, 16) + ".halvena-partial";
    };
    struct Case {
        std::string name;
        std::string partialPath;  // left beside the file before the package is listed
        std::string partialBytes;
        bool listedAsResumable;
        bool resumed;            // the client continued it (206 after a Range)
        bool fetchedWholeAgain;  // the continued file failed its digest
    };
    const Case cases[] = {
        {"the listed version's first bytes", partialName(current), current.substr(0, 100000), true, true, false},
        {"another version's bytes", partialName(older), older.substr(0, 100000), false, false, false},
        {"the listed version's name, other bytes", partialName(current), older.substr(0, 100000), true, true, true},
    };
    peer_->writePackage("Demo", {peer_->addFile("Media/big.m4v", current, "Big")});
    peer_->writeIndex({{"Demo", true}});
    peer_->start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(media("big.m4v"));
        hvtest::writeFile(c.partialPath, c.partialBytes);
        // A file no longer in the package left one too, with its state.
        const std::string gone = media(".gone.m4v.0123456789abcdef.halvena-partial");
        hvtest::writeFile(gone, "gone");
        hvtest::writeFile(gone + ".state", "etag \"x\"\n");
        hvtest::LogCapture log;
        ASSERT_NO_FATAL_FAILURE(listPackage());
        EXPECT_FALSE(fs::exists(gone));
        EXPECT_FALSE(fs::exists(gone + ".state"));
        EXPECT_EQ(fs::exists(c.partialPath), c.listedAsResumable);
        ASSERT_EQ(engine_->sortedRows().size(), 1u);
        EXPECT_EQ(engine_->rowStateText(*engine_->sortedRows()[0]),
                  c.listedAsResumable ? "resumable, 195.3 KB left" : "");
        ASSERT_NO_FATAL_FAILURE(startAndWait());
        EXPECT_TRUE(hvtest::readFile(media("big.m4v")) == current);
        EXPECT_EQ(log.contains("resumes (status 206, partial file of 100000 bytes)"), c.resumed);
        EXPECT_EQ(log.count("fetching it whole"), c.fetchedWholeAgain ? 1u : 0u);
        EXPECT_EQ(hiddenFiles(at("Halvena/Media")), std::vector<std::string>{});
    }

    // The peer's file is not the package's either: fetched whole once more, then the row fails.
    Plist promised = peer_->addFile("Media/big.m4v", current, "Big");
    promised.set(kFileHashKey, sha256(older));
    peer_->writePackage("Demo", {promised});
    fs::remove(media("big.m4v"));
    hvtest::writeFile(partialName(older), current.substr(0, 100000));
    hvtest::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(listPackage());
    ASSERT_NO_FATAL_FAILURE(startAndWait());
    EXPECT_EQ(log.count("fetching it whole"), 1u);
    const auto rows = engine_->sortedRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->icon(), "fail.png");
    EXPECT_NE(rows[0]->failMessage().find("File hashes are different"), std::string::npos) << rows[0]->failMessage();
    EXPECT_FALSE(fs::exists(media("big.m4v")));
    EXPECT_EQ(hiddenFiles(at("Halvena/Media")), std::vector<std::string>{});
}

// Stop keeps what arrived; the row says how far it got, and the next Start asks
// only for the rest.
TEST_F(NetworkSyncTest, StopPausesAFileAndStartContinuesIt) {
    const std::string big = repeatedBytes(400000, "big file ");
    peer_->writePackage("Demo", {peer_->addFile("Media/big.m4v", big, "Big")});
    peer_->writeIndex({{"Demo", true}});
    peer_->start();
    ASSERT_NO_FATAL_FAILURE(listPackage());
    HVNetworkSyncEngine::throttleBandwidth(true);
    const int runs = recorder_.finishedRuns;
    engine_->startOrStop();
    ASSERT_TRUE(runUntil([&] { return recorder_.progress > 0; }));
    engine_->startOrStop();
    ASSERT_TRUE(runUntil([&] { return recorder_.finishedRuns > runs; }));
    HVNetworkSyncEngine::throttleBandwidth(false);
    EXPECT_EQ(engine_->downloadStatus(), "Stopped. 0 files arrived.");
    const auto rows = engine_->sortedRows();
    ASSERT_EQ(rows.size(), 1u);
    const std::uint64_t kept = engine_->partialBytes(*rows[0]);
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, big.size());
    EXPECT_EQ(engine_->rowStateText(*rows[0]), "paused at " + std::to_string(kept * 100 / big.size()) + " %");
    const std::string partial = media(".big.m4v." + sha256(big).substr(0, 16) + ".halvena-partial");
    EXPECT_EQ(fs::file_size(partial), kept);
    EXPECT_FALSE(fs::exists(media("big.m4v")));

    hvtest::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(startAndWait());
    EXPECT_TRUE(hvtest::readFile(media("big.m4v")) == big);
    EXPECT_TRUE(log.contains("resumes (status 206, partial file of " + std::to_string(kept) + " bytes)"));
    EXPECT_EQ(hiddenFiles(at("Halvena/Media")), std::vector<std::string>{});
}

// A server that ignores ranges (and gives no validator) answers 200: the partial
// file is replaced from its first byte and the file is still right.
TEST_F(NetworkSyncTest, ServerIgnoringRangesReplacesThePartialFile) {
    HostilePeer hostile(at("hostile"));
    ASSERT_TRUE(hostile.started());
    const std::string bytes = repeatedBytes(300000, "served whole ");
    hostile.write("Media/big.m4v", bytes);
    hostile.writePackage({claimedEntry("big.m4v", static_cast<std::int64_t>(bytes.size()), sha256(bytes))});
    hvtest::writeFile(media(".big.m4v." + sha256(bytes).substr(0, 16) + ".halvena-partial"), bytes.substr(0, 100000));
    engine_->chooseServer(hostile.server());
    ASSERT_TRUE(runUntil([&] { return recorder_.listsBuilt > 0; }));
    hvtest::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(startAndWait());
    EXPECT_TRUE(hvtest::readFile(media("big.m4v")) == bytes);
    EXPECT_NE(hostile.requests().find("GET /Media/big.m4v Range: bytes=100000-"), std::string::npos)
        << hostile.requests();
    EXPECT_TRUE(log.contains("starts over (status 200, partial file of 100000 bytes)"));
    EXPECT_EQ(hiddenFiles(at("Halvena/Media")), std::vector<std::string>{});
}

// A file damaged in place keeps its size: only a sync that compares contents
// lists it, and fetches it like any other row.
TEST_F(NetworkSyncTest, VerifyingSyncRepairsFilesDamagedInPlace) {
    serveDemo();
    peer_->start();
    ASSERT_NO_FATAL_FAILURE(listPackage());
    ASSERT_NO_FATAL_FAILURE(startAndWait());
    const std::string sync = hvtest::shellQuoted(toolPath()) + " sync " + peer_->url() + " Demo";
    for (const bool tool : {false, true}) {
        SCOPED_TRACE(tool ? "halvena-tool sync --verify" : "the engine");
        hvtest::writeFile(media("talk.m4v"), std::string(3000, 'x'));
        if (tool) {
            const auto plain = hvtest::runCommand(sync + " 2>&1");
            EXPECT_EQ(plain.status, 0) << plain.output;
            EXPECT_NE(plain.output.find("0 received, 0 failed"), std::string::npos) << plain.output;
            const auto verified = hvtest::runCommand(sync + " --verify 2>&1");
            EXPECT_EQ(verified.status, 0) << verified.output;
            EXPECT_NE(verified.output.find("1 received, 0 failed"), std::string::npos) << verified.output;
        } else {
            ASSERT_NO_FATAL_FAILURE(listPackage());
            EXPECT_EQ(engine_->downloadStatus(), "Nothing found to download.");
            engine_->setComparesContents(true);
            ASSERT_NO_FATAL_FAILURE(listPackage());
            engine_->setComparesContents(false);
            EXPECT_EQ(rowTitles(), std::vector<std::string>{"Talk"});
            ASSERT_NO_FATAL_FAILURE(startAndWait());
        }
        EXPECT_EQ(hvtest::readFile(media("talk.m4v")), std::string(3000, 't'));
    }
}

// Remote servers are the same server by their three texts, in any key order.
TEST_F(NetworkSyncTest, RemoteServersCompareByTheirThreeTexts) {
    const auto stored = Plist::array(
        {Plist::dict({{"serverPort", "9129"}, {"serverURL", "http://127.0.0.1"}, {"serverName", "Class"}})});
    UserDefaults::standard().setObject(kRemoteServersKey, stored);
    engine_->addNewRemoteServer("Class", "http://127.0.0.1", "9129");
    const auto servers = UserDefaults::standard().objectForKey(kRemoteServersKey);
    ASSERT_TRUE(servers && servers->isArray());
    EXPECT_EQ(servers->arrayItems()->size(), 1u);
    engine_->addNewRemoteServer("Class", "http://127.0.0.1", "9130");
    EXPECT_EQ(UserDefaults::standard().objectForKey(kRemoteServersKey)->arrayItems()->size(), 2u);
}

}  // namespace

namespace {

// The address a nearby server is reached at: IPv4 when it has one, wherever it
// is in the list; otherwise its first IPv6 address, bracketed, link-local ones
// with their interface as zone.
TEST(NetworkSyncAddressTest, PicksTheAddressForTheServerURL) {
    using Family = hv::DNSSDAddress::Family;
    const struct {
        std::vector<hv::DNSSDAddress> addresses;
        std::string expected;
    } cases[] = {
        {{{Family::IPv6, "2001:db8::1", 2}, {Family::IPv4, "169.254.77.1", 2}}, "169.254.77.1"},
        {{{Family::IPv6, "2001:db8::1", 2}, {Family::IPv6, "2001:db8::2", 2}}, "[2001:db8::1]"},
        {{{Family::IPv6, "fe80::1", 3}}, "[fe80::1%253]"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        hv::DNSSDResolvedService service;
        service.addresses = c.addresses;
        EXPECT_EQ(hv::HVNetworkSyncEngine::addressText(service), c.expected);
    }
}

}  // namespace

namespace {

// Run by test_sync_nearby.sh inside a network namespace whose avahi-daemon sees
// another copy's announcement; skipped anywhere else.
class NetworkSyncNearbyTest : public NetworkSyncTest {};

TEST_F(NetworkSyncNearbyTest, ListsNearbyServersAndItsOwnDisabled) {
    const char* expect = std::getenv("HALVENA_NEARBY_EXPECT");
    const char* own = std::getenv("HALVENA_NEARBY_OWN");
    if (!expect || !own) GTEST_SKIP() << "only in the namespace sandbox";
    engine_->ownServiceName = [own] { return std::string(own); };
    auto nearby = [&] {
        std::vector<const HVServerMenuItem*> items;
        bool below = false;
        for (const auto& item : engine_->serverMenu()) {
            if (below && item.kind == HVServerMenuItem::Kind::Item) items.push_back(&item);
            below = below || item.title == "Nearby Servers";
        }
        return items;
    };
    // The daemon may need a moment after start to know both services: search again until it does.
    for (int attempt = 0; attempt < 40 && nearby().empty(); ++attempt) {
        engine_->awakeFromNib();
        ASSERT_TRUE(runUntil([&] { return !engine_->isSyncing() && engine_->status().empty(); }));
    }
    runUntil([&] { return nearby().size() >= 2; });
    const auto items = nearby();
    ASSERT_EQ(items.size(), 2u);
    const HVServerMenuItem* other = nullptr;
    const HVServerMenuItem* self = nullptr;
    for (const auto* item : items) (item->title == expect ? other : self) = item;
    ASSERT_TRUE(other && self);
    EXPECT_TRUE(other->enabled);
    EXPECT_EQ(self->title, std::string(own) + " (this computer)");
    EXPECT_FALSE(self->enabled);
    EXPECT_EQ(other->server->get("serverURL")->stringValue(), "http://169.254.77.1");

    // Choosing it fetches its index over the link.
    int index = 0;
    for (std::size_t i = 0; i < engine_->serverMenu().size(); ++i) {
        if (&engine_->serverMenu()[i] == other) index = static_cast<int>(i);
    }
    const int before = recorder_.indexes;
    engine_->serverPopUpButtonAction(index);
    ASSERT_TRUE(runUntil([&] { return recorder_.indexes > before; }));
    EXPECT_EQ(engine_->packageMenu(), (std::vector<std::string>{"Select One", "Near", "Other"}));
}

}  // namespace

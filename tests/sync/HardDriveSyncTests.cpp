// The external-drive copy in both directions, driven through its engine over
// real folders: a temporary home stands for this machine, a folder beside it for
// the drive.
#include "HostileNames.h"
#include "TestSupport.h"
#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/NotificationCenter.h"
#include "core/RunLoop.h"
#include "core/UserDefaults.h"
#include "packages/HVSharingPackageFile.h"
#include "packages/HVSharingPackageManager.h"
#include "packages/HashValue.h"
#include "store/HVDatabaseStores.h"
#include "sync/HVHardDriveSyncEngine.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

using namespace hv;
using hvtest::readFile;
using hvtest::writeFile;
namespace fs = std::filesystem;

namespace {

struct Alert {
    std::string message, informative, statusAtAlert;
};

struct RecordingListener : HVHardDriveSyncListener {
    HVHardDriveSyncEngine* engine = nullptr;
    std::vector<std::string> statuses, titles;
    std::vector<Alert> alerts;
    std::vector<std::pair<double, double>> progress;
    std::optional<HVHardDriveSyncResult> ended;
    int directionChanges = 0, packageChanges = 0;

    void directionChanged() override { ++directionChanges; }
    void syncPackagesChanged() override { ++packageChanges; }
    void targetPathChanged(const std::string&) override {}
    void fromSyncPackageChanged(const std::string&) override {}
    void statusChanged(const std::string& text) override { statuses.push_back(text); }
    void startOrStopTitleChanged(const std::string& title) override { titles.push_back(title); }
    void progressChanged(double value, double max) override { progress.emplace_back(value, max); }
    void showAlert(const std::string& message, const std::string& informative) override {
        alerts.push_back({message, informative, statuses.empty() ? "" : statuses.back()});
    }
    void syncEnded(const HVHardDriveSyncResult& result) override { ended = result; }
    bool sawStatus(const std::string& text) const {
        return std::find(statuses.begin(), statuses.end(), text) != statuses.end();
    }
};

// Reloads the navigation list; a test may act while the copy waits for it.
struct RecordingHost : HVDatabaseHost {
    int unloads = 0, reloads = 0;
    std::vector<std::vector<std::string>> listedAtReload;
    std::function<void()> onReload;
    void unloadAllDatabases() override { ++unloads; }
    void reloadSourceListFromCoreData() override {
        ++reloads;
        std::vector<std::string> names;
        for (const auto& e : HVDatabaseStores::databasesToLoad()) {
            names.push_back(e.get(HVDatabaseStores::kDatabaseNameKey)->stringValue());
        }
        listedAtReload.push_back(names);
        if (onReload) onReload();
    }
    std::shared_ptr<PersistentStoreCoordinator> applicationCoordinator() override { return nullptr; }
};

struct Entry {
    std::string fileName;
    std::string content;  // its "fileSize" is this content's length
    bool database = false;
    std::int64_t declaredSize = -1;  // a "fileSize" other than the content's length
};

ino_t inodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Every file below a folder, as relative paths (temporary copies included).
std::vector<std::string> filesBelow(const std::string& root) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_directory()) out.push_back(fs::relative(it->path(), root).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Holds whoever opens a file at that moment, runs `during`, then lets the open
// go on: a helper acting at a known point of a copy in another thread. Uses
// fanotify permission events (root).
class OpenGate {
public:
    // during runs at the nth open of file (the first by default), before the open completes.
    OpenGate(const std::string& file, std::function<void()> during, int nth = 1)
        : during_(std::move(during)), nth_(nth) {
        fanotify_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
        if (fanotify_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0 ||
            ::fanotify_mark(fanotify_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) != 0) {
            why_ = std::strerror(errno);
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~OpenGate() {
        if (thread_.joinable()) {
            (void)!::write(stop_[1], "x", 1);
            thread_.join();
        }
        for (const int fd : {fanotify_, stop_[0], stop_[1]}) {
            if (fd >= 0) ::close(fd);
        }
    }
    bool armed() const { return thread_.joinable(); }
    bool opened() const { return opened_; }
    const std::string& why() const { return why_; }

private:
    void serve() {
        for (;;) {
            pollfd fds[2] = {{fanotify_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) continue;
            alignas(fanotify_event_metadata) char buffer[4096];
            const ssize_t n = ::read(fanotify_, buffer, sizeof buffer);
            if (n <= 0) continue;
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = n; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (++opens_ == nth_ && !opened_.exchange(true)) during_();
                const fanotify_response answer{event->fd, FAN_ALLOW};
                (void)!::write(fanotify_, &answer, sizeof answer);
                ::close(event->fd);
            }
        }
    }
    std::function<void()> during_;
    int nth_ = 1;
    int opens_ = 0;  // on the gate's thread only
    int fanotify_ = -1;
    int stop_[2] = {-1, -1};
    std::atomic<bool> opened_{false};
    std::string why_;
    std::thread thread_;
};

class HardDriveSyncTest : public hvtest::TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        HVAppSettings::checkDiskStructure();
        loop = RunLoop::installOnThisThread();
        mediaRoot = HVAppSettings::mediaRootDirectory();
        databases = HVAppSettings::databasesDirectory();
        drive = at("drive");
        fs::create_directories(drive);
    }
    void TearDown() override {
        engine.reset();
        loop->drain();
        MainQueue::uninstall();
        TempHome::TearDown();
    }

    static Plist packageOf(const std::string& name, const std::vector<Entry>& entries) {
        Plist::ArrayItems files;
        for (const auto& e : entries) {
            Plist f = Plist::dict();
            f.set("fileName", e.fileName);
            f.set("fileSize", e.declaredSize >= 0 ? e.declaredSize : static_cast<std::int64_t>(e.content.size()));
            if (e.database) f.set("iOSDatabase", true);
            files.push_back(f);
        }
        return HVSharingPackageFile::makePackage(name, "Manual", false, "", files);
    }
    // A local package whose files exist in the media and databases folders.
    void makeLocalPackage(const std::string& name, const std::vector<Entry>& entries, bool withFiles = true) {
        if (withFiles) {
            for (const auto& e : entries) {
                writeFile(e.database ? databases + "/" + fs::path(e.fileName).filename().string()
                                     : mediaRoot + "/" + e.fileName,
                          e.content);
            }
        }
        ASSERT_TRUE(HVSharingPackageFile::write(HVSharingPackageManager::fileNameForSyncPackage(name),
                                                packageOf(name, entries)));
    }
    // A package on the drive in the layout an export makes; returns the package file.
    std::string makeDrivePackage(const std::string& name, const std::vector<Entry>& entries, bool withFiles = true) {
        const std::string folder = drive + "/Halvena";
        if (withFiles) {
            for (const auto& e : entries) {
                writeFile(e.database ? folder + "/" + e.fileName : folder + "/Media/" + e.fileName, e.content);
            }
        }
        const std::string file = folder + "/Packages/" + name + ".sharingpackage";
        fs::create_directories(folder + "/Packages");
        EXPECT_TRUE(HVSharingPackageFile::write(file, packageOf(name, entries)));
        return file;
    }

    // Each case of a table starts from an empty drive folder and no media here.
    void emptyDriveAndMedia() {
        fs::remove_all(drive);
        fs::remove_all(mediaRoot);
        fs::create_directories(drive);
    }
    // Where an entry's file lies in the media folder on the drive or here.
    std::string mediaFile(bool onDrive, const std::string& fileName) const {
        return onDrive ? drive + "/Halvena/Media/" + fileName : mediaRoot + "/" + fileName;
    }
    // The package, with its files, on the side the copy starts from, and the page for that direction.
    HVHardDriveSyncEngine& pageWithPackage(bool toDrive, const std::string& name, const std::vector<Entry>& entries) {
        if (!toDrive) return importPage(makeDrivePackage(name, entries));
        makeLocalPackage(name, entries);
        return exportPage(name);
    }

    HVHardDriveSyncEngine& page(const char* direction) {
        engine = std::make_unique<HVHardDriveSyncEngine>(listener, &host);
        listener.engine = engine.get();
        engine->awakeFromNib();
        engine->setTargetAction(direction);
        engine->setupDirection();
        return *engine;
    }
    HVHardDriveSyncEngine& exportPage(const std::string& package) {
        auto& e = page(HVHardDriveSyncEngine::kToHardDrive);
        e.selectTargetPath(drive);
        e.setSelectedSyncPackage(package);
        return e;
    }
    HVHardDriveSyncEngine& importPage(const std::string& packageFile) {
        auto& e = page(HVHardDriveSyncEngine::kFromHardDrive);
        e.selectFromSyncPackage(packageFile);
        return e;
    }
    // Start, then run the main loop until the copy's end has arrived.
    HVHardDriveSyncResult run() {
        listener.ended.reset();
        listener.alerts.clear();
        listener.statuses.clear();
        engine->startOrStopSync();
        EXPECT_TRUE(engine->isRunning());
        EXPECT_TRUE(loop->runUntil([&] { return listener.ended.has_value(); }, std::chrono::seconds(60)));
        EXPECT_FALSE(engine->isRunning());
        return listener.ended.value_or(HVHardDriveSyncResult{});
    }
    std::vector<std::string> loadList() const {
        std::vector<std::string> names;
        for (const auto& e : HVDatabaseStores::databasesToLoad()) {
            names.push_back(e.get(HVDatabaseStores::kDatabaseNameKey)->stringValue());
        }
        return names;
    }

    std::shared_ptr<RunLoop> loop;
    RecordingListener listener;
    RecordingHost host;
    std::unique_ptr<HVHardDriveSyncEngine> engine;
    std::string mediaRoot, databases, drive;
};

const std::vector<Entry> kTalks = {
    {"Talks/one.m4v", "first talk"},
    {"Talks/deep/two.m4v", "second"},
    {"Databases/Talks.halvena", "a store", true},
};

}  // namespace

TEST_F(HardDriveSyncTest, PagesAreSetUpPerDirection) {
    fs::create_directories(drive + "/Halvena");
    UserDefaults::standard().setString(kLastUsedTargetURLKey, "file://" + drive + "/Halvena/");
    struct Case {
        const char* direction;
        const char* title;
        const char* toFrom;
        const char* image;
        bool menuHidden, fromHidden, folderButtonHidden;
        std::string targetPath;
    } cases[] = {
        {HVHardDriveSyncEngine::kToHardDrive, "Copy to External Hard Drive", "To:", "ExportTo.png", false, true, false,
         drive + "/Halvena"},
        {HVHardDriveSyncEngine::kFromHardDrive, "Update from External Hard Drive", "From:", "ImportFrom.png", true,
         false, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.direction);
        auto& e = page(c.direction);
        EXPECT_EQ(e.titleText(), c.title);
        EXPECT_EQ(e.toFromText(), c.toFrom);
        EXPECT_EQ(e.imageName(), c.image);
        EXPECT_EQ(e.packageMenuHidden(), c.menuHidden);
        EXPECT_EQ(e.fromSyncPackageHidden(), c.fromHidden);
        EXPECT_EQ(e.selectTargetButtonHidden(), c.folderButtonHidden);
        EXPECT_EQ(e.targetPath(), c.targetPath);
        EXPECT_EQ(e.status(), "");
        EXPECT_EQ(e.startOrStopTitle(), "Start");
    }
    EXPECT_NE(engine->explanationText().find("from your external hard drive"), std::string::npos);

    // A remembered folder that is gone (the drive is not plugged in) is not offered.
    fs::remove_all(drive + "/Halvena");
    EXPECT_EQ(page(HVHardDriveSyncEngine::kToHardDrive).targetPath(), "");
}

TEST_F(HardDriveSyncTest, ChosenFolderUsesItsHalvenaFolderAndIsRemembered) {
    struct Case {
        std::string chosen, target;
    } cases[] = {
        {"/media/stick/Halvena", "/media/stick/Halvena"},
        {"/media/stick/Halvena/", "/media/stick/Halvena"},
        {"/media/stick", "/media/stick/Halvena"},
        {"/media/stick/halvena", "/media/stick/halvena/Halvena"},
        {"/", "/Halvena"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HVHardDriveSyncEngine::targetFolderForChosenFolder(c.chosen), c.target) << c.chosen;
    }

    // The choice survives a restart through the settings file, also with a name that needs escaping.
    const std::string folder = at("USB Stick 100%");
    fs::create_directories(folder + "/Halvena");
    page(HVHardDriveSyncEngine::kToHardDrive).selectTargetPath(folder);
    EXPECT_EQ(engine->targetPath(), folder + "/Halvena");
    UserDefaults::standard().reload();
    const auto saved = UserDefaults::standard().objectForKey(kLastUsedTargetURLKey);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->stringValue().rfind("file://", 0), 0u);
    EXPECT_EQ(page(HVHardDriveSyncEngine::kToHardDrive).targetPath(), folder + "/Halvena");
}

TEST_F(HardDriveSyncTest, InputsAndTheMenuFollowNewPackages) {
    makeLocalPackage("Talks", {});
    auto& e = page(HVHardDriveSyncEngine::kToHardDrive);
    EXPECT_EQ(e.syncPackages(), (std::vector<std::string>{"Select One", "Talks"}));
    EXPECT_FALSE(e.areSyncInputsValid());  // no folder yet
    e.selectTargetPath(drive);
    EXPECT_FALSE(e.areSyncInputsValid());  // "Select One"
    e.setSelectedSyncPackage("Talks");
    EXPECT_TRUE(e.areSyncInputsValid());
    // Start with invalid inputs shows nothing.
    e.setSelectedSyncPackage("Select One");
    e.startOrStopSync();
    EXPECT_FALSE(e.isRunning());
    EXPECT_TRUE(listener.titles.empty());

    // A package made while the page lives is offered, and the choice stays.
    e.setSelectedSyncPackage("Talks");
    makeLocalPackage("Books", {});
    NotificationCenter::defaultCenter().post(kNewSharingPackageNotification,
                                             HVSharingPackageManager::fileNameForSyncPackage("Books"));
    loop->drain();
    EXPECT_EQ(e.syncPackages(), (std::vector<std::string>{"Select One", "Books", "Talks"}));
    EXPECT_EQ(e.selectedSyncPackage(), "Talks");

    // The import page needs a package file.
    auto& i = page(HVHardDriveSyncEngine::kFromHardDrive);
    EXPECT_FALSE(i.areSyncInputsValid());
    i.selectFromSyncPackage(drive + "/Halvena/Packages/Talks.sharingpackage");
    EXPECT_EQ(i.targetPath(), drive + "/Halvena");
    EXPECT_TRUE(i.areSyncInputsValid());
}

TEST_F(HardDriveSyncTest, ExportCopiesEverythingOnceThenOnlyThePackage) {
    makeLocalPackage("Talks", kTalks);
    exportPage("Talks");
    auto result = run();
    EXPECT_EQ(result.fileCount, 3);
    EXPECT_EQ(result.copiedCount, 3);
    EXPECT_TRUE(result.failures.empty());
    const std::string target = drive + "/Halvena";
    EXPECT_EQ(filesBelow(target), (std::vector<std::string>{"Databases/Talks.halvena", "Media/Talks/deep/two.m4v",
                                                            "Media/Talks/one.m4v", "Packages/Talks.sharingpackage"}));
    EXPECT_EQ(readFile(target + "/Media/Talks/deep/two.m4v"), "second");
    EXPECT_EQ(readFile(target + "/Packages/Talks.sharingpackage"),
              readFile(HVSharingPackageManager::fileNameForSyncPackage("Talks")));
    for (const char* text : {"Inspecting: Talks/one.m4v", "Copying: Talks/one.m4v", "Copying: Databases/Talks.halvena",
                             "Copying Sharing Package"}) {
        EXPECT_TRUE(listener.sawStatus(text)) << text;
    }
    EXPECT_EQ(listener.statuses.back(), "Complete");
    EXPECT_EQ(listener.titles, (std::vector<std::string>{"Stop", "Start"}));
    EXPECT_TRUE(listener.alerts.empty());
    EXPECT_TRUE(std::find(listener.progress.begin(), listener.progress.end(), std::make_pair(3.0, 3.0)) !=
                listener.progress.end());
    EXPECT_EQ(listener.progress.back(), std::make_pair(0.0, 100.0));

    // Second time: every size matches, so only the package file is copied. A file of
    // the same size but other content stays as it is.
    writeFile(target + "/Media/Talks/one.m4v", "FIRST TALK");
    const ino_t two = inodeOf(target + "/Media/Talks/deep/two.m4v");
    const ino_t packageBefore = inodeOf(target + "/Packages/Talks.sharingpackage");
    result = run();
    EXPECT_EQ(result.copiedCount, 0);
    EXPECT_EQ(result.upToDateCount, 3);
    EXPECT_FALSE(listener.sawStatus("Copying: Talks/one.m4v"));
    EXPECT_EQ(readFile(target + "/Media/Talks/one.m4v"), "FIRST TALK");
    EXPECT_EQ(inodeOf(target + "/Media/Talks/deep/two.m4v"), two);
    EXPECT_NE(inodeOf(target + "/Packages/Talks.sharingpackage"), packageBefore);
    EXPECT_EQ(listener.statuses.back(), "Complete");
}

TEST_F(HardDriveSyncTest, FailureSummaryCountsFilesAndThePackage) {
    // Files count against the package's entries; the package file is not one of
    // them. The alert says why the first few failed.
    const std::vector<Entry> three = {{"A/a.m4v", "a"}, {"A/b.m4v", "b"}, {"A/c.m4v", "c"}};
    std::vector<Entry> seven;
    for (char c = 'a'; c < 'h'; ++c) seven.push_back({std::string("A/") + c + ".m4v", std::string(1, c)});
    const std::string notOnDrive = "The Sharing Package was not copied to the drive: ";
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        int present;  // how many of the files exist locally
        bool folderInPackagesPlace;
        const char* message;
        const char* status;
        std::string informative;
    } cases[] = {
        {"all files", three, 0, false, "Sync failed.", "All 3 Files Failed",
         "A/a.m4v: No such file or directory\nA/b.m4v: No such file or directory\n"
         "A/c.m4v: No such file or directory\n" +
             notOnDrive + "3 of its files are not there."},
        {"all files, the package's place taken", three, 0, true, "Sync failed.", "All 3 Files Failed",
         "A/a.m4v: No such file or directory\nA/b.m4v: No such file or directory\n"
         "A/c.m4v: No such file or directory\n" +
             notOnDrive + "3 of its files are not there."},
        {"some files", three, 2, false, "Some files failed.", "1 of 3 Files Failed",
         "1 files failed. Please try again later. Files:\nA/c.m4v: No such file or directory\n" + notOnDrive +
             "1 of its files are not there."},
        {"only the package", three, 3, true, "Sync failed.", "Sharing Package Failed",
         "The Sharing Package could not be copied: Is a directory"},
        {"more than the alert names", seven, 0, false, "Sync failed.", "All 7 Files Failed",
         "A/a.m4v: No such file or directory\nA/b.m4v: No such file or directory\n"
         "A/c.m4v: No such file or directory\nA/d.m4v: No such file or directory\n"
         "A/e.m4v: No such file or directory\nand 2 more\n" +
             notOnDrive + "7 of its files are not there."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emptyDriveAndMedia();
        makeLocalPackage("A", c.entries, /*withFiles=*/false);
        for (int i = 0; i < c.present; ++i) writeFile(mediaRoot + "/" + c.entries[i].fileName, c.entries[i].content);
        if (c.folderInPackagesPlace) fs::create_directories(drive + "/Halvena/Packages/A.sharingpackage");
        exportPage("A");
        const auto result = run();
        EXPECT_EQ(result.failures.size(), c.entries.size() - c.present);
        EXPECT_EQ(listener.alerts.size(), 1u);
        if (!listener.alerts.empty()) {
            EXPECT_EQ(listener.alerts[0].message, c.message);
            EXPECT_EQ(listener.alerts[0].informative, c.informative);
            // The summary follows "Complete".
            EXPECT_EQ(listener.alerts[0].statusAtAlert, c.status);
        }
        EXPECT_EQ(listener.statuses.back(), c.status);
        EXPECT_EQ(listener.statuses[listener.statuses.size() - 2], "Complete");
        // A package on the drive lists only files that are there.
        EXPECT_FALSE(fs::is_regular_file(drive + "/Halvena/Packages/A.sharingpackage"));
    }
}

TEST_F(HardDriveSyncTest, ImportInstallsFilesRegistersTheDatabaseAndReloads) {
    const std::string packageFile = makeDrivePackage("Talks", kTalks);
    // The local package of that name is older and lists less.
    makeLocalPackage("Talks", {{"Talks/one.m4v", "first talk"}}, /*withFiles=*/false);
    importPage(packageFile);
    const auto result = run();
    EXPECT_EQ(result.copiedCount, 3);
    EXPECT_TRUE(result.failures.empty());
    EXPECT_EQ(readFile(mediaRoot + "/Talks/deep/two.m4v"), "second");
    EXPECT_EQ(readFile(databases + "/Talks.halvena"), "a store");
    EXPECT_EQ(readFile(HVSharingPackageManager::fileNameForSyncPackage("Talks")), readFile(packageFile));
    // Registered before its copy, with a reload the copy waited for; after the
    // copy the stores are reopened so the new store shows.
    ASSERT_GE(host.listedAtReload.size(), 2u);
    EXPECT_EQ(host.listedAtReload[0].back(), "Talks.halvena");
    EXPECT_EQ(host.unloads, 1);
    EXPECT_EQ(listener.statuses.back(), "Complete");

    // Registered even when the store needs no copy, and when its copy fails.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool fails;
    } cases[] = {
        {"up to date", [] {}, false},
        {"missing on the drive",
         [&] {
             fs::remove(drive + "/Halvena/Databases/Talks.halvena");
             fs::remove(databases + "/Talks.halvena");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HVDatabaseStores::writeDatabasesToLoad({});
        c.arrange();
        const auto again = run();
        EXPECT_EQ(again.failures.size(), c.fails ? 1u : 0u);
        const auto names = loadList();
        EXPECT_NE(std::find(names.begin(), names.end(), "Talks.halvena"), names.end());
    }
}

TEST_F(HardDriveSyncTest, HostileEntriesAreRefusedAndCounted) {
    // Names a package from a drive (or a doctored local one) may carry. Each must
    // be refused without reading or writing anything.
    const std::vector<std::string> names = {
        "../outside.m4v", "/etc/passwd",   "Talks/../../outside.m4v", "Talks\\..\\outside.m4v", "",
        "Talks//x.m4v",   "./Talks/x.m4v",
    };
    const std::vector<Entry> databaseEntries = {
        {"Databases/.DatabasesToLoad.plist", "[]", true},  // the load list itself
        {"Databases/../../outside.halvena", "x", true},
        {"Elsewhere/Other.halvena", "x", true},  // on export: not the databases folder
    };
    std::vector<Entry> entries;
    for (const auto& n : names) entries.push_back({n, "evil"});
    for (const auto& e : databaseEntries) entries.push_back(e);
    entries.push_back({"Talks/good.m4v", "good"});

    struct Case {
        const char* direction;
        int refused;
    } cases[] = {{HVHardDriveSyncEngine::kFromHardDrive, 9}, {HVHardDriveSyncEngine::kToHardDrive, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.direction);
        const bool toDrive = std::string(c.direction) == HVHardDriveSyncEngine::kToHardDrive;
        emptyDriveAndMedia();
        writeFile(at("outside.m4v"), "local secret");
        if (toDrive) {
            makeLocalPackage("Evil", {{"Talks/good.m4v", "good"}});
            ASSERT_TRUE(HVSharingPackageFile::write(HVSharingPackageManager::fileNameForSyncPackage("Evil"),
                                                    packageOf("Evil", entries)));
            exportPage("Evil");
        } else {
            const std::string file = makeDrivePackage("Evil", {{"Talks/good.m4v", "good"}});
            writeFile(drive + "/outside.m4v", "from the drive");
            writeFile(drive + "/Halvena/outside.m4v", "from the drive");
            writeFile(drive + "/Halvena/Databases/.DatabasesToLoad.plist", "[]");
            ASSERT_TRUE(HVSharingPackageFile::write(file, packageOf("Evil", entries)));
            importPage(file);
        }
        const auto listedBefore = loadList();
        const auto result = run();
        // Elsewhere/Other.halvena is a fine name to import: only its file is missing.
        EXPECT_EQ(static_cast<int>(result.failures.size()), c.refused + (toDrive ? 0 : 1));
        EXPECT_EQ(result.copiedCount, 1);
        int refusals = 0;
        for (const auto& f : result.failures) refusals += f.rfind("Refusing", 0) == 0 ? 1 : 0;
        EXPECT_EQ(refusals, c.refused);
        EXPECT_EQ(readFile(at("outside.m4v")), "local secret");
        EXPECT_FALSE(fs::exists(HVAppSettings::rootDirectory() + "/outside.m4v"));
        EXPECT_NE(readFile(databases + "/.DatabasesToLoad.plist"), "[]");
        if (toDrive) {
            // Without the refused files the package would list files the drive does not hold.
            EXPECT_EQ(filesBelow(drive), std::vector<std::string>{"Halvena/Media/Talks/good.m4v"});
        } else {
            EXPECT_EQ(filesBelow(mediaRoot), std::vector<std::string>{"Talks/good.m4v"});
        }
        auto listed = loadList();
        if (!toDrive) {
            listed.erase(std::remove(listed.begin(), listed.end(), "Other.halvena"), listed.end());
        }
        EXPECT_EQ(listed, listedBefore);
        ASSERT_EQ(listener.alerts.size(), 1u);
        EXPECT_EQ(listener.alerts[0].message, "Some files failed.");
    }
}

// The same hostile names a peer may send, from a drive: with the media folder at
// the data root, nothing lands in a hidden place or in our own folders.
TEST_F(HardDriveSyncTest, HostileNamesNeverLandInHiddenOrOwnFolders) {
    const std::string root = HVAppSettings::rootDirectory();
    UserDefaults::standard().setString(kMediaRootDirKey, root);
    writeFile(HVAppSettings::packagesDirectory() + "/Other.sharingpackage", "mine");
    std::vector<Entry> entries{{"Media/good.m4v", "good"}};
    for (const auto& hostile : hvtest::hostileNames()) entries.push_back({hostile.name, "evil", hostile.database});
    importPage(makeDrivePackage("Evil", entries));
    const auto result = run();
    EXPECT_EQ(result.copiedCount, 1);
    std::size_t refusals = 0;
    for (const auto& failure : result.failures) refusals += failure.rfind("Refusing", 0) == 0 ? 1 : 0;
    EXPECT_EQ(refusals, hvtest::hostileNames().size());
    EXPECT_EQ(readFile(root + "/Media/good.m4v"), "good");
    EXPECT_EQ(readFile(HVAppSettings::packagesDirectory() + "/Other.sharingpackage"), "mine");
    for (const auto& hostile : hvtest::hostileNames()) {
        EXPECT_NE(readFile(root + "/" + hostile.name), "evil") << hostile.name;
        EXPECT_FALSE(fs::exists(at(hostile.name))) << hostile.name;
    }
}

// A file damaged in place (its size unchanged) is up to date by size; with
// "Compare contents too" the import reads it and puts the drive's copy back.
TEST_F(HardDriveSyncTest, CompareContentsRepairsAFileDamagedInPlace) {
    const std::string file = makeDrivePackage("Talks", {{"Talks/one.m4v", "first talk"}, {"Talks/two.m4v", "second"}});
    // The drive's package with the digests a built package carries.
    Plist package = HVSharingPackageFile::read(file);
    for (Plist& entry : *package.get("files")->arrayItems()) {
        const std::string name = entry.get("fileName")->stringValue();
        entry.set("hash", HashValue::sha256HashWithData(readFile(drive + "/Halvena/Media/" + name)).description());
    }
    ASSERT_TRUE(HVSharingPackageFile::write(file, package));
    writeFile(mediaRoot + "/Talks/one.m4v", "first tALK");  // same size, other bytes
    writeFile(mediaRoot + "/Talks/two.m4v", "second");
    for (const bool compare : {false, true}) {
        SCOPED_TRACE(compare);
        importPage(file);
        engine->setComparesContents(compare);
        const auto result = run();
        EXPECT_TRUE(result.failures.empty());
        EXPECT_EQ(result.copiedCount, compare ? 1 : 0);
        EXPECT_EQ(readFile(mediaRoot + "/Talks/one.m4v"), compare ? "first talk" : "first tALK");
        EXPECT_EQ(readFile(mediaRoot + "/Talks/two.m4v"), "second");
    }
}

TEST_F(HardDriveSyncTest, SymbolicLinksOnTheDriveAreNotFollowed) {
    const std::string outside = at("outside");
    fs::create_directories(outside);
    writeFile(at("secret.txt"), "local secret");

    // Export: the drive's media folder leads elsewhere on this machine.
    makeLocalPackage("Talks", {{"Talks/one.m4v", "first talk"}});
    fs::create_directories(drive + "/Halvena");
    fs::create_directory_symlink(outside, drive + "/Halvena/Media");
    exportPage("Talks");
    auto result = run();
    ASSERT_EQ(result.failures.size(), 1u);
    EXPECT_EQ(result.failures[0].rfind("Refusing", 0), 0u) << result.failures[0];
    EXPECT_TRUE(fs::is_empty(outside));

    // Import: a media file on the drive is a link to a private file here.
    fs::remove_all(drive);
    const std::string file = makeDrivePackage("Leak", {{"Talks/one.m4v", "local secret"}}, false);
    fs::create_directories(drive + "/Halvena/Media/Talks");
    fs::create_symlink(at("secret.txt"), drive + "/Halvena/Media/Talks/one.m4v");
    importPage(file);
    result = run();
    ASSERT_EQ(result.failures.size(), 1u);
    EXPECT_EQ(readFile(mediaRoot + "/Talks/one.m4v"), "first talk");
}

TEST_F(HardDriveSyncTest, FolderSwappedForALinkDuringACopyIsNotFollowed) {
    // When the copy opens the second file's source (its second open: the first asked
    // the kernel to read it ahead, before the first file's copy), a helper holds it there and
    // swaps the drive's folder of the package's files for a link to a folder of
    // this machine. From then on nothing may be written through the link
    // (export) or read through it (import).
    const std::string outside = at("outside");
    const std::string folder = drive + "/Halvena/Media/Talks";
    const std::string decoy = drive + "/Halvena/Media/Decoy";
    struct Case {
        const char* direction;
    } cases[] = {{HVHardDriveSyncEngine::kToHardDrive}, {HVHardDriveSyncEngine::kFromHardDrive}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.direction);
        const bool toDrive = std::string(c.direction) == HVHardDriveSyncEngine::kToHardDrive;
        fs::remove_all(drive);
        fs::remove_all(mediaRoot);
        fs::remove_all(outside);
        fs::create_directories(outside);
        std::vector<Entry> entries;
        for (int i = 0; i < 4; ++i)
            entries.push_back({fmt::format("Talks/f{}.m4v", i), fmt::format("drive file {}", i)});
        if (toDrive) {
            makeLocalPackage("Swap", entries);
            fs::create_directories(folder);
            exportPage("Swap");
        } else {
            // This machine's secrets, of the very sizes the package names.
            for (int i = 0; i < 4; ++i)
                writeFile(fmt::format("{}/f{}.m4v", outside, i), fmt::format("secret 0{}!!", i));
            importPage(makeDrivePackage("Swap", entries));
        }
        fs::create_directory_symlink(outside, decoy);
        const std::string second = mediaFile(!toDrive, "Talks/f1.m4v");
        {
            const OpenGate gate(
                second,
                [&] { ASSERT_EQ(::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE), 0); },
                2);
            if (!gate.armed()) GTEST_SKIP() << "no fanotify permission events here: " << gate.why();
            const auto result = run();
            EXPECT_TRUE(gate.opened());
            EXPECT_EQ(result.copiedCount, 2);
            EXPECT_EQ(result.failures.size(), 2u);
            EXPECT_EQ(result.failures.empty() ? "" : result.failures[0],
                      "Refusing \"Talks/f2.m4v\": the drive has a symbolic link at " + drive + "/Halvena/Media/Talks");
        }
        if (toDrive) {
            EXPECT_TRUE(fs::is_empty(outside)) << filesBelow(outside).front();
            // The file being copied at the swap landed in the folder it was copied into.
            EXPECT_EQ(filesBelow(fs::read_symlink(folder).string() == outside ? decoy : folder),
                      (std::vector<std::string>{"f0.m4v", "f1.m4v"}));
        } else {
            EXPECT_EQ(filesBelow(mediaRoot), (std::vector<std::string>{"Talks/f0.m4v", "Talks/f1.m4v"}));
            for (const auto& file : filesBelow(mediaRoot)) {
                EXPECT_EQ(readFile(mediaRoot + "/" + file).rfind("drive file", 0), 0u) << file;
            }
        }
    }
}

TEST_F(HardDriveSyncTest, CopiesThatCannotStartWriteNothing) {
    // The drive's folder is a link to elsewhere, or the drive lacks room for what
    // the package lists: the reason is the status and the alert, nothing is written.
    const std::string elsewhere = at("elsewhere");
    struct Case {
        const char* name;
        const char* direction;
        std::int64_t declaredSize;
        bool halvenaIsLink;
        std::string reasonStart, reasonEnd;
    } cases[] = {
        {"export through a linked drive folder", HVHardDriveSyncEngine::kToHardDrive, -1, true,
         "Refusing the drive folder " + drive + "/Halvena: it is a symbolic link", ""},
        {"import through a linked drive folder", HVHardDriveSyncEngine::kFromHardDrive, -1, true,
         "Refusing the drive folder " + drive + "/Halvena: it is a symbolic link", ""},
        {"export of more than the drive holds", HVHardDriveSyncEngine::kToHardDrive, std::int64_t{1} << 60, false,
         "The drive needs ", " MB more"},
        {"import of more than this disk holds", HVHardDriveSyncEngine::kFromHardDrive, std::int64_t{1} << 60, false,
         "The folder " + mediaRoot + " needs ", " MB more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool toDrive = std::string(c.direction) == HVHardDriveSyncEngine::kToHardDrive;
        fs::remove_all(drive);
        fs::remove_all(mediaRoot);
        fs::remove_all(elsewhere);
        fs::remove(HVSharingPackageManager::fileNameForSyncPackage("Talks"));
        fs::create_directories(drive);
        fs::create_directories(elsewhere);
        const std::vector<Entry> entries = {{"Talks/one.m4v", "first talk", false, c.declaredSize},
                                            {"Talks/two.m4v", "second", false}};
        std::string packageFile;
        if (toDrive) {
            makeLocalPackage("Talks", entries);
        } else {
            packageFile = makeDrivePackage("Talks", entries);
        }
        if (c.halvenaIsLink) {
            fs::create_directories(drive + "/Halvena");
            fs::rename(drive + "/Halvena", elsewhere + "/Halvena");  // (import: the package moves along)
            fs::create_directory_symlink(elsewhere + "/Halvena", drive + "/Halvena");
        }
        const auto before = filesBelow(elsewhere);
        const auto driveBefore = filesBelow(drive + "/Halvena");
        toDrive ? exportPage("Talks") : importPage(packageFile);
        const auto result = run();
        const std::string& reason = result.refusal;
        EXPECT_EQ(reason.rfind(c.reasonStart, 0), 0u) << reason;
        EXPECT_EQ(reason.substr(reason.size() - std::min(reason.size(), c.reasonEnd.size())), c.reasonEnd) << reason;
        EXPECT_EQ(result.copiedCount, 0);
        EXPECT_EQ(listener.alerts.size(), 1u);
        if (!listener.alerts.empty()) {
            EXPECT_EQ(listener.alerts[0].message, reason);
        }
        EXPECT_EQ(listener.statuses.back(), reason);
        EXPECT_FALSE(listener.sawStatus("Complete"));
        EXPECT_EQ(listener.titles.back(), "Start");
        EXPECT_EQ(filesBelow(elsewhere), before);
        if (!c.halvenaIsLink) {
            EXPECT_EQ(filesBelow(drive + "/Halvena"), driveBefore);
        }
        if (toDrive) {
            EXPECT_FALSE(fs::exists(drive + "/Halvena/Packages/Talks.sharingpackage"));
        } else {
            EXPECT_TRUE(filesBelow(mediaRoot).empty());
            EXPECT_FALSE(fs::exists(HVSharingPackageManager::fileNameForSyncPackage("Talks")));
        }
    }
}

TEST_F(HardDriveSyncTest, FileOfAnotherSizeThanThePackageSaysIsNotInstalled) {
    // A file shorter or longer than its entry says is no copy of it: it fails,
    // and what stood at the target stays.
    const std::string big(1000, 'b');
    struct Case {
        const char* direction;
        std::string sourceContent;
        std::string failure;
    } cases[] = {
        {HVHardDriveSyncEngine::kFromHardDrive, "twenty-one bytes long",
         "Talks/big.m4v: the file holds 21 bytes, the package says 1000"},
        {HVHardDriveSyncEngine::kToHardDrive, big + big,
         "Talks/big.m4v: the file holds more than the 1000 bytes the package says"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.direction);
        const bool toDrive = std::string(c.direction) == HVHardDriveSyncEngine::kToHardDrive;
        emptyDriveAndMedia();
        const std::vector<Entry> entries = {{"Talks/big.m4v", big}, {"Talks/small.m4v", "small"}};
        const std::string source = mediaFile(!toDrive, "Talks/big.m4v");
        const std::string target = mediaFile(toDrive, "Talks/big.m4v");
        if (toDrive) {
            makeLocalPackage("Talks", entries);
            writeFile(target, "old");
            exportPage("Talks");
        } else {
            importPage(makeDrivePackage("Talks", entries));
            writeFile(target, "old");
        }
        writeFile(source, c.sourceContent);
        const auto result = run();
        EXPECT_EQ(result.copiedCount, 1);
        EXPECT_EQ(result.failures, std::vector<std::string>{c.failure});
        EXPECT_EQ(readFile(target), "old");
        for (const auto& file : filesBelow(fs::path(target).parent_path().string())) {
            EXPECT_EQ(file.find(".copy."), std::string::npos) << file;
        }
        EXPECT_EQ(listener.alerts.size(), 1u);
        EXPECT_EQ(listener.statuses.back(), "1 of 2 Files Failed");
    }
}

TEST_F(HardDriveSyncTest, CopiedFilesAreReadableAsNewFilesAre) {
    // A copy is a new file here: 0666 less the umask, whatever the source allowed.
    const mode_t saved = ::umask(022);
    const std::vector<Entry> entries = {{"Talks/one.m4v", "first talk"}};
    for (const char* direction : {HVHardDriveSyncEngine::kToHardDrive, HVHardDriveSyncEngine::kFromHardDrive}) {
        SCOPED_TRACE(direction);
        const bool toDrive = std::string(direction) == HVHardDriveSyncEngine::kToHardDrive;
        emptyDriveAndMedia();
        pageWithPackage(toDrive, "Talks", entries);
        const std::string source = mediaFile(!toDrive, "Talks/one.m4v");
        const std::string target = mediaFile(toDrive, "Talks/one.m4v");
        ::chmod(source.c_str(), 0700);
        const auto result = run();
        EXPECT_EQ(result.copiedCount, 1);
        struct stat st {};
        EXPECT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    ::umask(saved);
}

TEST_F(HardDriveSyncTest, StopEndsAfterTheCurrentFileAndKeepsThePackage) {
    // The copy waits for the navigation list's reload at the database entry: the
    // Stop pressed then is seen right after that file.
    const std::vector<Entry> entries = {
        {"Databases/Talks.halvena", "a store", true}, {"Talks/one.m4v", "first talk"}, {"Talks/two.m4v", "second"}};
    const std::string file = makeDrivePackage("Talks", entries);
    makeLocalPackage("Talks", {{"Talks/old.m4v", "old"}}, false);
    const std::string localPackage = readFile(HVSharingPackageManager::fileNameForSyncPackage("Talks"));
    importPage(file);
    host.onReload = [&] {
        if (engine->isSyncing()) {
            engine->startOrStopSync();
            EXPECT_FALSE(engine->isSyncing());
            engine->startOrStopSync();  // a second press while stopping starts nothing
        }
    };
    const auto result = run();
    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(result.copiedCount, 1);
    EXPECT_EQ(readFile(databases + "/Talks.halvena"), "a store");
    EXPECT_FALSE(fs::exists(mediaRoot + "/Talks/one.m4v"));
    EXPECT_EQ(readFile(HVSharingPackageManager::fileNameForSyncPackage("Talks")), localPackage);
    EXPECT_TRUE(listener.alerts.empty());
    EXPECT_FALSE(listener.sawStatus("Complete"));
    EXPECT_EQ(listener.statuses.back(), "");
    EXPECT_EQ(listener.titles.back(), "Start");
    EXPECT_EQ(listener.progress.back(), std::make_pair(0.0, 100.0));
    EXPECT_EQ(host.unloads, 1);  // the store it did copy is shown

    // Start again: the rest is copied.
    host.onReload = nullptr;
    const auto rest = run();
    EXPECT_FALSE(rest.stopped);
    EXPECT_EQ(rest.copiedCount, 2);
    EXPECT_EQ(readFile(HVSharingPackageManager::fileNameForSyncPackage("Talks")), readFile(file));
}

TEST_F(HardDriveSyncTest, SourceThatIsTheTargetIsLeftAlone) {
    // A package chosen in the local packages folder: its files are the targets.
    // The sizes in the package are wrong, so every file is looked at.
    makeLocalPackage("Talks", {{"Talks/one.m4v", "first talk"}});
    ASSERT_TRUE(HVSharingPackageFile::write(HVSharingPackageManager::fileNameForSyncPackage("Talks"),
                                            packageOf("Talks", {{"Talks/one.m4v", "a longer text than the file"}})));
    const std::string packageFile = HVSharingPackageManager::fileNameForSyncPackage("Talks");
    const ino_t media = inodeOf(mediaRoot + "/Talks/one.m4v");
    const ino_t package = inodeOf(packageFile);
    importPage(packageFile);
    const auto result = run();
    EXPECT_TRUE(result.failures.empty());
    EXPECT_EQ(result.copiedCount, 1);
    EXPECT_EQ(inodeOf(mediaRoot + "/Talks/one.m4v"), media);
    EXPECT_EQ(inodeOf(packageFile), package);
    EXPECT_EQ(readFile(mediaRoot + "/Talks/one.m4v"), "first talk");
    EXPECT_EQ(listener.statuses.back(), "Complete");
}

TEST_F(HardDriveSyncTest, DamagedPackageOrFoldersInTheWayAreFailures) {
    // A damaged package on the drive copies nothing and does not replace the good local one.
    makeLocalPackage("Talks", {{"Talks/one.m4v", "first talk"}});
    const std::string good = readFile(HVSharingPackageManager::fileNameForSyncPackage("Talks"));
    writeFile(drive + "/Halvena/Packages/Talks.sharingpackage", "<plist><dict><key>files</key>");
    importPage(drive + "/Halvena/Packages/Talks.sharingpackage");
    auto result = run();
    EXPECT_EQ(result.fileCount, 0);
    EXPECT_TRUE(result.failures.empty());
    ASSERT_EQ(result.otherFailures.size(), 1u);
    EXPECT_EQ(readFile(HVSharingPackageManager::fileNameForSyncPackage("Talks")), good);
    ASSERT_EQ(listener.alerts.size(), 1u);
    EXPECT_EQ(listener.statuses.back(), "Sharing Package Failed");

    // A folder where a file belongs is never deleted to make room, and a folder is no source.
    fs::remove_all(drive);
    const std::string file = makeDrivePackage("Talks", {{"Talks", "a file"}, {"Dir.m4v", "xx"}}, false);
    fs::create_directories(mediaRoot + "/Talks/keep");
    writeFile(mediaRoot + "/Talks/keep/precious.m4v", "precious");
    writeFile(drive + "/Halvena/Media/Talks", "a file");
    fs::create_directories(drive + "/Halvena/Media/Dir.m4v/inner");
    importPage(file);
    result = run();
    EXPECT_EQ(result.failures.size(), 2u);
    EXPECT_EQ(readFile(mediaRoot + "/Talks/keep/precious.m4v"), "precious");
    EXPECT_FALSE(fs::exists(mediaRoot + "/Dir.m4v"));
}

TEST_F(HardDriveSyncTest, FailureListTextForm) {
    struct Case {
        std::vector<std::string> texts;
        std::string expected;
    } cases[] = {
        {{}, "()"},
        {{"Source: /a b, Target: /c"}, "(\n    \"Source: /a b, Target: /c\"\n)"},
        {{"x", "y"}, "(\n    \"x\",\n    \"y\"\n)"},
        {{"say \"hi\"\\ now\n"}, "(\n    \"say \\\"hi\\\"\\\\ now\\n\"\n)"},
        {{"caf\xc3\xa9 \xf0\x9f\x8e\xac"}, "(\n    \"caf\\U00e9 \\Ud83c\\Udfac\"\n)"},
    };
    for (const auto& c : cases) EXPECT_EQ(HVHardDriveSyncEngine::arrayDescription(c.texts), c.expected);
}

TEST_F(HardDriveSyncTest, PageGoingAwayWhileTheCopyWaitsForItDoesNotHang) {
    // The copy waits for the main thread at the database entry; the page goes away
    // right then. The copy finishes its file and ends without touching the page.
    const std::string file = makeDrivePackage("Talks", kTalks);
    importPage(file);
    host.onReload = [&] {
        if (engine) engine.reset();
    };
    engine->startOrStopSync();
    EXPECT_TRUE(loop->runUntil([&] { return engine == nullptr; }, std::chrono::seconds(60)));
    loop->drain();
    EXPECT_FALSE(listener.ended.has_value());
    EXPECT_FALSE(fs::exists(HVSharingPackageManager::fileNameForSyncPackage("Talks")));
}

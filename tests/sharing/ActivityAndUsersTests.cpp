// The activity monitor's list (bound, order, records from other threads) and
// the users editor's checks and its write of the users file.
#include "TestSupport.h"
#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/NotificationCenter.h"
#include "core/Plist.h"
#include "core/RunLoop.h"
#include "net/server/HVActivityRecord.h"
#include "net/server/HVUserCenter.h"
#include "sharing/HVActivityMonitorEngine.h"
#include "sharing/HVSharingUsersEditor.h"

#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using hv::HVSharingUsersEditor;
using hv::Plist;

namespace {

// Every test record carries the text "now" as its when and Anonymous as its who, so records differ
// only by their what.
Plist record(const std::string& what) { return hv::HVActivityRecord::record(Plist("now"), "Anonymous", what); }

// Three notification names reach the monitor while kNewDatabaseNotification does not, so four
// records are listed, newest at the front.
TEST(ActivityMonitorEngine, NewestFirstAndBounded) {
    hv::HVActivityMonitorEngine monitor;
    monitor.addEvent(record("first"));
    hv::NotificationCenter::defaultCenter().post(hv::kFileDownloadAttemptNotification, record("second"));
    hv::NotificationCenter::defaultCenter().post(hv::kUserLoginAttemptNotification, record("third"));
    hv::NotificationCenter::defaultCenter().post(hv::kSharingNotification, record("fourth"));
    hv::NotificationCenter::defaultCenter().post(hv::kNewDatabaseNotification, record("not activity"));
    auto records = monitor.records();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records.front().get("what")->stringValue(), "fourth");
    EXPECT_EQ(records.back().get("what")->stringValue(), "first");

    // Once more than 1,000 are listed, each new one pushes the oldest out.
    for (int i = 0; i < 1200; ++i) monitor.addEvent(record("n" + std::to_string(i)));
    records = monitor.records();
    // 1,204 records went in and the list holds n199 through n1199, which is 1,001 entries, one
    // more than the maxRecords() of 1,000.
    ASSERT_EQ(records.size(), monitor.maxRecords() + 1);
    EXPECT_EQ(records.front().get("what")->stringValue(), "n1199");
    EXPECT_EQ(records.back().get("what")->stringValue(), "n199");

    // clearRecords empties the list, and count() reports the new size.
    monitor.clearRecords();
    EXPECT_EQ(monitor.count(), 0u);
}

// What a window showing the list asks for: only what was added since it last looked,
// or the whole list after a clear.
TEST(ActivityMonitorEngine, ChangesSinceASnapshot) {
    hv::HVActivityMonitorEngine monitor;
    const auto whats = [](const hv::HVActivityMonitorEngine::Snapshot& s) {
        std::vector<std::string> out;
        for (const auto& r : s.newest) out.push_back(r.get("what")->stringValue());
        return out;
    };
    // A default snapshot has seen nothing, so on an empty monitor there is nothing new to return.
    auto s = monitor.changesSince({});
    EXPECT_TRUE(s.newest.empty());
    monitor.addEvent(record("a"));
    monitor.addEvent(record("b"));
    s = monitor.changesSince(s);
    // Only the records added since the given snapshot come back, newest first.
    EXPECT_EQ(whats(s), (std::vector<std::string>{"b", "a"}));
    EXPECT_FALSE(s.cleared);
    // Asking again with the snapshot just returned yields nothing, because the snapshot remembers
    // how far the caller has read.
    EXPECT_TRUE(monitor.changesSince(s).newest.empty());

    // More added than the list keeps: the list, no more.
    for (int i = 0; i < 1200; ++i) monitor.addEvent(record("n" + std::to_string(i)));
    s = monitor.changesSince(s);
    // Even though 1,200 were added since the last look, the answer holds just what the list still
    // keeps: 1,001 records, and count says the same.
    ASSERT_EQ(s.newest.size(), monitor.maxRecords() + 1);
    EXPECT_EQ(s.count, monitor.maxRecords() + 1);
    EXPECT_EQ(whats(s).front(), "n1199");

    monitor.clearRecords();
    monitor.addEvent(record("c"));
    s = monitor.changesSince(s);
    // After a clear, cleared tells the caller to drop what it shows. newest then holds only what
    // came after the clear, here the single record "c".
    EXPECT_TRUE(s.cleared);
    EXPECT_EQ(whats(s), std::vector<std::string>{"c"});
    EXPECT_EQ(s.count, 1u);
}

// Destroying the monitor must take it off the notification center, so the later post has nothing
// to deliver to.
TEST(ActivityMonitorEngine, RecordsOnlyWhileItExists) {
    auto monitor = std::make_unique<hv::HVActivityMonitorEngine>();
    monitor.reset();
    // Posting after the monitor went must not reach it.
    hv::NotificationCenter::defaultCenter().post(hv::kFileDownloadAttemptNotification, record("late"));
    hv::HVActivityMonitorEngine fresh;
    // A new monitor starts empty although the old one and the "late" post came before it, so no
    // list is shared between monitors.
    EXPECT_EQ(fresh.count(), 0u) << "each monitor keeps its own list";
}

TEST(ActivityMonitorEngine, PostsFromOtherThreadsWhileTheMainThreadClears) {
    // The run loop installed here is what loop->drain() runs and what MainQueue::uninstall()
    // removes at the end.
    auto loop = hv::RunLoop::installOnThisThread();
    std::atomic<int> refreshes{0};
    {
        // The callback counts refreshes; the check after the threads join shows it fired at least
        // once.
        hv::HVActivityMonitorEngine monitor([&] { ++refreshes; });
        std::vector<std::thread> posters;
        for (int t = 0; t < 4; ++t) {
            // Four threads post 500 download attempts each, 2,000 records in all, racing with the
            // clears and reads below.
            posters.emplace_back([t] {
                for (int i = 0; i < 500; ++i) {
                    hv::HVActivityRecord::postFileDownloadAttempt("user" + std::to_string(t), "/Media/file.m4v");
                }
            });
        }
        for (int i = 0; i < 50; ++i) {
            monitor.clearRecords();
            (void)monitor.records();
            loop->drain();
        }
        for (auto& poster : posters) poster.join();
        loop->drain();
        // However the posts and clears interleaved, the list never holds more than its 1,001
        // entries.
        EXPECT_LE(monitor.count(), monitor.maxRecords() + 1);
        EXPECT_GT(refreshes.load(), 0);
    }
    // Draining after the monitor is destroyed runs any work still queued for it while it is gone.
    loop->drain();
    hv::MainQueue::uninstall();
}

// Every record's "when" in one form: the locale's short date with the time to the
// second, whether it came from a request, a refused log-in or a start of sharing.
TEST(ActivityMonitorEngine, WhenIsTheShortDateWithSeconds) {
    // The default locale and time zone are saved here and put back at the end, so later tests
    // format in the process's own settings.
    const icu::Locale locale = icu::Locale::getDefault();
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    // Berlin is set as the zone so the one instant below formats to the same wall-clock time in
    // every locale case.
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("Europe/Berlin"));
    const Plist when(Plist::Date(std::chrono::seconds(1797170384)));  // 2026-12-13 14:59:44 in Berlin
    struct Case {
        const char* locale;
        std::string expected;
    };
    const Case cases[] = {
        {"en_US", "12/13/26, 2:59:44\u202fPM"},
        {"en_GB", "13/12/2026, 14:59:44"},
        {"de_DE", "13.12.26, 14:59:44"},
    };
    for (const auto& c : cases) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(c.locale), status);
        EXPECT_EQ(hv::HVActivityMonitorEngine::whenText(when), c.expected) << c.locale;
    }
    // A when that is text rather than a date is returned unchanged.
    EXPECT_EQ(hv::HVActivityMonitorEngine::whenText(Plist("12/13/26, 2:59 PM")), "12/13/26, 2:59 PM")
        << "a text as it is";
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(locale, status);
    // adoptDefault takes ownership of the zone, hence release() on the saved pointer.
    icu::TimeZone::adoptDefault(zone.release());
}

class UsersEditorTest : public hvtest::TempHome {};

// Checks run in the order name, user ID, password, and the first failure is the reason. The row
// with an empty name and a short ID and password reports only the missing name.
TEST_F(UsersEditorTest, ChecksEveryRowInOrder) {
    const struct {
        const char* name;
        const char* userid;
        const char* password;
        const char* refusal;
    } cases[] = {
        {"Ann", "anna", "pass", ""},
        {"   ", "anna", "pass", HVSharingUsersEditor::kNameMissing},
        {"Ann", " abc ", "pass", HVSharingUsersEditor::kUserIDTooShort},
        {"", "ab", "p", HVSharingUsersEditor::kNameMissing},
        {"Ann", "anna", "pa  ", HVSharingUsersEditor::kPasswordTooShort},
        {"Ann", "\xC3\xA9t\xC3\xA9s", "p\xC3\xA4ss", ""},  // four letters, six bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "/" + c.userid + "/" + c.password);
        const Plist user =
            Plist::dict({{"name", Plist(c.name)}, {"userid", Plist(c.userid)}, {"password", Plist(c.password)}});
        EXPECT_EQ(HVSharingUsersEditor::refusalForUser(user), c.refusal);
    }
}

// A users file with one row, Ann, exists before the editor opens. The observer counts
// kUsersChangedNotification to show that only a successful save announces a change.
TEST_F(UsersEditorTest, SavesOnlyWhenAllRowsPass) {
    const std::string path = hv::HVUserCenter::usersFilePath();
    fs::create_directories(fs::path(path).parent_path());
    Plist original =
        Plist::array({Plist::dict({{"name", Plist("Ann")}, {"userid", Plist("anna")}, {"password", Plist("secret")}})});
    ASSERT_TRUE(original.writeFile(path));
    const std::string before = hvtest::readFile(path);
    int changes = 0;
    hv::ScopedObserver observer(hv::kUsersChangedNotification, [&](const hv::Notification&) { ++changes; });

    HVSharingUsersEditor editor;
    ASSERT_EQ(editor.users().size(), 1u);
    editor.addNewUser();
    // addNewUser puts the new row at index 0, ahead of Ann, with "Joe Person" as its name.
    EXPECT_EQ(editor.users()[0].get("name")->stringValue(), "Joe Person");
    editor.setValue(0, "userid", " bob ");
    editor.setValue(0, "password", "hunter2");
    auto result = editor.save();
    EXPECT_FALSE(result.saved);
    // One failing row stops the whole save. The file keeps its old bytes, the failing row index is
    // returned, and no change is announced.
    EXPECT_EQ(result.failedRows, std::vector<std::size_t>{0});
    EXPECT_EQ(result.message, HVSharingUsersEditor::kUserIDTooShort);
    EXPECT_EQ(hvtest::readFile(path), before);
    EXPECT_EQ(changes, 0);

    // " bobby " trims to five letters and passes, so this save writes both rows.
    editor.setValue(0, "userid", " bobby ");
    result = editor.save();
    ASSERT_TRUE(result.saved) << result.message;
    EXPECT_EQ(changes, 1);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The users file holds passwords and is written readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto written = Plist::readFile(path);
    ASSERT_TRUE(written && written->arrayItems());
    ASSERT_EQ(written->size(), 2u);
    EXPECT_EQ((*written->arrayItems())[0].get("userid")->stringValue(), " bobby ") << "stored as typed";
    // The user center already answers for the new user, under the user ID as typed, spaces
    // included.
    EXPECT_EQ(hv::HVUserCenter::sharedCenter().passwordForUser(" bobby "), "hunter2");
}

// Every row is valid here, so failedRows stays empty; the failure comes only from writing. It is
// reported in the message and announces no change.
TEST_F(UsersEditorTest, UnwritableFileIsReportedNotClosedAsSaved) {
    const std::string path = hv::HVUserCenter::usersFilePath();
    // A folder where the file belongs cannot be replaced by a file.
    fs::create_directories(path + "/in-the-way");
    HVSharingUsersEditor editor;
    editor.addNewUser();
    editor.setValue(0, "userid", "carol");
    editor.setValue(0, "password", "secret");
    int changes = 0;
    hv::ScopedObserver observer(hv::kUsersChangedNotification, [&](const hv::Notification&) { ++changes; });
    const auto result = editor.save();
    EXPECT_FALSE(result.saved);
    EXPECT_TRUE(result.message.starts_with("The users could not be saved: ")) << result.message;
    EXPECT_TRUE(result.failedRows.empty());
    EXPECT_EQ(changes, 0);
}

}  // namespace

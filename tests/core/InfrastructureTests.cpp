/*
 * Exercises the core's shared services one test at a time: property lists written to and read back
 * from a temporary folder, the run loop that MainQueue posts work and timers to, the notification
 * center, and the log. Each run-loop test installs a loop on the test thread, which makes that
 * thread the main thread for MainQueue. Each one uninstalls the loop before returning, so the next
 * test starts with none. The timer test also sets a ManualClock as the shared clock before
 * installing the loop and clears it at the end.
 */
#include "TestSupport.h"
#include "core/Clock.h"
#include "core/HVLog.h"
#include "core/MainQueue.h"
#include "core/NotificationCenter.h"
#include "core/Plist.h"
#include "core/RunLoop.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

using namespace hv;
using namespace std::chrono_literals;

// Keys are set out of alphabetical order and cover a string, a negative integer, an integer beyond
// 32 bits, a real, a boolean, a date, bytes, nested arrays and non-ASCII markup text. Equality
// after the file round trip therefore checks every type, and the first key shows that dictionary
// order is insertion order.
TEST(PlistTest, RoundTripKeepsTypesAndKeyOrder) {
    Plist root = Plist::dict();
    root.set("zeta", "last key first");
    root.set("count", std::int64_t{-42});
    root.set("big", std::int64_t{5'000'000'000});
    root.set("ratio", 1.25);
    root.set("flag", true);
    root.set("when", Plist::Date(std::chrono::seconds(1'700'000'000)));
    root.set("blob", Plist::Bytes{{0, 1, 2, 255}});
    Plist nested = Plist::array();
    nested.append(Plist::array({Plist("a"), Plist(1)}));
    root.set("nested", nested);
    root.set("text", "ünïcødé & <xml>");
    hvtest::TempDir dir;
    ASSERT_TRUE(root.writeFile(dir / "x.plist"));
    const auto back = Plist::readFile(dir / "x.plist");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, root);
    EXPECT_EQ(back->dictEntries()->front().first, "zeta");
    EXPECT_EQ(back->get("count")->integerValue(), -42);
}

TEST(PlistTest, RefusesGarbageAndNestingBombs) {
    HVError error;
    EXPECT_FALSE(Plist::fromBytes("not a plist at all", &error));
    std::string bomb = "<plist>";
    // 100000 unclosed arrays must be refused by the nesting limit, while 50 balanced levels below
    // stay within it.
    for (int i = 0; i < 100000; ++i) bomb += "<array>";
    EXPECT_FALSE(Plist::fromBytes(bomb, &error));
    std::string deepButFine = "<plist>";
    for (int i = 0; i < 50; ++i) deepButFine += "<array>";
    for (int i = 0; i < 50; ++i) deepButFine += "</array>";
    deepButFine += "</plist>";
    EXPECT_TRUE(Plist::fromBytes(deepButFine));
    // A NUL inside a string once tripped an assertion inside the parser.
    const auto nul = Plist::fromBytes(std::string("<plist><string>a\0b</string></plist>", 35));
    // Either a refusal or a string value passes here; only a crash or a value of another type
    // fails.
    if (nul) {
        EXPECT_TRUE(nul->isString());
    }
}

TEST(PlistTest, AtomicWriteKeepsModeAndLeavesNoTemporaries) {
    hvtest::TempDir dir;
    ASSERT_TRUE(Plist("secret").writeFile(dir / "users", nullptr, 0600));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "users").c_str(), &st), 0);
    // Only the permission bits are compared, so the 0600 passed to writeFile must survive on the
    // final file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Writing into a folder that does not exist fails cleanly.
    HVError error;
    EXPECT_FALSE(Plist("x").writeFile(dir / "missing/dir/file", &error));
    EXPECT_FALSE(error.description.empty());
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
    // A single entry, the "users" file, means neither write left a temporary file behind,
    // including the write that failed.
    EXPECT_EQ(entries, 1);
}

TEST(RunLoopTest, PostedWorkRunsInOrderOnTheMainThread) {
    auto loop = RunLoop::installOnThisThread();
    std::vector<int> order;
    std::atomic<bool> workerDone{false};
    std::thread worker([&] {
        EXPECT_FALSE(MainQueue::isMainThread());
        for (int i = 0; i < 5; ++i) MainQueue::async([&, i] { order.push_back(i); });
        int value = 0;
        // Posted after the five async calls, this body runs on the main thread once the loop
        // turns, and the worker blocks until it has run, so value is 7 afterwards.
        MainQueue::sync([&] {
            EXPECT_TRUE(MainQueue::isMainThread());
            value = 7;
        });
        EXPECT_EQ(value, 7);
        workerDone = true;
    });
    // The worker's sync call needs the loop running until it returns.
    EXPECT_TRUE(loop->runUntil([&] { return workerDone.load(); }));
    worker.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    // sync on the main thread runs inline.
    bool ran = false;
    MainQueue::sync([&] { ran = true; });
    EXPECT_TRUE(ran);
    MainQueue::uninstall();
}

TEST(RunLoopTest, APredicateTurnedTrueOnAnotherThreadEndsTheWaitWithoutAWakeUp) {
    auto loop = RunLoop::installOnThisThread();
    std::atomic<bool> done{false};
    std::thread worker([&] {
        std::this_thread::sleep_for(20ms);
        done = true;  // nothing posted: the loop has to look by itself
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(loop->runUntil([&] { return done.load(); }, 60s));
    // Seen within a few milliseconds; a loop that only looks when woken sits out the 60 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    worker.join();
    MainQueue::uninstall();
}

TEST(RunLoopTest, TimersFollowTheManualClock) {
    ManualClock clock;
    Clock::setShared(&clock);
    auto loop = RunLoop::installOnThisThread();
    int ticks = 0;
    const TimerId repeating = MainQueue::addTimer(250ms, true, [&] { ++ticks; });
    int once = 0;
    const TimerId single = MainQueue::addTimer(1s, false, [&] { ++once; });
    // At time zero no deadline has passed, so draining fires nothing.
    loop->drain();
    EXPECT_EQ(ticks, 0);
    clock.advance(250ms);
    loop->drain();
    EXPECT_EQ(ticks, 1);
    clock.advance(250ms);
    loop->drain();
    clock.advance(500ms);
    loop->drain();
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(once, 1);
    clock.advance(5s);
    loop->drain();
    EXPECT_EQ(once, 1);
    MainQueue::cancelTimer(repeating);
    MainQueue::cancelTimer(single);
    clock.advance(1s);
    loop->drain();
    // Trace: ticks reach 1 at 250 ms and 2 at 500 ms. The 500 ms jump to 1 s adds one tick, not
    // two, and fires the single timer. The 5 s jump adds just one more tick, making 4, and after
    // both cancels the last second adds none.
    EXPECT_EQ(ticks, 4);
    MainQueue::uninstall();
    Clock::setShared(nullptr);
}

TEST(NotificationCenterTest, DeliversByNameOnThePostingThreadAndStopsAfterRemoval) {
    NotificationCenter center;
    std::thread::id seenOn;
    std::string seenObject;
    int other = 0;
    {
        ScopedObserver a(
            "NewDatabaseNotification",
            [&](const Notification& n) {
                seenOn = std::this_thread::get_id();
                seenObject = std::any_cast<std::string>(n.object);
            },
            center);
        ScopedObserver b(
            "Other", [&](const Notification&) { ++other; }, center);
        // post calls the observer on the poster thread before returning, so after join the thread
        // id and the object are already recorded.
        std::thread poster([&] { center.post("NewDatabaseNotification", std::string("/x/Databases/a.halvena")); });
        const auto posterId = poster.get_id();
        poster.join();
        EXPECT_EQ(seenOn, posterId);
        EXPECT_EQ(seenObject, "/x/Databases/a.halvena");
        EXPECT_EQ(other, 0);
    }
    // Leaving the block destroyed both ScopedObservers, so this post must reach no handler and the
    // cleared string stays empty.
    seenObject.clear();
    center.post("NewDatabaseNotification", std::string("again"));
    EXPECT_TRUE(seenObject.empty());
}

TEST(NotificationCenterTest, ObserverMayRemoveItselfWhileHandling) {
    NotificationCenter center;
    int calls = 0;
    NotificationCenter::Token token = 0;
    token = center.addObserver("X", [&](const Notification&) {
        ++calls;
        // token is captured by reference and assigned once addObserver returns, so the handler
        // removes its own observer and the second post finds none.
        center.removeObserver(token);
    });
    center.post("X");
    center.post("X");
    EXPECT_EQ(calls, 1);
}

TEST(LogTest, LineFormat) {
    // The sink receives the bare message; the stderr line carries the stamp and prefix.
    hvtest::LogCapture log;
    HVLog("HVUtil: copyFile: removing file: {}", "/tmp/x");
    EXPECT_EQ(log.lines().back(), "HVUtil: copyFile: removing file: /tmp/x");
    EXPECT_STREQ(yesNo(true), "Yes");
    EXPECT_STREQ(yesNo(false), "No");
}

TEST(PlistTest, AFifoInPlaceOfAFileIsRefusedWithoutHanging) {
    hvtest::TempDir dir;
    // Opening a FIFO for reading waits for a writer, so readFile has to refuse this path instead
    // of opening it like a plain file.
    ASSERT_EQ(::mkfifo((dir / "x.plist").c_str(), 0600), 0);
    HVError error;
    EXPECT_FALSE(Plist::readFile(dir / "x.plist", &error));
    EXPECT_FALSE(error.description.empty());
}

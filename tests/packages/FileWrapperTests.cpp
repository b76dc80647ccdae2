/*
 * Checks that a file row reads its fields through a shared entry and animates its sync icon from
 * the shared clock and this thread's run loop. The test installs a ManualClock and a run loop
 * before the row exists, then advances the clock by hand and drains the loop so each timer tick
 * runs synchronously. It clears both at the end so later tests start without them. The row lives
 * in an inner scope, so it is destroyed while animating before the final clock advance.
 */
#include "core/Clock.h"
#include "core/RunLoop.h"
#include "packages/HVFileWrapper.h"
#include "packages/HVPackageConstants.h"

#include <gtest/gtest.h>

using namespace hv;
using namespace std::chrono_literals;

TEST(FileWrapperTest, IconAnimationFollowsTheClock) {
    ManualClock clock;
    Clock::setShared(&clock);
    auto loop = RunLoop::installOnThisThread();
    {
        // The row keeps this shared pointer rather than a copy of the dictionary, which is why the
        // later set on entry shows through fileName().
        auto entry = std::make_shared<Plist>(Plist::dict(
            {{kFileNameKey, "Books/a.m4v"}, {kFileTitleKey, "A"}, {kFileSizeKey, Plist(std::int64_t{1536})}}));
        HVFileWrapper row(entry);
        EXPECT_EQ(row.title(), "A");
        EXPECT_EQ(row.fileName(), "Books/a.m4v");
        // 1536 bytes divided by 1024 gives 1.5, printed with one decimal and the KB unit.
        EXPECT_EQ(row.niceFileSize(), "1.5 KB");
        // The entry is shared: a change by the sync engine shows in the row.
        entry->set(kFileNameKey, "/local/Books/a.m4v");
        EXPECT_EQ(row.fileName(), "/local/Books/a.m4v");

        int redraws = 0;
        row.setIconChangedHandler([&] { ++redraws; });
        row.startIconAnimation();
        loop->drain();
        // Starting the animation draws nothing yet: the icon stays empty until the first 80 ms
        // tick fires.
        EXPECT_EQ(row.icon(), "");
        std::vector<std::string> shown;
        for (int i = 0; i < 8; ++i) {
            clock.advance(80ms);
            loop->drain();
            shown.push_back(row.icon());
        }
        // There are six frames, so the seventh and eighth ticks wrap back to frames 1 and 2.
        EXPECT_EQ(shown, (std::vector<std::string>{"syncing_arrows1", "syncing_arrows2", "syncing_arrows3",
                                                   "syncing_arrows4", "syncing_arrows5", "syncing_arrows6",
                                                   "syncing_arrows1", "syncing_arrows2"}));
        EXPECT_EQ(row.statusState(), 2u);
        // One icon-changed callback per tick: eight ticks give eight redraws, and the start call
        // itself adds none.
        EXPECT_EQ(redraws, 8);

        row.stopIconAnimation();
        EXPECT_EQ(row.icon(), "");
        EXPECT_FALSE(row.isAnimating());
        // Stopping clears the icon at once and cancels the timer, so a later second of clock time
        // fires no more frames.
        clock.advance(1s);
        loop->drain();
        EXPECT_EQ(row.icon(), "");

        row.setFailMessage("File hashes are different.");
        EXPECT_EQ(row.descriptionForKeyPaths(),
                  "\n\nClass name: HVFileWrapper\nfileDict: {fileName = /local/Books/a.m4v; title = A; fileSize = "
                  "1536}\nshouldDownload: 0\nicon: (null)\nstatusState: 2\nfailMessage: File hashes are "
                  "different.\nerror: (null)\n");
        // A row that goes away while animating takes its timer with it.
        row.startIconAnimation();
    }
    // The row is gone here, so advancing past many tick periods and draining must not run a
    // callback on the destroyed row.
    clock.advance(1s);
    loop->drain();
    MainQueue::uninstall();
    Clock::setShared(nullptr);
}

#include "TestSupport.h"
#include "core/MainQueue.h"
#include "core/MainThreadGate.h"
#include "core/RunLoop.h"

#include <atomic>
#include <thread>

using namespace hv;

namespace {
struct LoopFixture : ::testing::Test {
    std::shared_ptr<RunLoop> loop = RunLoop::installOnThisThread();
    ~LoopFixture() override { MainQueue::uninstall(); }
};
}  // namespace

using MainThreadGateTest = LoopFixture;

TEST_F(MainThreadGateTest, WorkQueuedBeforeTheCloseNeverRuns) {
    MainThreadGate gate;
    std::atomic<int> ran{0};
    std::thread worker([&] {
        gate.post([&] { ++ran; });
        gate.call([&] { ++ran; });
        gate.callCoalesced([&] { ++ran; });
    });
    worker.join();
    gate.close();  // the engine's destructor, before the loop turns
    loop->drain();
    EXPECT_EQ(ran.load(), 0);
    // And after it, not even on the main thread.
    gate.call([&] { ++ran; });
    EXPECT_EQ(ran.load(), 0);
}

TEST_F(MainThreadGateTest, RunsInOrderOnTheMainThreadAndABurstIsOneCall) {
    MainThreadGate gate;
    std::vector<int> order;
    std::atomic<int> refreshes{0};
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) gate.post([&, i] { order.push_back(i); });
        for (int i = 0; i < 100; ++i) gate.callCoalesced([&] { ++refreshes; });
    });
    worker.join();
    loop->drain();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(refreshes.load(), 1);
    // On the main thread call runs at once, post waits for the loop.
    bool called = false, posted = false;
    gate.call([&] { called = true; });
    gate.post([&] { posted = true; });
    EXPECT_TRUE(called);
    EXPECT_FALSE(posted);
    loop->drain();
    EXPECT_TRUE(posted);
}

TEST_F(MainThreadGateTest, AWorkerWaitingInSyncIsReleasedByTheClose) {
    MainThreadGate gate;
    int value = 0;
    std::atomic<int> answered{-1};
    std::thread first([&] { answered = gate.sync([&] { value = 1; }) ? 1 : 0; });
    ASSERT_TRUE(loop->runUntil([&] { return answered.load() != -1; }));
    first.join();
    EXPECT_EQ(answered.load(), 1);
    EXPECT_EQ(value, 1);

    answered = -1;
    std::thread second([&] { answered = gate.sync([&] { value = 2; }) ? 1 : 0; });
    // The loop does not turn: only the close can release the worker.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.close();
    second.join();
    EXPECT_EQ(answered.load(), 0);
    loop->drain();  // its queued call finds the gate closed
    EXPECT_EQ(value, 1);
}

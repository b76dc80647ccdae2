// Drives the activity monitor as the sharing server does: records posted from
// several connection threads while the main thread reads, refreshes and clears.
// Built with the thread sanitizer, so a missing lock fails the run.
#include "core/MainQueue.h"
#include "core/RunLoop.h"
#include "net/server/HVActivityRecord.h"
#include "sharing/HVActivityMonitorEngine.h"

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

int main() {
    auto loop = hv::RunLoop::installOnThisThread();
    std::atomic<int> refreshes{0};
    std::atomic<bool> done{false};
    {
        hv::HVActivityMonitorEngine monitor([&] { refreshes += static_cast<int>(monitor.records().size() > 0); });
        std::vector<std::thread> posters;
        for (int t = 0; t < 4; ++t) {
            posters.emplace_back([t] {
                for (int i = 0; i < 400; ++i) {
                    if (i % 2) {
                        hv::HVActivityRecord::postFileDownloadAttempt("client" + std::to_string(t), "/Media/a.m4v");
                    } else {
                        hv::HVActivityRecord::postUserLoginAttempt("client" + std::to_string(t));
                    }
                }
            });
        }
        std::thread joiner([&] {
            for (auto& poster : posters) poster.join();
            done = true;
            loop->wake();
        });
        while (!done) {
            loop->drain();
            if (monitor.count() > 600) monitor.clearRecords();
        }
        joiner.join();
        loop->drain();
        if (monitor.count() > monitor.maxRecords() + 1) {
            std::fprintf(stderr, "activity_race: %zu records kept\n", monitor.count());
            return 1;
        }
    }
    loop->drain();
    hv::MainQueue::uninstall();
    std::printf("activity_race: ok\n");
    return 0;
}

// Drives the download client as the sync page does, for the benchmark script:
//   bench_client file URL DEST            one download to a file
//   bench_client queue LIST DESTDIR       every URL of LIST through one queue, one at a time
//   bench_client limit URL DEST BYTES     one download under a bandwidth limit
// Prints "seconds <s>", "peak_rss_kib <k>" and for limit "meter_average <bytes/s>"
// (the client's own average over its last five seconds).
#include "core/HVLog.h"
#include "core/RunLoop.h"
#include "net/client/HTTPRequest.h"
#include "net/client/HTTPRequestQueue.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

long peakRssKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

struct Counter : hv::HTTPRequestQueueDelegate {
    int failed = 0;
    bool done = false;
    void requestFailed(const hv::HTTPRequestPtr& r) override {
        ++failed;
        std::fprintf(stderr, "failed: %s %s\n", r->url().c_str(), r->error()->description.c_str());
    }
    void queueFinished(hv::HTTPRequestQueue&) override { done = true; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_client file URL DEST | queue LIST DESTDIR | limit URL DEST BYTES\n");
        return 2;
    }
    hv::setLogToStderr(false);
    auto loop = hv::RunLoop::installOnThisThread();
    const std::string mode = argv[1];
    const auto start = std::chrono::steady_clock::now();
    bool ok = false;
    if (mode == "file" || mode == "limit") {
        if (mode == "limit") hv::HTTPRequest::setMaxBandwidthPerSecond(std::stoull(argv[4]));
        auto request = hv::HTTPRequest::requestWithURL(argv[2]);
        request->setDownloadDestinationPath(argv[3]);
        request->startAsynchronous();
        loop->runUntil([&] { return request->isComplete(); }, std::chrono::hours(1));
        ok = request->isComplete() && !request->error() && request->responseStatusCode() == 200;
    } else if (mode == "queue") {
        Counter counter;
        auto queue = hv::HTTPRequestQueue::queue();
        queue->setDelegate(&counter);
        queue->setRequestDidFailSelector(&hv::HTTPRequestQueueDelegate::requestFailed);
        queue->setQueueDidFinishSelector(&hv::HTTPRequestQueueDelegate::queueFinished);
        queue->setMaxConcurrentOperationCount(1);
        queue->setShouldCancelAllRequestsOnFailure(false);
        std::ifstream list(argv[2]);
        std::string url;
        int n = 0;
        while (std::getline(list, url)) {
            auto request = hv::HTTPRequest::requestWithURL(url);
            request->setDownloadDestinationPath(std::string(argv[3]) + "/" + url.substr(url.rfind('/') + 1));
            queue->addOperation(request);
            ++n;
        }
        queue->go();
        loop->runUntil([&] { return counter.done; }, std::chrono::hours(1));
        ok = counter.done && counter.failed == 0 && n > 0;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("seconds %.3f\npeak_rss_kib %ld\n", seconds, peakRssKiB());
    if (mode == "limit") {
        std::printf("meter_average %llu\n",
                    static_cast<unsigned long long>(hv::HTTPRequest::averageBandwidthUsedPerSecond()));
    }
    hv::MainQueue::uninstall();
    return ok ? 0 : 1;
}

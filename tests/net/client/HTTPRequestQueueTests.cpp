// The request queue: suspended until go, the concurrency limit, cancelling,
// failures that cancel the rest, and progress with and without size requests.
#include "ClientTestSupport.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using namespace hv;
using hvtest::reply;
using hvtest::ScriptedReply;
using hvtest::ScriptedRequest;
using hvtest::ScriptedServer;

// Gives each test a fresh queue whose queue-level events go to the same recorder that requests can
// use as their delegate, so request and queue lines interleave in one list in the order they
// happened.
class HTTPRequestQueueTest : public hvtest::ClientTest {
protected:
    std::shared_ptr<HTTPRequestQueue> makeQueue() {
        auto queue = HTTPRequestQueue::queue();
        // Attached before any request is added, so every queue line from the first start to "queue
        // done" is recorded; tests that make a queue per pass clear the recorder themselves.
        events_.attach(*queue);
        return queue;
    }
    // False when runUntil gives up before "queue done" is seen, which is why callers wrap it in
    // ASSERT_TRUE.
    bool waitQueueDone() {
        return runUntil([&] { return events_.count("queue done") > 0; });
    }
    hvtest::EventRecorder events_;
};

// /f/N answers N thousand bytes.
ScriptedReply sizedFiles(const ScriptedRequest& r) {
    // The number starts at the fourth character: "/f/12" gives substr "12", so 12 and a body of
    // 12000 'a' bytes.
    const int n = std::stoi(r.target.substr(3));
    return reply(r, 200, std::string(static_cast<std::size_t>(n) * 1000, 'a'));
}

TEST_F(HTTPRequestQueueTest, RunsAfterGoAndReportsEveryEventInOrder) {
    ScriptedServer server(sizedFiles);
    auto queue = makeQueue();
    // A new queue starts suspended, allows four requests at once and cancels the rest when one
    // fails.
    EXPECT_TRUE(queue->isSuspended());
    EXPECT_EQ(queue->maxConcurrentOperationCount(), 4);
    EXPECT_TRUE(queue->shouldCancelAllRequestsOnFailure());
    // One at a time, so all of /f/1's lines come before any of /f/2's and the list below can be
    // exact.
    queue->setMaxConcurrentOperationCount(1);
    for (const char* path : {"/f/1", "/f/2"}) {
        auto request = HTTPRequest::requestWithURL(server.url(path));
        request->setDelegate(&events_);
        // path + 3 skips "/f/", so /f/2 is saved in a file named "2", which is read back at the
        // end.
        request->setDownloadDestinationPath(at(path + 3));
        queue->addOperation(request);
    }
    queue->addOperation(nullptr);  // refused, logged
    EXPECT_EQ(queue->requestsCount(), 2);
    // Runs the work already posted to the main loop; because the queue is suspended, the server
    // still has seen nothing.
    loop_->drain();
    EXPECT_TRUE(server.requests().empty()) << "nothing runs before go";
    queue->go();
    ASSERT_TRUE(waitQueueDone());
    // The request's own delegate hears start and finish before the queue does, and "queue done"
    // comes once, after the last request.
    EXPECT_EQ(events_.lines(), (std::vector<std::string>{"start /f/1", "queue start /f/1", "finish /f/1 200",
                                                         "queue finish /f/1 200", "start /f/2", "queue start /f/2",
                                                         "finish /f/2 200", "queue finish /f/2 200", "queue done"}));
    EXPECT_EQ(queue->requestsCount(), 0);
    EXPECT_EQ(hvtest::readFile(at("2")), std::string(2000, 'a'));
}

TEST_F(HTTPRequestQueueTest, CancellingAWaitingQueueFailsEachRequestOnce) {
    ScriptedServer server(sizedFiles);
    for (const bool accurate : {false, true}) {
        SCOPED_TRACE(accurate);
        events_.clear();
        auto queue = makeQueue();
        queue->setShowAccurateProgress(accurate);
        for (const char* path : {"/f/1", "/f/2", "/f/3"})
            queue->addOperation(HTTPRequest::requestWithURL(server.url(path)));
        // With accurate progress each request brings a size request of its own, so three requests
        // count as six operations.
        EXPECT_EQ(queue->operationCount(), accurate ? 6u : 3u);
        // Cancelled before go, so no request reaches the server, as the check after the loop
        // confirms.
        queue->cancelAllOperations();
        ASSERT_TRUE(waitQueueDone());
        loop_->drain();
        // Each request fails once with code 4, the size requests add no lines of their own, and
        // the queue still ends with "queue done".
        EXPECT_EQ(events_.lines(), (std::vector<std::string>{"queue fail /f/1 4", "queue fail /f/2 4",
                                                             "queue fail /f/3 4", "queue done"}));
        EXPECT_EQ(queue->requestsCount(), 0);
        EXPECT_EQ(queue->operationCount(), 0u);
        EXPECT_EQ(queue->totalBytesToDownload(), 0u);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HTTPRequestQueueTest, NeverRunsMoreThanTheLimitAtOnce) {
    std::mutex mutex;
    std::condition_variable changed;
    // inFlight counts handlers now inside the server and most is its peak; each handler takes a
    // ticket in arrival order and is held until released passes that ticket.
    int inFlight = 0, most = 0, released = 0, served = 0;
    ScriptedServer server([&](const ScriptedRequest& r) {
        std::unique_lock lock(mutex);
        most = std::max(most, ++inFlight);
        const int ticket = served++;
        changed.wait(lock, [&] { return ticket < released; });
        --inFlight;
        return reply(r, 200, "x");
    });
    auto queue = makeQueue();
    queue->setMaxConcurrentOperationCount(2);
    for (int i = 0; i < 6; ++i) queue->addOperation(HTTPRequest::requestWithURL(server.url("/r" + std::to_string(i))));
    queue->go();
    // At step s, min(2, 6 - s) requests must be held: two for steps 0 to 4 and one at step 5, when
    // only the last is left. Releasing one ticket lets one request finish, and the queue then
    // starts the next.
    for (int step = 0; step < 6; ++step) {
        ASSERT_TRUE(runUntil([&] {
            std::lock_guard lock(mutex);
            return inFlight == std::min(2, 6 - step);
        }));
        std::lock_guard lock(mutex);
        ++released;
        changed.notify_all();
    }
    ASSERT_TRUE(waitQueueDone());
    // The peak never went above the limit of two, and all six requests still finished.
    EXPECT_EQ(most, 2);
    EXPECT_EQ(events_.count("queue finish"), 6u);
}

TEST_F(HTTPRequestQueueTest, AFailureCancelsTheRestOnlyWhenAsked) {
    for (const bool cancelRest : {true, false}) {
        SCOPED_TRACE(cancelRest);
        events_.clear();
        // /bad drops every connection; the others wait for ever when they must
        // still be running at the failure, else answer.
        ScriptedServer server([&](const ScriptedRequest& r) {
            // /bad fails at once with a dropped connection; when the rest are to be cancelled, the
            // others are held so they are still running when /bad fails.
            if (r.target == "/bad") return ScriptedReply{"", ScriptedReply::After::Close};
            if (cancelRest) return ScriptedReply{"", ScriptedReply::After::Hold};
            return reply(r, 200, "fine");
        });
        auto queue = makeQueue();
        queue->setMaxConcurrentOperationCount(2);
        queue->setShouldCancelAllRequestsOnFailure(cancelRest);
        for (const char* path : {"/bad", "/ok1", "/ok2"})
            queue->addOperation(HTTPRequest::requestWithURL(server.url(path)));
        queue->go();
        ASSERT_TRUE(waitQueueDone());
        std::vector<std::string> ends;
        for (const auto& line : events_.lines()) {
            // rfind(prefix, 0) == 0 tests for a prefix: every line except the "queue start" lines
            // is kept.
            if (line.rfind("queue start", 0) != 0) ends.push_back(line);
        }
        // /bad's failure comes first and "queue done" comes last; only the two in between are
        // sorted.
        std::sort(ends.begin() + 1, ends.end() - 1);  // the two others may end in either order
        if (cancelRest) {
            // /bad fails with code 1 and the two held requests are cancelled with code 4.
            EXPECT_EQ(ends, (std::vector<std::string>{"queue fail /bad 1", "queue fail /ok1 4", "queue fail /ok2 4",
                                                      "queue done"}));
        } else {
            EXPECT_EQ(events_.count("queue fail /bad 1"), 1u);
            EXPECT_EQ(events_.count("queue finish /ok"), 2u);
            EXPECT_EQ(events_.lines().back(), "queue done");
        }
    }
}

TEST_F(HTTPRequestQueueTest, ProgressCountsBytesAfterSizeRequestsOrWholeRequests) {
    for (const bool accurate : {true, false}) {
        SCOPED_TRACE(accurate);
        events_.clear();
        ScriptedServer server(sizedFiles);
        hvtest::ProgressRecorder bar;
        auto queue = makeQueue();
        queue->setShowAccurateProgress(accurate);
        queue->setMaxConcurrentOperationCount(1);
        // Setting the delegate alone sets the maximum to 1 and shows 0.
        queue->setDownloadProgressDelegate(&bar);
        EXPECT_EQ(bar.max, 1.0);
        EXPECT_EQ(bar.values, std::vector<double>{0.0});
        for (int n = 1; n <= 10; ++n) {
            auto request = HTTPRequest::requestWithURL(server.url("/f/" + std::to_string(n)));
            request->setDownloadDestinationPath(at("f" + std::to_string(n)));
            queue->addOperation(request);
        }
        EXPECT_EQ(queue->operationCount(), accurate ? 20u : 10u);
        queue->go();
        ASSERT_TRUE(waitQueueDone());
        loop_->drain();

        const auto seen = server.requests();
        ASSERT_EQ(seen.size(), accurate ? 20u : 10u);
        std::vector<std::string> methods;
        for (const auto& r : seen) methods.push_back(r.method);
        std::vector<std::string> expected;
        if (accurate) expected.assign(10, "HEAD");
        expected.insert(expected.end(), 10, "GET");
        // All ten HEAD size requests reach the server before the first GET.
        EXPECT_EQ(methods, expected) << "size requests run first";
        EXPECT_EQ(events_.count("queue start"), 10u) << "size requests send no events";
        EXPECT_EQ(events_.count("queue finish"), 10u);
        // With size requests the totals are in bytes: 1000 + 2000 + ... + 10000 = 55000. Without
        // them each request counts as one unit, so ten.
        EXPECT_EQ(queue->totalBytesToDownload(), accurate ? 55000u : 10u);
        EXPECT_EQ(queue->bytesDownloadedSoFar(), accurate ? 55000u : 10u);
        ASSERT_FALSE(bar.values.empty());
        EXPECT_DOUBLE_EQ(bar.values.back(), 1.0);
        if (!accurate) {
            // Steps of one request in ten.
            std::vector<double> steps;
            // Eleven values, 0, 0.1, ..., 1.0: the zero shown when the delegate was set, then one
            // step for each finished request.
            for (int i = 0; i <= 10; ++i) steps.push_back(i / 10.0);
            ASSERT_EQ(bar.values.size(), steps.size());
            for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_DOUBLE_EQ(bar.values[i], steps[i]);
        }
    }
}

}  // namespace

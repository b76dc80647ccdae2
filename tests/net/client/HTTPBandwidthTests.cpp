// The process-wide bandwidth limit on the manual clock: transfers pause when a
// second's allowance is spent, so the average over the whole download stays at
// the limit, for one request or several sharing it.
#include "ClientTestSupport.h"

#include "net/client/HTTPBandwidthMeter.h"

#include <gtest/gtest.h>

namespace {

using namespace hv;
using namespace std::chrono_literals;
using hvtest::reply;
using hvtest::ScriptedRequest;
using hvtest::ScriptedServer;

class HTTPBandwidthTest : public hvtest::ClientTest {};

TEST_F(HTTPBandwidthTest, AverageStaysAtTheLimit) {
    constexpr std::uint64_t kLimit = 16384;
    constexpr std::size_t kTotal = 512 << 10;
    const std::string body = hvtest::bodyBytes(kTotal);
    ScriptedServer server([&](const ScriptedRequest& r) {
        const std::size_t parts = std::stoul(r.target.substr(1));
        return reply(r, 200, body.substr(0, kTotal / parts));
    });
    for (const std::size_t parts : {1u, 2u}) {
        SCOPED_TRACE(parts);
        HTTPBandwidthMeter::shared().reset();
        HTTPRequest::setMaxBandwidthPerSecond(kLimit);
        std::vector<HTTPRequestPtr> requests;
        for (std::size_t i = 0; i < parts; ++i) {
            auto request = HTTPRequest::requestWithURL(server.url("/" + std::to_string(parts)));
            request->setDownloadDestinationPath(at("part" + std::to_string(i)));
            requests.push_back(request);
        }
        const auto allDone = [&] {
            return std::all_of(requests.begin(), requests.end(), [](const auto& r) { return r->isComplete(); });
        };
        const auto start = clock().now();
        for (const auto& r : requests) r->startAsynchronous();
        // Time moves only while the transfers are paused by the limit.
        while (!allDone()) {
            ASSERT_TRUE(runUntil([&] { return allDone() || HTTPBandwidthMeter::shared().isThrottled(clock().now()); }));
            advance(50ms);
        }
        const double seconds = std::chrono::duration<double>(clock().now() - start).count();
        const double rate = static_cast<double>(kTotal) / seconds;
        EXPECT_NEAR(rate, static_cast<double>(kLimit), kLimit * 0.1) << seconds << " s";
        EXPECT_NEAR(static_cast<double>(HTTPRequest::averageBandwidthUsedPerSecond()), static_cast<double>(kLimit),
                    kLimit * 0.15);
        for (std::size_t i = 0; i < parts; ++i) {
            EXPECT_FALSE(requests[i]->error());
            EXPECT_EQ(hvtest::readFile(at("part" + std::to_string(i))), body.substr(0, kTotal / parts));
        }
    }
    // Without a limit nothing pauses.
    HTTPRequest::setMaxBandwidthPerSecond(0);
    auto request = HTTPRequest::requestWithURL(server.url("/1"));
    request->startAsynchronous();
    ASSERT_TRUE(runUntil([&] { return request->isComplete(); }));
    EXPECT_EQ(request->responseData().size(), kTotal);

    // Switched on right after that fast transfer (the same second), the limit holds
    // the next one to its rate from then on: no pause to pay for what came before.
    HTTPRequest::setMaxBandwidthPerSecond(kLimit);
    EXPECT_FALSE(HTTPBandwidthMeter::shared().isThrottled(clock().now()));
    HTTPBandwidthMeter::shared().addBytes(kLimit / 2, clock().now());
    EXPECT_FALSE(HTTPBandwidthMeter::shared().isThrottled(clock().now()))
        << "half a second's allowance, after " << kTotal << " bytes unlimited";
    EXPECT_GT(HTTPBandwidthMeter::shared().readSizeUnderLimit(65536, clock().now()), 1u);
    HTTPBandwidthMeter::shared().addBytes(kLimit, clock().now());
    EXPECT_TRUE(HTTPBandwidthMeter::shared().isThrottled(clock().now())) << "over it, it pauses";
    HTTPRequest::setMaxBandwidthPerSecond(0);
}

}  // namespace

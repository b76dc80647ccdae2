// Announcing, browsing and resolving where no avahi-daemon can be reached (the
// system bus points nowhere): each says so on the main queue, nothing blocks,
// and nothing arrives after a stop. Against real daemons in private network
// namespaces: tests/dnssd/test_dnssd.sh.
#include "TestSupport.h"
#include "core/RunLoop.h"
#include "net/dnssd/DNSSDBrowser.h"
#include "net/dnssd/DNSSDConstants.h"
#include "net/dnssd/DNSSDResolver.h"
#include "net/dnssd/HVBonjourManager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Points the system bus at a socket path inside a fresh temporary folder where nothing listens,
// and installs a run loop on this thread that the tests drive with runUntil and drain.
class NoDaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied now because a later setenv may invalidate the pointer getenv
        // returned.
        const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        // Kept apart from the value so TearDown can tell "was unset" from "was set to empty" and
        // restore the right one.
        hadBus_ = old != nullptr;
        if (old) oldBus_ = old;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_ / "no-bus").c_str(), 1);
        loop_ = hv::RunLoop::installOnThisThread();
    }
    void TearDown() override {
        // The main queue goes first, while the environment still points at the empty bus.
        hv::MainQueue::uninstall();
        if (hadBus_) {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", oldBus_.c_str(), 1);
        } else {
            unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }
    }

    hvtest::TempDir dir_;
    std::shared_ptr<hv::RunLoop> loop_;
    bool hadBus_ = false;
    std::string oldBus_;
};

// Stores each publish outcome so a test can check both what arrived and when.
struct RecordingListener : hv::HVBonjourManagerListener {
    std::vector<std::string> published;
    std::vector<hv::HVError> failures;
    void bonjourManagerDidPublish(const std::string& name) override { published.push_back(name); }
    void bonjourManagerDidNotPublish(const hv::HVError& error) override { failures.push_back(error); }
};

// rfind with position 0 only matches at the start, so this keeps the lines that begin with the
// prefix, in log order.
std::vector<std::string> linesStartingWith(const hvtest::LogCapture& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

TEST_F(NoDaemonTest, AnnouncementFailsThroughTheListenerWithItsLogLines) {
    hvtest::LogCapture log;
    hv::HVBonjourManager manager(4711, "Halvena Test");
    RecordingListener listener;
    manager.setListener(&listener);
    manager.start();
    // start must not call the listener itself; the failure appears only once the loop runs.
    EXPECT_TRUE(listener.failures.empty()) << "reported inside start, not on the main queue";
    ASSERT_TRUE(loop_->runUntil([&] { return !listener.failures.empty(); }));
    const hv::HVError error = listener.failures.front();
    EXPECT_EQ(error.domain, hv::kDNSSDErrorDomain);
    EXPECT_NE(error.code, 0);
    EXPECT_FALSE(error.description.empty());
    EXPECT_FALSE(manager.published());
    EXPECT_EQ(manager.publishedName(), "");
    EXPECT_TRUE(listener.published.empty());
    manager.stop();

    // The exact lines, in order; the failure line embeds the code and description the listener
    // saw, and the doubled braces are literal braces in fmt.
    const std::vector<std::string> expected = {
        "HVBonjourManager: start:",
        "HVBonjourManager: start: netService: <service _halvena._tcp.local. port 4711>, netService.name: Halvena Test",
        fmt::format("HVBonjourManager: netServiceDidNotPublish: Error: {{domain = DNSSDErrorDomain; code = {}; "
                    "description = \"{}\";}}",
                    error.code, error.description),
        "HVBonjourManager: stop:",
    };
    EXPECT_EQ(linesStartingWith(log, "HVBonjourManager:"), expected);
}

// Every object is stopped or destroyed before the loop runs, so a callback already queued would
// reach a handler after its owner is gone.
TEST_F(NoDaemonTest, NothingArrivesAfterStopOrDestruction) {
    RecordingListener listener;
    hv::HVBonjourManager stopped;
    stopped.setListener(&listener);
    stopped.start();
    stopped.stop();
    {
        hv::HVBonjourManager destroyed;
        destroyed.setListener(&listener);
        destroyed.start();
    }
    bool browsed = false, resolved = false;
    {
        hv::DNSSDBrowser browser;
        browser.setHandlers({[&](const hv::DNSSDService&) { browsed = true; },
                             [&](const hv::DNSSDService&) { browsed = true; }, [&] { browsed = true; }});
        browser.browse(hv::kBonjourServiceType, hv::kBonjourDomain);
        hv::DNSSDResolver resolver;
        resolver.resolve(
            hv::DNSSDService{"Nobody", hv::kBonjourServiceType, hv::kBonjourDomain}, std::chrono::seconds(5),
            [&](const hv::DNSSDResolvedService&) { resolved = true; }, [&](const hv::HVError&) { resolved = true; });
        resolver.stop();
    }
    // Runs everything queued, so any late callback would have set a flag or filled a list by now.
    loop_->drain();
    EXPECT_TRUE(listener.failures.empty());
    EXPECT_TRUE(listener.published.empty());
    EXPECT_FALSE(browsed);
    EXPECT_FALSE(resolved);
}

// With no daemon, the browser still calls its third handler, the one that signals no more results
// for now, and finds no service.
TEST_F(NoDaemonTest, BrowsingFindsNothingAndSaysNoMoreAreComing) {
    hv::DNSSDBrowser browser;
    int found = 0, allForNow = 0;
    browser.setHandlers(
        {[&](const hv::DNSSDService&) { ++found; }, [&](const hv::DNSSDService&) { ++found; }, [&] { ++allForNow; }});
    browser.browse(hv::kBonjourServiceType, hv::kBonjourDomain);
    ASSERT_TRUE(loop_->runUntil([&] { return allForNow > 0; }));
    EXPECT_EQ(found, 0);
}

TEST_F(NoDaemonTest, ResolvingFailsAtOnce) {
    hv::DNSSDResolver resolver;
    std::optional<hv::HVError> failure;
    bool resolved = false;
    // A long limit: the failure must not wait for it.
    resolver.resolve(
        hv::DNSSDService{"Somebody", hv::kBonjourServiceType, hv::kBonjourDomain}, std::chrono::hours(1),
        [&](const hv::DNSSDResolvedService&) { resolved = true; }, [&](const hv::HVError& e) { failure = e; });
    // Either outcome ends the wait; only failure passes, and it must come long before the one-hour
    // limit.
    ASSERT_TRUE(loop_->runUntil([&] { return failure.has_value() || resolved; }));
    EXPECT_FALSE(resolved);
    EXPECT_EQ(failure->domain, hv::kDNSSDErrorDomain);
}

TEST(DNSSDResolvedServiceTest, PicksTheIPv4AddressWhereThereIsOne) {
    using Family = hv::DNSSDAddress::Family;
    const hv::DNSSDAddress v4a{Family::IPv4, "169.254.77.1", 2};
    const hv::DNSSDAddress v4b{Family::IPv4, "10.0.0.7", 3};
    const hv::DNSSDAddress v6{Family::IPv6, "fe80::1", 2};
    const struct {
        std::vector<hv::DNSSDAddress> addresses;
        std::optional<std::string> expected;
    } cases[] = {
        {{}, std::nullopt},           {{v6}, std::nullopt},        {{v6, v4a}, "169.254.77.1"},
        {{v4b, v6, v4a}, "10.0.0.7"}, {{v6, v6, v4b}, "10.0.0.7"},
    };
    for (const auto& c : cases) {
        hv::DNSSDResolvedService service;
        service.addresses = c.addresses;
        // The address count is printed to tell the rows apart in a failure.
        EXPECT_EQ(service.ipv4Address(), c.expected) << c.addresses.size();
    }
}

}  // namespace

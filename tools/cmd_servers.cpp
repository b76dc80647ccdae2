// halvena-tool servers: the sharing servers announced on the local network, one
// per line: name, host, port and address (IPv4 where the server has one),
// separated by tabs.
#include "ToolCommands.h"
#include "core/HVText.h"
#include "core/MainQueue.h"
#include "core/RunLoop.h"
#include "net/dnssd/DNSSDBrowser.h"
#include "net/dnssd/DNSSDConstants.h"
#include "net/dnssd/DNSSDResolver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

namespace hvtool {

namespace {
// How long the network is browsed when --timeout is not given.
constexpr double kDefaultBrowseSeconds = 3.0;
// Each resolution's own limit. Once browsing ends, the loop waits at most twice this for
// resolutions to answer.
constexpr auto kResolveTimeLimit = std::chrono::seconds(5);

int usage() {
    std::fprintf(stderr, "usage: halvena-tool servers [--timeout SECONDS]\n");
    return 2;
}

// One per announced name. resolver must stay alive while it resolves. answered is set by either
// callback, so the second wait can end. found is filled only when the resolution succeeded.
struct Server {
    std::unique_ptr<hv::DNSSDResolver> resolver;
    bool answered = false;
    std::optional<hv::DNSSDResolvedService> found;
};
}  // namespace

int runServers(const Args& args) {
    double browseSeconds = kDefaultBrowseSeconds;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--timeout" && i + 1 < args.size()) {
            char* end = nullptr;
            browseSeconds = std::strtod(args[++i].c_str(), &end);
            // The !(x >= 0) test refuses negative values and NaN, and *end refuses trailing text
            // such as "3s". The limit is one hour.
            if (*end || !(browseSeconds >= 0) || browseSeconds > 3600) return usage();
        } else {
            return usage();
        }
    }

    // Our own loop, run here: the browser and the resolvers report on the main queue.
    auto loop = hv::RunLoop::installOnThisThread();
    std::map<std::string, Server> servers;
    hv::DNSSDBrowser browser;
    hv::DNSSDBrowser::Handlers handlers;
    handlers.found = [&](const hv::DNSSDService& service) {
        // A name announced again replaces its entry. That drops the earlier resolver and starts a
        // new resolution.
        Server& server = servers[service.name];
        server = Server{};
        server.resolver = std::make_unique<hv::DNSSDResolver>();
        server.resolver->resolve(
            service, kResolveTimeLimit,
            [&server](const hv::DNSSDResolvedService& resolved) {
                server.found = resolved;
                server.answered = true;
            },
            [&server, name = service.name](const hv::HVError& error) {
                std::fprintf(stderr, "halvena-tool: cannot resolve \"%s\": %s\n", hv::HVText::escaped(name).c_str(),
                             hv::HVText::escaped(error.description).c_str());
                server.answered = true;
            });
    };
    // A server that withdraws its announcement is dropped, together with any resolution still
    // under way.
    handlers.removed = [&](const hv::DNSSDService& service) { servers.erase(service.name); };
    browser.setHandlers(handlers);
    browser.browse(hv::kBonjourServiceType, hv::kBonjourDomain);

    bool browsing = true;
    hv::MainQueue::addTimer(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(browseSeconds)), false,
        [&] { browsing = false; });
    // Ends when the browse timer fires. The two hours only bound the wait.
    loop->runUntil([&] { return !browsing; }, std::chrono::hours(2));
    browser.stop();
    // Resolutions still under way have their own time limit.
    loop->runUntil(
        [&] { return std::all_of(servers.begin(), servers.end(), [](const auto& s) { return s.second.answered; }); },
        kResolveTimeLimit * 2);

    // std::map keeps names sorted, so servers print in name order.
    for (const auto& [name, server] : servers) {
        // Servers whose resolution failed or never answered are left out.
        if (!server.found) continue;
        const auto& resolved = *server.found;
        // An IPv4 address is preferred, then the first address of any kind, and empty text when
        // the server has none.
        const std::string address =
            resolved.ipv4Address().value_or(resolved.addresses.empty() ? "" : resolved.addresses.front().text);
        std::printf("%s\t%s\t%u\t%s\n", hv::HVText::escaped(name).c_str(),
                    hv::HVText::escaped(resolved.hostName).c_str(), resolved.port,
                    hv::HVText::escaped(address).c_str());
    }
    // The message appears only when nothing was browsed. Servers that were all left out print
    // nothing, with no message. The exit code is 0 either way.
    if (servers.empty()) std::fprintf(stderr, "halvena-tool: no sharing servers found\n");
    return 0;
}

}  // namespace hvtool

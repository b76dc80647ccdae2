// halvena-tool serve: the sharing server without the desktop, over the data root
// (or another folder), with the same request handling and accounts, until
// interrupted, announced on the local network unless told not to.
#include "DNSSDConstants.h"
#include "HTTPServer.h"
#include "HVActivityRecord.h"
#include "HVAppSettings.h"
#include "HVBonjourManager.h"
#include "HVConstants.h"
#include "HVCustomHTTPConnection.h"
#include "HVLog.h"
#include "HVUserCenter.h"
#include "NotificationCenter.h"
#include "RunLoop.h"
#include "ToolCommands.h"
#include "UserDefaults.h"

#include <pthread.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace hvtool {

namespace {
int usage() {
    std::fprintf(stderr, "usage: halvena-tool serve [--port N] [--root DIR] [--no-announce]\n");
    return 2;
}

// Tells the user whether the server can be found on the network.
class AnnouncementReport : public hv::HVBonjourManagerListener {
public:
    void bonjourManagerDidPublish(const std::string& publishedName) override {
        std::printf("announced as \"%s\"\n", publishedName.c_str());
        std::fflush(stdout);
    }
    void bonjourManagerDidNotPublish(const hv::HVError& error) override {
        std::fprintf(stderr, "halvena-tool: not announced on the network: %s\n", error.description.c_str());
    }
};

// The setting, within sense; anything else gives the server's own default.
std::size_t maxSharingConnections() {
    const std::int64_t value = hv::UserDefaults::standard().integerForKey(hv::kMaxSharingConnectionsKey);
    if (value < 1 || value > 1000000) return hv::HTTPServer::kDefaultMaxConnections;
    return static_cast<std::size_t>(value);
}
}  // namespace

int runServe(const Args& args) {
    long port = hv::kSharingPort;
    std::string root = hv::HVAppSettings::rootDirectory();
    bool announce = true;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--port" && i + 1 < args.size()) {
            char* end = nullptr;
            port = std::strtol(args[++i].c_str(), &end, 10);
            if (*end || port < 0 || port > 65535) return usage();
        } else if (args[i] == "--root" && i + 1 < args.size()) {
            root = hv::HVAppSettings::expandTilde(args[++i]);
        } else if (args[i] == "--no-announce") {
            announce = false;
        } else {
            return usage();
        }
    }
    // The server's threads inherit this mask, so the signals reach sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    hv::HVUserCenter::sharedCenter();
    const auto logRecord = [](const hv::Notification& note) {
        if (const auto* record = std::any_cast<hv::Plist>(&note.object)) {
            hv::HVLog("serve: {}: {}", record->get(hv::HVActivityRecord::kWhoKey)->stringValue(),
                      record->get(hv::HVActivityRecord::kWhatKey)->stringValue());
        }
    };
    // Every request is logged by the connection itself; failed logins are worth a line of their own.
    hv::ScopedObserver logins(hv::kUserLoginAttemptNotification, logRecord);

    hv::HTTPServer server;
    server.setConnectionClass<hv::HVCustomHTTPConnection>();
    server.setMaxConnections(maxSharingConnections());
    server.setPort(static_cast<std::uint16_t>(port));
    server.setDocumentRoot(root);
    hv::HVError error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "halvena-tool: cannot serve on port %ld: %s\n", port, error.description.c_str());
        return 1;
    }
    std::printf("serving %s on port %u\n", root.c_str(), server.listeningPort());
    std::fflush(stdout);

    // The announcement reports on the main queue, so this thread runs it until a signal comes.
    auto loop = hv::RunLoop::installOnThisThread();
    hv::HVBonjourManager announcer(server.listeningPort());
    AnnouncementReport report;
    announcer.setListener(&report);
    if (announce) announcer.start();
    int signal = 0;
    std::thread signalWaiter([&] {
        sigwait(&stopSignals, &signal);
        loop->stop();
    });
    loop->run();
    signalWaiter.join();
    hv::HVLog("serve: stopping on signal {}", signal);
    if (announce) announcer.stop();
    server.stop();
    return 0;
}

}  // namespace hvtool

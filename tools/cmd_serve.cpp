// halvena-tool serve: the sharing service without the desktop: the data root (or
// another folder) served with the same request handling and accounts, the sharing
// index kept beside the packages, announced on the local network unless told not
// to, and its activity logged, until interrupted. It says where a browser finds
// the library's pages.
#include "ToolCommands.h"
#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/HVLog.h"
#include "core/HVText.h"
#include "core/LogBuffer.h"
#include "core/NotificationCenter.h"
#include "core/RunLoop.h"
#include "net/server/HVActivityRecord.h"
#include "net/server/HVUserCenter.h"
#include "net/server/HVWebLibrary.h"
#include "sharing/HVSharingEngine.h"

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

// What the desktop shows on its page, the tool reports in its log; whether it can
// be found on the network it tells the user.
class ServeListener : public hv::HVSharingListener {
public:
    const hv::HVSharingEngine* engine = nullptr;
    void sharingStatusChanged(const std::string& text, const std::string&) override { hv::HVLog("serve: {}", text); }
    void startOrStopTitleChanged(const std::string&) override {}
    void sharingIndicatorChanged(const std::string&, const std::string&) override {}
    void sharingListChanged() override {}
    void announcementChanged(const std::string& text, bool failed) override {
        const std::string prefix = hv::HVSharingEngine::kNotAnnouncedPrefix;
        if (failed) {
            const std::string reason = text.starts_with(prefix) ? text.substr(prefix.size()) : text;
            std::fprintf(stderr, "halvena-tool: not announced on the network: %s\n",
                         hv::HVText::escaped(reason).c_str());
        } else if (engine && !engine->publishedName().empty()) {
            std::printf("announced as \"%s\"\n", hv::HVText::escaped(engine->publishedName()).c_str());
            std::fflush(stdout);
        }
    }
    void selfTestChanged(const std::string&, const std::string&) override {}
};
}  // namespace

int runServe(const Args& args) {
    long port = hv::HVSharingEngine::kSharingPort;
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
        const auto* record = std::any_cast<hv::Plist>(&note.object);
        if (!record) return;
        // One for every download: the texts are quoted where they are, not copied.
        const auto text = [record](const char* key) {
            const hv::Plist* value = record->get(key);
            const std::string* string = value ? value->stringPtr() : nullptr;
            return string ? std::string_view(*string) : std::string_view();
        };
        hv::logJoined({"serve: ", text(hv::HVActivityRecord::kWhoKey), ": ", text(hv::HVActivityRecord::kWhatKey)});
    };
    std::vector<hv::ScopedObserver> activity;
    for (const char* name :
         {hv::kSharingNotification, hv::kUserLoginAttemptNotification, hv::kFileDownloadAttemptNotification}) {
        activity.emplace_back(name, logRecord);
    }

    // The announcement reports on the main queue, so this thread runs it until a signal comes.
    auto loop = hv::RunLoop::installOnThisThread();
    ServeListener listener;
    hv::HVSharingEngine::Options options;
    options.port = static_cast<std::uint16_t>(port);
    options.documentRoot = root;
    options.announce = announce;
    options.selfTest = false;
    int status = 0;
    {
        hv::HVSharingEngine engine(&listener, options);
        listener.engine = &engine;
        engine.loadSharingIndex();
        if (!engine.startSharing()) {
            std::fprintf(stderr, "halvena-tool: cannot serve on port %ld: %s\n", port,
                         hv::HVText::escaped(engine.statusText()).c_str());
            status = 1;
        } else {
            std::printf("serving %s on port %u\n", hv::HVText::escaped(root).c_str(), engine.listeningPort());
            std::printf("Open %s in a browser\n", hv::HVWebLibrary::browserAddress(engine.listeningPort()).c_str());
            std::fflush(stdout);
            int signal = 0;
            std::thread signalWaiter([&] {
                sigwait(&stopSignals, &signal);
                loop->stop();
            });
            loop->run();
            signalWaiter.join();
            hv::HVLog("serve: stopping on signal {}", signal);
            engine.stopSharing();
        }
    }
    loop->drain();
    hv::MainQueue::uninstall();
    return status;
}

}  // namespace hvtool

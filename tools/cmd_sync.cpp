// halvena-tool sync: the update-from-network page without its window. Fetches a
// package from a sharing server (given by URL, or by the name it is announced
// under nearby), then every file it lists that is missing or has another size
// here, verifies each, and registers a received database as the application does.
#include "ToolCommands.h"
#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/NotificationCenter.h"
#include "core/RunLoop.h"
#include "database/HViOSDatabaseGeneratorUtil.h"
#include "net/dnssd/DNSSDBrowser.h"
#include "net/dnssd/DNSSDConstants.h"
#include "net/dnssd/DNSSDResolver.h"
#include "sync/HVNetworkSyncEngine.h"

#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

namespace hvtool {
namespace {

// Set by the SIGINT handler and polled by the watch timer in runSync, since the handler itself may
// only set a flag.
std::atomic<bool> gInterrupted{false};
void onInterrupt(int) { gInterrupted = true; }

// Browse time used when --timeout is not given.
constexpr double kDefaultBrowseSeconds = 3.0;
// Limit given to the resolver for one server.
constexpr auto kResolveTimeLimit = std::chrono::seconds(5);

int usage() {
    std::fprintf(stderr, "usage: halvena-tool sync URL|NAME PACKAGE [--user ID] [--timeout SECONDS] [--verify]\n");
    return 2;
}

bool sameServiceName(const std::string& a, const std::string& b) {
    // The four-iterator std::equal returns false when the lengths differ, so "Den" and "den" match
    // but "Den" and "Dens" do not.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// The server announced nearby under that name (names compare without regard to
// case, as DNS-SD does), browsed for at most browseSeconds and resolved within its
// own limit, as a server entry; nullopt after saying why on standard error.
std::optional<hv::Plist> serverNamed(const std::string& name, double browseSeconds, hv::RunLoop& loop) {
    // Only the first matching service is kept, and later announcements are ignored.
    std::optional<hv::DNSSDService> found;
    hv::DNSSDBrowser browser;
    hv::DNSSDBrowser::Handlers handlers;
    handlers.found = [&](const hv::DNSSDService& service) {
        if (!found && sameServiceName(service.name, name)) found = service;
    };
    browser.setHandlers(handlers);
    browser.browse(hv::kBonjourServiceType, hv::kBonjourDomain);
    bool browsing = true;
    // The timer is cancelled below because its callback captures the local browsing flag by
    // reference.
    const hv::TimerId limit = hv::MainQueue::addTimer(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(browseSeconds)), false,
        [&] { browsing = false; });
    // Stops at the first match or when the browse time runs out, whichever comes first.
    loop.runUntil([&] { return found || !browsing; }, std::chrono::hours(2));
    hv::MainQueue::cancelTimer(limit);
    browser.stop();
    if (!found) {
        std::fprintf(stderr, "halvena-tool sync: no server named \"%s\" found on the network\n",
                     printable(name).c_str());
        return std::nullopt;
    }

    std::optional<hv::DNSSDResolvedService> resolved;
    std::optional<hv::HVError> failure;
    hv::DNSSDResolver resolver;
    resolver.resolve(
        *found, kResolveTimeLimit, [&](const hv::DNSSDResolvedService& service) { resolved = service; },
        [&](const hv::HVError& error) { failure = error; });
    // The resolver keeps its own limit; this only bounds a resolver that never answers.
    loop.runUntil([&] { return resolved || failure; }, kResolveTimeLimit * 4);
    resolver.stop();
    // A resolution that gives no usable address counts as a failure, like one that reports an
    // error.
    const std::string address = resolved ? hv::HVNetworkSyncEngine::addressText(*resolved) : std::string();
    if (address.empty()) {
        std::fprintf(stderr, "halvena-tool sync: cannot resolve \"%s\": %s\n", printable(found->name).c_str(),
                     failure ? failure->description.c_str() : "no address");
        return std::nullopt;
    }
    const std::string port = std::to_string(resolved->port);
    std::printf("server \"%s\" at http://%s:%s\n", printable(found->name).c_str(), address.c_str(), port.c_str());
    std::fflush(stdout);
    return hv::Plist::dict({{hv::HVNetworkSyncEngine::kServerNameKey, found->name},
                            {hv::HVNetworkSyncEngine::kServerURLKey, "http://" + address},
                            {hv::HVNetworkSyncEngine::kServerPortKey, port}});
}

// "http://host[:port][/]" as a server entry; the port is 80 when none is given.
std::optional<hv::Plist> serverForURL(const std::string& url) {
    const std::string scheme = "http://";
    if (url.rfind(scheme, 0) != 0) return std::nullopt;
    std::string rest = url.substr(scheme.size());
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.empty() || rest.find('/') != std::string::npos) return std::nullopt;
    std::string host = rest;
    std::string port = "80";
    const auto bracket = rest.rfind(']');
    const auto colon = rest.rfind(':');
    // A colon counts as a port separator only after the last ']', so colons inside a bracketed
    // IPv6 address are left alone.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
        // The length test keeps std::stol away from overflow. Only 0 to 65535 is accepted.
        if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
            std::stol(port) > 65535) {
            return std::nullopt;
        }
    }
    if (host.empty()) return std::nullopt;
    return hv::Plist::dict({{hv::HVNetworkSyncEngine::kServerNameKey, host},
                            {hv::HVNetworkSyncEngine::kServerURLKey, scheme + host},
                            {hv::HVNetworkSyncEngine::kServerPortKey, port}});
}

// From the terminal without echo; from standard input when that is not a terminal.
std::optional<std::string> readPassword(const std::string& user) {
    // Returns nullopt when input ends before a line is read. An empty line is returned as an empty
    // password.
    std::string password;
    if (::isatty(STDIN_FILENO)) {
        std::fprintf(stderr, "Password for %s: ", user.c_str());
        termios saved{};
        ::tcgetattr(STDIN_FILENO, &saved);
        termios quiet = saved;
        // Echo is off only while the line is read; the saved settings come back whether the read
        // succeeded or not.
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
        const bool ok = static_cast<bool>(std::getline(std::cin, password));
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::fprintf(stderr, "\n");
        if (!ok) return std::nullopt;
    } else if (!std::getline(std::cin, password)) {
        return std::nullopt;
    }
    // Strips the carriage return of a CRLF line end.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

// Drives the engine through the steps of the update page. When the index is read, a package is
// chosen. When its file list is built, downloads start. When they finish, the run ends. done_
// fixes the outcome at the first end, and later callbacks do nothing. exitCode_ stays 1 unless
// downloadsFinished finds no failures.
class SyncRun : public hv::HVNetworkSyncListener {
public:
    // engine_ is declared after loop_ and the other fields, so they are initialised before the
    // engine that receives *this as its listener.
    SyncRun(std::string package, std::optional<std::string> user, hv::RunLoop& loop)
        : package_(std::move(package)), user_(std::move(user)), loop_(loop), engine_(*this) {}

    hv::HVNetworkSyncEngine& engine() { return engine_; }
    int exitCode() const { return exitCode_; }

    void downloadStatusChanged(const std::string& text) override {
        // Empty texts and texts equal to the last one are not printed again.
        if (text.empty() || text == lastStatus_) return;
        lastStatus_ = text;
        std::printf("%s\n", printable(text).c_str());
        std::fflush(stdout);
    }
    void indexEnded() override {
        if (done_) return;
        // A non-empty engine status after the index has been read ends the run with that status.
        if (!engine_.status().empty()) return end(engine_.status());
        const auto& menu = engine_.packageMenu();
        // kSelectOne is the menu's placeholder, not a package, so asking for it fails like a name
        // the server does not share.
        if (package_ == hv::HVNetworkSyncEngine::kSelectOne ||
            std::find(menu.begin(), menu.end(), package_) == menu.end()) {
            return end("The server shares no package \"" + package_ + "\"");
        }
        // A single entry has started by itself; otherwise choose as the menu would.
        if (engine_.indexEntryCount() != 1) {
            engine_.selectPackage(package_);
            engine_.syncPackagePopUpButtonAction();
        }
    }
    void packageFailed() override {
        // Reports the package problem, or the download status when there is no problem text.
        if (!done_) end(engine_.packageProblem().empty() ? engine_.downloadStatus() : engine_.packageProblem());
    }
    void fileListBuilt() override {
        // A single package on the server starts by itself, also when we asked for another.
        if (done_) return;
        for (const auto& row : engine_.listOfFilesToDownload()) {
            // Each refused row is listed with its reason, and so is each row that has a state
            // text.
            if (engine_.isRefused(*row)) std::printf("refused: %s\n", printable(row->failMessage()).c_str());
            if (const auto state = engine_.rowStateText(*row); !state.empty())
                std::printf("%s: %s\n", printable(row->title()).c_str(), state.c_str());
        }
        started_ = true;
        const auto& rows = engine_.listOfFilesToDownload();
        // All rows refused includes an empty list, since all_of is true for it. The package file
        // is then moved into place, and the run finishes with 0 received.
        if (std::all_of(rows.begin(), rows.end(), [&](const auto& row) { return engine_.isRefused(*row); })) {
            // Nothing to fetch: the package is installed all the same, as a Start would.
            if (!engine_.moveTempPackageFileIntoPlace()) return end(engine_.packageProblem());
            return downloadsFinished();
        }
        engine_.startOrStop();
    }
    void credentialsNeeded() override {
        // Once the run has ended, further requests for credentials are cancelled.
        if (done_) return engine_.cancelAuthentication();
        ++questions_;
        // The password is asked only at the first request. A second request means the server
        // refused it. Without --user, the first request already fails the run.
        if (user_ && questions_ == 1) {
            if (const auto password = readPassword(*user_)) return engine_.connect(*user_, *password);
        }
        std::fprintf(stderr, "halvena-tool sync: %s\n",
                     questions_ == 1 ? "the server asks for a user name and password (--user ID)"
                                     : "the server refused the user name and password");
        // Remembered so that the exit code is 1 even if downloads finish afterwards.
        refusedCredentials_ = true;
        engine_.cancelAuthentication();
    }
    void downloadsFinished() override {
        // Ignored until fileListBuilt has set started_, and again after the run has ended.
        if (!started_ || done_) return;
        done_ = true;
        int failed = 0;
        for (const auto& row : engine_.listOfFilesToDownload()) {
            // A row counts as failed when it has a fail message or an error.
            if (row->failMessage().empty() && !row->error()) continue;
            ++failed;
            std::printf("failed: %s\n", printable(row->title()).c_str());
            if (const auto state = engine_.rowStateText(*row); !state.empty()) std::printf("  %s\n", state.c_str());
            std::printf("  %s\n", printable(row->failMessage()).c_str());
        }
        std::printf("%d received, %d failed\n", received_, failed);
        std::fflush(stdout);
        // 0 only when no row failed, no credentials were refused, and Ctrl-C did not stop the
        // transfers.
        exitCode_ = failed == 0 && !refusedCredentials_ && !stopped_ ? 0 : 1;
        loop_.stop();
    }
    void fileReceived(const std::string& path) override {
        ++received_;
        std::printf("received %s\n", printable(path).c_str());
        // The engine registers a database in the load list as it arrives.
        if (path.ends_with(std::string(".") + hv::kiOSDatabaseExtension))
            std::printf("registered database %s\n", printable(path).c_str());
        std::fflush(stdout);
    }
    // Called from the Ctrl-C timer so that the run exits with 1.
    void stopped() { stopped_ = true; }

private:
    // The loop runs what is already queued before it stops: nothing after this may change the outcome.
    void end(const std::string& text) {
        // done_ is set first so that callbacks already queued do nothing once the loop stops.
        done_ = true;
        std::fprintf(stderr, "halvena-tool sync: %s\n", printable(text).c_str());
        exitCode_ = 1;
        loop_.stop();
    }

    std::string package_;
    std::optional<std::string> user_;
    hv::RunLoop& loop_;
    hv::HVNetworkSyncEngine engine_;
    std::string lastStatus_;
    // Counts credential requests; the first decides whether a password is asked.
    int questions_ = 0;
    int received_ = 0;
    bool started_ = false;
    bool refusedCredentials_ = false;
    bool stopped_ = false;
    bool done_ = false;
    // 1 until downloadsFinished decides otherwise.
    int exitCode_ = 1;
};

}  // namespace

// Options may appear anywhere. Any other "--" word is a usage error, and exactly two positionals
// are needed: the server and the package.
int runSync(const Args& args) {
    std::vector<std::string> positional;
    std::optional<std::string> user;
    double browseSeconds = kDefaultBrowseSeconds;
    bool verify = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--verify") {
            verify = true;
        } else if (args[i] == "--user" && i + 1 < args.size()) {
            user = args[++i];
        } else if (args[i] == "--timeout" && i + 1 < args.size()) {
            char* end = nullptr;
            browseSeconds = std::strtod(args[++i].c_str(), &end);
            if (*end || !(browseSeconds >= 0) || browseSeconds > 3600) return usage();
        } else if (args[i].rfind("--", 0) == 0) {
            return usage();
        } else {
            positional.push_back(args[i]);
        }
    }
    if (positional.size() != 2 || positional[0].empty()) return usage();
    // Anything with a scheme is meant as a URL; everything else is a name announced nearby.
    const bool byName = positional[0].find("://") == std::string::npos;
    std::optional<hv::Plist> server;
    // A URL is checked before any disk or network work, and a malformed one gives exit 2.
    if (!byName) {
        server = serverForURL(positional[0]);
        if (!server) {
            std::fprintf(stderr, "halvena-tool sync: not a server URL (http://HOST[:PORT]): %s\n",
                         positional[0].c_str());
            return 2;
        }
    }
    hv::HVAppSettings::checkDiskStructure();
    // With SIGPIPE ignored, a dropped connection becomes a write error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    const auto loop = hv::RunLoop::installOnThisThread();
    if (byName) {
        // The lookup runs after the loop is installed because the browser and resolver report on
        // the main queue. A failed lookup gives exit 1.
        server = serverNamed(positional[0], browseSeconds, *loop);
        if (!server) return 1;
    }
    SyncRun run(positional[1], user, *loop);
    // Ctrl-C stops the transfers, as the page's Stop button does.
    std::signal(SIGINT, onInterrupt);
    // Checked every 100 ms. exchange clears the flag, so each Ctrl-C acts once. A Ctrl-C while
    // nothing is downloading is cleared without effect.
    const hv::TimerId watch = hv::MainQueue::addTimer(std::chrono::milliseconds(100), true, [&] {
        if (gInterrupted.exchange(false) && run.engine().isDownloading()) {
            run.stopped();
            run.engine().startOrStop();
        }
    });
    // With --verify the engine compares file contents.
    run.engine().setComparesContents(verify);
    // Choosing the server starts the chain of callbacks; the loop runs until SyncRun stops it.
    run.engine().chooseServer(*server);
    loop->run();
    hv::MainQueue::cancelTimer(watch);
    // Ctrl-C ends the process again once the run is over.
    std::signal(SIGINT, SIG_DFL);
    return run.exitCode();
}

}  // namespace hvtool

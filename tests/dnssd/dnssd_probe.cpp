// Drives announcing, browsing and resolving from test scripts, one event per
// line on standard output (fields separated by tabs):
//
//   dnssd_probe publish [--name NAME] [--port N]
//       published NAME PUBLISHED-NAME | failed CODE DESCRIPTION ; "stopped" after SIGTERM/SIGINT
//   dnssd_probe browse [--type TYPE] [--resolve] [--time-limit SECONDS]
//       found NAME | removed NAME | allfornow
//       resolved NAME HOST PORT IPV4-OR-"-" ADDRESS,ADDRESS,...
//       unresolved NAME CODE DESCRIPTION
//   dnssd_probe resolve NAME [--type TYPE] [--time-limit SECONDS]
//       resolved ... | unresolved ... ; then exits
//
// Runs until SIGTERM or SIGINT (resolve: until answered).
#include "core/HVLog.h"
#include "core/RunLoop.h"
#include "net/dnssd/DNSSDBrowser.h"
#include "net/dnssd/DNSSDConstants.h"
#include "net/dnssd/DNSSDResolver.h"
#include "net/dnssd/HVBonjourManager.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Joins the fields with tabs and flushes after every line, so a script reading through a pipe sees
// each event as it happens rather than when the buffer fills.
void emit(const std::vector<std::string>& fields) {
    std::string line;
    for (const auto& field : fields) line += (line.empty() ? "" : "\t") + field;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string joinAddresses(const hv::DNSSDResolvedService& service) {
    std::string text;
    // Addresses are joined with commas; a service with none gives an empty field.
    for (const auto& address : service.addresses) text += (text.empty() ? "" : ",") + address.text;
    return text;
}

void emitResolved(const hv::DNSSDResolvedService& service) {
    // ipv4Address is optional and prints as - when absent, so the line always has six fields.
    emit({"resolved", service.service.name, service.hostName, std::to_string(service.port),
          service.ipv4Address().value_or("-"), joinAddresses(service)});
}

void emitUnresolved(const std::string& name, const hv::HVError& error) {
    emit({"unresolved", name, std::to_string(error.code), error.description});
}

struct Options {
    std::string command;
    std::string name;
    std::string type = hv::kBonjourServiceType;
    long port = hv::kSharingPort;
    bool resolve = false;
    double timeLimit = 5.0;
};

// argv[1] becomes the command unchecked, and main rejects unknown ones. A value flag takes the
// next argument only if one exists, otherwise it falls through. For resolve, the first bare
// argument is the name, and anything else fails: for example browse --port with nothing after it,
// or resolve A B. Flags are not checked against the command.
bool parse(int argc, char* argv[], Options* options) {
    if (argc < 2) return false;
    options->command = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--name" && hasValue) {
            options->name = argv[++i];
        } else if (arg == "--port" && hasValue) {
            options->port = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--type" && hasValue) {
            options->type = argv[++i];
        } else if (arg == "--time-limit" && hasValue) {
            options->timeLimit = std::strtod(argv[++i], nullptr);
        } else if (arg == "--resolve") {
            options->resolve = true;
        } else if (options->command == "resolve" && options->name.empty()) {
            options->name = arg;
        } else {
            return false;
        }
    }
    return true;
}

// Turns fractional seconds into nanoseconds, e.g. 2.5 becomes 2500000000.
std::chrono::nanoseconds seconds(double value) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(value));
}

// Also prints what the manager itself reports as its name by then.
class PrintingListener : public hv::HVBonjourManagerListener {
public:
    // Holds only a reference, so the manager must outlive the listener; main declares the manager
    // first.
    explicit PrintingListener(const hv::HVBonjourManager& manager) : manager_(manager) {}
    void bonjourManagerDidPublish(const std::string& publishedName) override {
        emit({"published", publishedName, manager_.publishedName()});
    }
    void bonjourManagerDidNotPublish(const hv::HVError& error) override {
        emit({"failed", std::to_string(error.code), error.description});
    }

private:
    const hv::HVBonjourManager& manager_;
};

}  // namespace

// Exits 2 on a usage error, 1 when resolve gets no answer, and 0 otherwise.
int main(int argc, char* argv[]) {
    Options options;
    if (!parse(argc, argv, &options) ||
        (options.command != "publish" && options.command != "browse" && options.command != "resolve")) {
        std::fprintf(stderr, "usage: dnssd_probe publish|browse|resolve [options] (see the source)\n");
        return 2;
    }
    hv::setLogProcessName("dnssd_probe");
    // Every thread started from here on leaves these signals to the waiter below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // The mask is set before the run loop and the waiter thread are created, so SIGINT and SIGTERM
    // no longer end the process. Instead sigwait returns and the loop is stopped, which lets each
    // command's code after run() finish.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    auto loop = hv::RunLoop::installOnThisThread();
    // Detached because it may still be blocked in sigwait when main returns after a resolve.
    std::thread([&stopSignals, loop] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        loop->stop();
    }).detach();

    if (options.command == "publish") {
        hv::HVBonjourManager manager(static_cast<std::uint16_t>(options.port), options.name);
        PrintingListener listener(manager);
        manager.setListener(&listener);
        manager.start();
        // Blocks until a signal stops the loop. The manager is stopped before stopped is printed,
        // so that is the last line.
        loop->run();
        manager.stop();
        emit({"stopped"});
        return 0;
    }

    if (options.command == "resolve") {
        hv::DNSSDResolver resolver;
        // Set by either callback. runUntil gives up after 60 seconds whatever the time limit, and
        // the exit code tells whether any answer came.
        bool done = false;
        resolver.resolve(
            hv::DNSSDService{options.name, options.type, "local"}, seconds(options.timeLimit),
            [&](const hv::DNSSDResolvedService& service) {
                emitResolved(service);
                done = true;
            },
            [&](const hv::HVError& error) {
                emitUnresolved(options.name, error);
                done = true;
            });
        loop->runUntil([&] { return done; }, std::chrono::seconds(60));
        return done ? 0 : 1;
    }

    hv::DNSSDBrowser browser;
    // Each resolver is kept alive in the map under its service name. A second found for the same
    // name replaces and destroys the earlier one, and removed destroys it.
    std::map<std::string, std::unique_ptr<hv::DNSSDResolver>> resolvers;
    hv::DNSSDBrowser::Handlers handlers;
    handlers.found = [&](const hv::DNSSDService& service) {
        emit({"found", service.name});
        if (!options.resolve) return;
        auto& resolver = resolvers[service.name];
        resolver = std::make_unique<hv::DNSSDResolver>();
        resolver->resolve(service, seconds(options.timeLimit), emitResolved,
                          [name = service.name](const hv::HVError& error) { emitUnresolved(name, error); });
    };
    handlers.removed = [&](const hv::DNSSDService& service) {
        resolvers.erase(service.name);
        emit({"removed", service.name});
    };
    handlers.allForNow = [] { emit({"allfornow"}); };
    browser.setHandlers(handlers);
    browser.browse(options.type, hv::kBonjourDomain);
    // Browsing runs until a signal stops the loop; the browser and resolvers are destroyed on
    // return.
    loop->run();
    return 0;
}

// halvena-tool: the application's core operations from the command line, with
// the same user defaults as the application.
#include "ToolCommands.h"
#include "core/HVAppSettings.h"
#include "core/HVLog.h"
#include "core/HVText.h"
#include "core/RunLoop.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

namespace hvtool {
namespace {

const ToolCommand kCommands[] = {
    {"paths", "", "print every resolved folder and setting", runPaths},
    {"serve", "[--port N] [--root DIR] [--no-announce]", "run the sharing server over the data root until interrupted",
     runServe},
    {"servers", "[--timeout SECONDS]", "sharing servers announced nearby: name, host, port, address", runServers},
    {"mediainfo", "[--root PACKAGE] FILE...", "what the movie reader sees in each file, as JSON", runMediaInfo},
    {"package", "show|check FILE [--hash]", "a sharing package as JSON, or which files need updating", runPackage},
    {"package", "build FOLDER [--smart LABEL] [--database]", "make or update the package of a media folder",
     runPackage},
    {"generate", "PACKAGE", "build the iOS database of a sharing package, printing progress", runGenerate},
    {"db", "show FILE", "an iOS database's modules, media and markers as JSON", runDatabase},
    {"drive", "export PACKAGE FOLDER", "copy a package and the files it lists to a folder on a drive", runDrive},
    {"drive", "import FILE [--verify]",
     "update from a package file on a drive and the files beside it (--verify: compare contents too)", runDrive},
    {"sync", "URL|NAME PACKAGE [--user ID] [--timeout SECONDS] [--verify]",
     "fetch a package and the files it lists from a sharing server, by URL or by the name it is announced under "
     "(--verify: also files of the right size whose content differs)",
     runSync},
    {"verify", "PACKAGE", "read every local file of a package again and list those that differ from it", runVerify},
};

void printHelp(std::FILE* out) {
    std::fprintf(out,
                 "usage: halvena-tool [-v|--verbose] [--log-file FILE] <command> [arguments]\n"
                 "       halvena-tool --version | --help\n       halvena-tool <command> --help\n\n"
                 "commands:\n");
    for (const auto& c : kCommands) {
        // The usage and its separating space are added only when the usage is non-empty, so
        // "paths" prints as just "paths" with no trailing space.
        const std::string head = std::string(c.name) + (c.usage[0] ? std::string(" ") + c.usage : "");
        // A head wider than the 34-column field gets a line of its own, and the summary goes on
        // the next line, indented past the empty field. For example, "serve [--port N] [--root
        // DIR] [--no-announce]" is 45 characters and is split this way, while "verify PACKAGE"
        // (14) stays on one line.
        if (head.size() > 34) {
            std::fprintf(out, "  %s\n  %-34s %s\n", head.c_str(), "", c.summary);
        } else {
            std::fprintf(out, "  %-34s %s\n", head.c_str(), c.summary);
        }
    }
    std::fprintf(out,
                 "\nResults go to standard output, errors to standard error. The library's log lines go to\n"
                 "standard error only with --verbose, and to FILE with --log-file.\n"
                 "Exit status: 0 success, 1 the work failed, 2 bad usage.\n"
                 "Settings come from %s over the bundled defaults.\n",
                 "$XDG_CONFIG_HOME/Halvena/preferences.plist");
}

// A command may have several rows (package show/check and package build).
void printCommandHelp(const std::string& name) {
    // Only called once main has matched the name, so at least one row prints.
    for (const auto& c : kCommands) {
        if (name == c.name) std::printf("usage: halvena-tool %s %s\n       %s\n", c.name, c.usage, c.summary);
    }
}

bool isHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }
bool isVerbose(const std::string& arg) { return arg == "--verbose" || arg == "-v"; }

}  // namespace

// Used for every file name and error text the commands write to standard output or standard error.
std::string printable(const std::string& text) { return hv::HVText::escaped(text); }

// Wraps the escaped text in double quotes, giving a complete JSON string value.
std::string jsonString(const std::string& text) { return "\"" + hv::HVText::escapedJSON(text) + "\""; }

}  // namespace hvtool

int main(int argc, char* argv[]) {
    using namespace hvtool;
    hv::setLogProcessName("halvena-tool");
    // The options every command shares are taken here, so a new command gets them for free:
    // a script sees results and errors; the library's log lines only when asked for.
    bool verbose = false;
    std::string logFile;
    std::string name;
    Args args;
    // Options are recognised only before the command name, except -v/--verbose, which counts
    // anywhere. Once the name is set, every other argument goes to the command unchanged,
    // including --log-file and --help.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (isVerbose(arg)) {
            verbose = true;
        } else if (!name.empty()) {
            args.push_back(arg);
        } else if (isHelp(arg) || arg == "help") {
            printHelp(stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("halvena-tool %s\n", HALVENA_VERSION);
            return 0;
        } else if (arg == "--log-file" && i + 1 < argc) {
            logFile = argv[++i];
        } else if (arg.starts_with("-")) {
            std::fprintf(stderr, "halvena-tool: unknown option \"%s\"\n\n", hv::HVText::escaped(arg).c_str());
            printHelp(stderr);
            return 2;
        } else {
            // The first argument that is not an option becomes the command name, and everything
            // after it belongs to the command.
            name = arg;
        }
    }
    if (name.empty()) {
        printHelp(stderr);
        return 2;
    }
    // Several rows share a name, for example "package" and "drive". Both rows of each name point
    // to the same run function, so running the first match is enough.
    for (const auto& c : kCommands) {
        if (name != c.name) continue;
        // A -h or --help anywhere in the command's arguments prints that command's usage and exits
        // 0 without running it.
        if (std::any_of(args.begin(), args.end(), isHelp)) {
            printCommandHelp(name);
            return 0;
        }
        // Logging is set up only after the command is known, so the help paths and unknown
        // commands never create the log file.
        hv::setLogToStderr(verbose);
        if (!logFile.empty()) {
            hv::setLogFile(logFile);
            // The file's existence after setLogFile is the only check that it could be opened. A
            // missing file ends the run with status 1 before the command starts.
            if (!std::filesystem::exists(logFile)) {
                std::fprintf(stderr, "halvena-tool: cannot write the log file %s\n",
                             hv::HVText::escaped(logFile).c_str());
                return 1;
            }
        }
        // The loop is held in a local, so it stays installed until the command returns. User
        // defaults are loaded after it and before the command runs.
        auto loop = hv::RunLoop::installOnThisThread();
        hv::HVAppSettings::initializeUserDefaults();
        return c.run(args);
    }
    // Reached only when no row has this name.
    std::fprintf(stderr, "halvena-tool: unknown command \"%s\"\n\n", hv::HVText::escaped(name).c_str());
    printHelp(stderr);
    return 2;
}

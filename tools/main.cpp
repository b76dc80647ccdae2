// halvena-tool: the application's core operations from the command line, with
// the same user defaults as the application.
#include "HVAppSettings.h"
#include "HVLog.h"
#include "RunLoop.h"
#include "ToolCommands.h"

#include <cstdio>
#include <string>

namespace hvtool {
namespace {

const ToolCommand kCommands[] = {
    {"paths", "", "print every resolved folder and setting", runPaths},
    {"serve", "[--port N] [--root DIR]", "run the sharing server over the data root until interrupted", runServe},
    {"mediainfo", "[--root PACKAGE] FILE...", "what the movie reader sees in each file, as JSON", runMediaInfo},
    {"package", "show|check FILE [--hash]", "a sharing package as JSON, or which files need updating", runPackage},
    {"generate", "PACKAGE", "build the iOS database of a sharing package, printing progress", runGenerate},
    {"db", "show FILE", "an iOS database's modules, media and markers as JSON", runDatabase},
};

void printHelp(std::FILE* out) {
    std::fprintf(out, "usage: halvena-tool [--help] <command> [arguments]\n\ncommands:\n");
    for (const auto& c : kCommands) {
        const std::string head = std::string(c.name) + (c.usage[0] ? std::string(" ") + c.usage : "");
        std::fprintf(out, "  %-34s %s\n", head.c_str(), c.summary);
    }
    std::fprintf(out, "\nSettings come from %s over the bundled defaults.\n",
                 "$XDG_CONFIG_HOME/Halvena/preferences.plist");
}

}  // namespace

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    return out + "\"";
}

}  // namespace hvtool

int main(int argc, char* argv[]) {
    using namespace hvtool;
    hv::setLogProcessName("halvena-tool");
    if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h" ||
        std::string(argv[1]) == "help") {
        printHelp(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    const std::string name = argv[1];
    for (const auto& c : kCommands) {
        if (name != c.name) continue;
        Args args(argv + 2, argv + argc);
        auto loop = hv::RunLoop::installOnThisThread();
        hv::HVAppSettings::initializeUserDefaults();
        return c.run(args);
    }
    std::fprintf(stderr, "halvena-tool: unknown command \"%s\"\n\n", name.c_str());
    printHelp(stderr);
    return 2;
}

#pragma once
// Subcommands of halvena-tool. Each lives in its own source file and is listed
// in the table in main.cpp.
#include <string>
#include <vector>

namespace hvtool {

using Args = std::vector<std::string>;

struct ToolCommand {
    const char* name;
    const char* usage;    // arguments, shown after the name
    const char* summary;  // one line
    int (*run)(const Args& args);
};

int runPaths(const Args& args);
int runServe(const Args& args);
int runServers(const Args& args);
int runMediaInfo(const Args& args);
int runPackage(const Args& args);
int runGenerate(const Args& args);
int runDatabase(const Args& args);
int runDrive(const Args& args);
int runSync(const Args& args);
int runVerify(const Args& args);

/// Text that came from elsewhere (a package, a peer, a file name), safe to print
/// on a terminal: control characters and invalid bytes escaped.
std::string printable(const std::string& text);

/// Prints a JSON string literal.
std::string jsonString(const std::string& text);

}  // namespace hvtool

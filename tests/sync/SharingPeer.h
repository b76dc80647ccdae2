/*
 * Runs halvena-tool's serve subcommand in a child process for sync tests, pointing HOME,
 * XDG_CONFIG_HOME and XDG_DATA_HOME at folders under this peer's own home so its settings and
 * accounts are separate from the test's. The constructor creates Packages, Media and Databases
 * under home/Halvena. Tests then fill that tree with addFile, writePackage and writeIndex, may add
 * accounts with requireAccounts, and call start. start launches the tool on port 0 and takes the
 * port from the first line the tool prints, and url and server build on that port. stop sends
 * SIGTERM and waits for the child, and the destructor calls stop.
 */
#pragma once
// A second copy of the application for sync tests: halvena-tool serve in a child
// process over a data root and settings of its own, with or without accounts,
// on an ephemeral port of 127.0.0.1.
#include "TestSupport.h"
#include "core/HVConstants.h"
#include "core/Plist.h"
#include "packages/HVPackageConstants.h"
#include "packages/HashValue.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace hvtest {

// Returns an empty string when HALVENA_BUILD_DIR is not set; otherwise the tool is expected under
// tools/ in that build folder.
inline std::string toolPath() {
    const char* build = std::getenv("HALVENA_BUILD_DIR");
    return build ? std::string(build) + "/tools/halvena-tool" : std::string();
}

// The hash's description text, used as the file hash in the entries addFile returns.
inline std::string sha256(const std::string& bytes) { return hv::HashValue::sha256HashWithData(bytes).description(); }

// Starts args[0] with args in a child process whose standard output is a pipe,
// runs inChild there first (environment, descriptors), and reads the first line
// the child prints (waiting at most 20 s for each byte). The child's pid, or -1.
inline pid_t startReadingFirstLine(std::vector<std::string> args, const std::function<void()>& inChild,
                                   std::string* line) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    const pid_t pid = ::fork();
    // In the child, standard output is moved onto the pipe before inChild runs, so redirections
    // made by inChild, such as stderr to a log, are added on top of it.
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        if (inChild) inChild();
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    char c;
    // The line is capped at 4096 bytes.
    while (line->size() < 4096) {
        pollfd p{out[0], POLLIN, 0};
        // Reading stops on a 20 s poll timeout, a poll or read error, end of file, or a newline;
        // the newline is not kept.
        if (::poll(&p, 1, 20000) <= 0 || ::read(out[0], &c, 1) != 1 || c == '\n') break;
        line->push_back(c);
    }
    ::close(out[0]);
    // The pid is returned even when no line arrived, so callers must check the line themselves.
    return pid;
}

// The serving copy: its own home (settings, accounts) and data root, in a child process.
class Peer {
public:
    struct Account {
        std::string userid, password;
    };

    // root_ is always home/Halvena, and all relative paths given to at() resolve under it.
    explicit Peer(const std::string& home) : home_(home), root_(home + "/Halvena") {
        std::filesystem::create_directories(root_ + "/Packages");
        std::filesystem::create_directories(root_ + "/Media");
        std::filesystem::create_directories(root_ + "/Databases");
    }
    ~Peer() { stop(); }

    const std::string& root() const { return root_; }
    std::string at(const std::string& rel) const { return root_ + "/" + rel; }
    // port_ stays empty until start has read it, so url and server only give a usable address
    // after start.
    std::string url() const { return "http://127.0.0.1:" + port_; }
    hv::Plist server() const {
        return hv::Plist::dict({{"serverName", "peer"}, {"serverURL", "http://127.0.0.1"}, {"serverPort", port_}});
    }

    // Both files are written under home/data and home/config, the folders that start points
    // XDG_DATA_HOME and XDG_CONFIG_HOME at for the child. The preferences file turns on
    // kEnableUsersWhenSharingKey.
    void requireAccounts(const std::vector<Account>& accounts) {
        hv::Plist users = hv::Plist::array();
        for (const auto& a : accounts) {
            users.append(hv::Plist::dict({{"name", a.userid}, {"userid", a.userid}, {"password", a.password}}));
        }
        std::filesystem::create_directories(home_ + "/data/Halvena");
        std::filesystem::create_directories(home_ + "/config/Halvena");
        // ASSERT_TRUE in a void method returns from this method only; the calling test carries on
        // with a failure recorded.
        ASSERT_TRUE(users.writeFile(home_ + "/data/Halvena/halvena.userdata"));
        ASSERT_TRUE(hv::Plist::dict({{hv::kEnableUsersWhenSharingKey, true}})
                        .writeFile(home_ + "/config/Halvena/preferences.plist"));
    }

    // Adds a file to the served tree and returns its package entry.
    hv::Plist addFile(const std::string& rel, const std::string& bytes, const std::string& title = {}) {
        writeFile(at(rel), bytes);
        // A path ending in ".halvena" is named by its whole relative path. Any other path loses
        // its first six characters, so it must start with "Media/": "Media/Talks/a.m4v" becomes
        // "Talks/a.m4v", while "Databases/Demo.halvena" stays as it is.
        const bool database = rel.ends_with(".halvena");
        const std::string name = database ? rel : rel.substr(std::string("Media/").size());
        return hv::Plist::dict({{hv::kFileNameKey, name},
                                {hv::kFileSizeKey, static_cast<std::int64_t>(bytes.size())},
                                {hv::kFileHashKey, sha256(bytes)},
                                {hv::kFileTitleKey, title.empty() ? name : title}});
    }
    // The package is written as Packages/NAME.sharingpackage, holding the name and the entries in
    // the order given.
    void writePackage(const std::string& name, const std::vector<hv::Plist>& entries) {
        hv::Plist files = hv::Plist::array();
        for (const auto& e : entries) files.append(e);
        ASSERT_TRUE(hv::Plist::dict({{hv::kPackageNameKey, name}, {hv::kPackageFilesKey, files}})
                        .writeFile(at("Packages/" + name + ".sharingpackage")));
    }
    // Each pair becomes an index entry with packageName and shouldShare.
    void writeIndex(const std::vector<std::pair<std::string, bool>>& packages) {
        hv::Plist index = hv::Plist::array();
        for (const auto& [name, share] : packages) {
            index.append(hv::Plist::dict({{"packageName", name}, {"shouldShare", share}}));
        }
        ASSERT_TRUE(index.writeFile(at("Packages/PackageSharing.index")));
    }

    void start() {
        const std::string tool = toolPath();
        // Port 0 leaves the choice of port to the system; the chosen port is read back from the
        // tool's first line.
        std::vector<std::string> args{tool, "--verbose", "serve", "--port", "0", "--root", root_};
        // Never announce on the network the test machine is on.
        if (runCommand(shellQuoted(tool) + " serve --help 2>&1").output.find("--no-announce") != std::string::npos) {
            args.push_back("--no-announce");
        }
        const std::string logPath = home_ + "/serve.log";
        std::string line;
        pid_ = startReadingFirstLine(
            args,
            [&] {
                ::setenv("HOME", home_.c_str(), 1);
                ::setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
                ::setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), 1);
                // The child's stderr goes to serve.log, which is created with mode 0600 and
                // truncated on each start; this is what log() reads back. stdout stays on the
                // pipe.
                const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (log >= 0) ::dup2(log, 2);
            },
            &line);
        ASSERT_GT(pid_, 0);
        // The port is the text after the last space of the first line. A line ending in " 53211"
        // gives "53211".
        const auto space = line.rfind(' ');
        ASSERT_NE(space, std::string::npos) << "serve said: " << line;
        port_ = line.substr(space + 1);
    }
    void stop() {
        // Does nothing when the peer was never started or has already been stopped.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // Resetting the pid keeps a second stop, or the destructor, from signalling the process
        // again.
        pid_ = -1;
    }
    std::string log() const { return readFile(home_ + "/serve.log"); }

private:
    std::string home_;
    std::string root_;
    std::string port_;
    pid_t pid_ = -1;
};

}  // namespace hvtest

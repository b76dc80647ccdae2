// halvena-tool serve as a user runs it: serves the given folder with the sharing
// rules, logs the requests, and stops cleanly on SIGTERM or SIGINT.
#include "ServerTestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <regex>
#include <vector>

namespace {

// TempHome gives each test its own home, and at() names paths inside it.
class ServeToolTest : public hvtest::TempHome {};

// Starts the tool with its output on pipes; returns the pid.
pid_t startTool(const std::vector<std::string>& args, int& out, int& err) {
    // Two pipes: the child writes the tool's standard output and error into them, and the parent
    // reads from the other ends.
    int o[2], e[2];
    // Returns -1 when a pipe can't be made, which callers catch with ASSERT_GT(pid, 0).
    if (::pipe(o) != 0 || ::pipe(e) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(o[1], 1);
        ::dup2(e[1], 2);
        ::close(o[0]);
        ::close(e[0]);
        // args[0] must be the program's full path, since execv does no search. The null pointer
        // after the arguments ends the list, as execv requires.
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(o[1]);
    ::close(e[1]);
    // The write ends were closed just above, so readAll reaches end of file once the tool has
    // exited.
    out = o[0];
    err = e[0];
    return pid;
}

// Reads one byte at a time so that nothing past the newline is taken from the pipe. It stops after
// 10 seconds without data, at end of file, or at 4096 bytes, returning what it has.
std::string readLine(int fd) {
    std::string line;
    char c;
    while (line.size() < 4096) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0 || ::read(fd, &c, 1) != 1 || c == '\n') break;
        line.push_back(c);
    }
    return line;
}

// Blocks until every writer has closed the pipe, so callers use it only after waitpid.
std::string readAll(int fd) {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
}

TEST_F(ServeToolTest, ServesTheFolderUntilInterrupted) {
    // The test is skipped, not failed, when the build directory is not given.
    const char* build = std::getenv("HALVENA_BUILD_DIR");
    if (!build) GTEST_SKIP() << "HALVENA_BUILD_DIR is not set";
    const std::string tool = std::string(build) + "/tools/halvena-tool";
    const std::string root = at("data");
    hvtest::writeFile(root + "/Packages/.selftest.html", "selftest");
    hvtest::writeFile(root + "/Media/clip.m4v", "clip");
    // Each signal gets its own run of the tool, and both must end it with status 0.
    for (const int signal : {SIGTERM, SIGINT}) {
        int out = -1, err = -1;
        // Port 0 lets the system choose a free port, which the first line of output reports.
        const pid_t pid =
            startTool({tool, "--verbose", "serve", "--port", "0", "--root", root, "--no-announce"}, out, err);
        ASSERT_GT(pid, 0);
        const std::string first = readLine(out);
        const std::string prefix = "serving " + root + " on port ";
        // rfind with position 0 equal to 0 means the line starts with the prefix.
        ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
        const std::string port = first.substr(prefix.size());
        const std::string base = "http://127.0.0.1:" + port;
        // Then where a person points a browser: a host and the real port.
        const std::string open = readLine(out);
        EXPECT_TRUE(std::regex_match(open, std::regex("Open http://[^/: ]+:" + port + "/ in a browser"))) << open;
        EXPECT_EQ(hvtest::runCommand("curl -s " + base + "/Media/clip.m4v").output, "clip");
        EXPECT_EQ(hvtest::runCommand("curl -s " + base + "/Packages/.selftest.html").output, "selftest");
        // --path-as-is keeps the "../" in the request rather than letting curl resolve it, so the
        // server itself must refuse it.
        EXPECT_EQ(hvtest::runCommand("curl -s -o /dev/null -w '%{http_code}' --path-as-is " + base + "/../x").output,
                  "404");
        ::kill(pid, signal);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << signal;
        const std::string log = readAll(err);
        // With --verbose, standard error logs the file each request is answered from.
        EXPECT_NE(log.find("httpResponseForMethod: filePath: " + root + "/Media/clip.m4v"), std::string::npos);
        ::close(out);
        ::close(err);
    }
}

// Where the hard descriptor limit cannot fit the connection limit, only as many
// connections as fit are taken; the rest are closed at once instead of the server
// running out of descriptors.
TEST_F(ServeToolTest, TakesOnlyTheConnectionsItsDescriptorsFit) {
    const char* build = std::getenv("HALVENA_BUILD_DIR");
    if (!build) GTEST_SKIP() << "HALVENA_BUILD_DIR is not set";
    const std::string tool = std::string(build) + "/tools/halvena-tool";
    const std::string root = at("data");
    hvtest::writeFile(root + "/file.txt", "file");
    int out = -1, err = -1;
    // The shell sets the descriptor limit to 164 before exec replaces it with the tool. The pid
    // returned is the tool's, and the signal below reaches it.
    const pid_t pid = startTool({"/bin/sh", "-c",
                                 "ulimit -n 164 && exec " + hvtest::shellQuoted(tool) +
                                     " --verbose serve --no-announce --port 0 --root " + hvtest::shellQuoted(root)},
                                out, err);
    ASSERT_GT(pid, 0);
    const std::string first = readLine(out);
    // The port is the last word of the first line.
    const auto space = first.rfind(' ');
    ASSERT_NE(space, std::string::npos) << first;
    const auto port = static_cast<std::uint16_t>(std::stoi(first.substr(space + 1)));
    std::vector<std::unique_ptr<hvtest::RawClient>> inside;
    // Fifty clients are kept open, and each must be answered before the next connects.
    for (int i = 0; i < 50; ++i) {
        inside.push_back(std::make_unique<hvtest::RawClient>(port));
        inside.back()->send("GET /file.txt HTTP/1.1\r\n\r\n");
        const auto response = inside.back()->readResponse();
        ASSERT_TRUE(response) << i;
        EXPECT_EQ(response->body, "file") << i;
    }
    // The fifty-first connection must be closed without a single byte in answer.
    hvtest::RawClient beyond(port);
    beyond.send("GET /file.txt HTTP/1.1\r\n\r\n");
    std::string answer;
    EXPECT_TRUE(beyond.readUntilClosed(answer));
    EXPECT_EQ(answer, "");
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string log = readAll(err);
    // The log states the limit the tool found, the connection count it fits, and the refused
    // connection.
    EXPECT_NE(log.find("HTTPServer: the descriptor limit (164) fits 50 connections, not 4096"), std::string::npos);
    EXPECT_NE(log.find("HTTPServer: 50 connections open, the most allowed: closing new connections (1 closed)"),
              std::string::npos);
    ::close(out);
    ::close(err);
}

TEST_F(ServeToolTest, RefusesBadArgumentsAndBusyPorts) {
    const char* build = std::getenv("HALVENA_BUILD_DIR");
    if (!build) GTEST_SKIP() << "HALVENA_BUILD_DIR is not set";
    const std::string tool = std::string(build) + "/tools/halvena-tool";
    // A port above 65535 and an unknown option both exit with 2. A port already in use exits with
    // 1.
    EXPECT_EQ(hvtest::runCommand(tool + " serve --port 70000 2>/dev/null; echo $?").output, "2\n");
    EXPECT_EQ(hvtest::runCommand(tool + " serve --bogus 2>/dev/null; echo $?").output, "2\n");
    // The port stays taken by this server while the tool tries it.
    hvtest::TestServer busy;
    EXPECT_EQ(
        hvtest::runCommand(tool + " serve --port " + std::to_string(busy.port()) + " 2>/dev/null; echo $?").output,
        "1\n");
}

}  // namespace

#pragma once
// Shared test fixtures: a temporary home with its own settings, and log capture.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace hvtest {

/// A fresh folder removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

/// Points HOME, XDG_CONFIG_HOME, XDG_DATA_HOME and TMPDIR into a temporary folder,
/// resets the user defaults onto it and registers the bundled defaults.
class TempHome : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string home() const { return dir_->path(); }
    std::string at(const std::string& rel) const { return dir_->path() + "/" + rel; }

private:
    std::unique_ptr<TempDir> dir_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

/// Collects log messages while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string& text) const;
    size_t count(const std::string& text) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

/// What a shell command printed on standard output, and how it exited (its exit
/// status; 124 when it ran out of time; -1 when it did not exit normally).
struct CommandResult {
    int status = -1;
    std::string output;
};
/// Runs a shell command, stopped after `seconds`.
CommandResult runCommand(const std::string& command, int seconds = 120);
/// The text in single quotes for the shell.
std::string shellQuoted(const std::string& text);

void writeFile(const std::string& path, const std::string& content);
std::string readFile(const std::string& path);

}  // namespace hvtest

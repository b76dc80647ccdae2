#pragma once
// Real media for the tests: the fixtures made by make_fixtures.sh (once per build
// tree, shared by every test process), and ffprobe's reading of them as the oracle.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace mediatest {

/// Tests that use fixture files; the suite fails early when they cannot be made.
class MediaFixtureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    /// Absolute path of a fixture file by name ("chapters.m4v").
    static std::string fixture(const std::string& name);

private:
    static std::string dir_;
};

/// What ffprobe reads from a movie.
struct Probe {
    bool ok = false;
    double duration = 0;
    std::vector<std::pair<double, std::string>> chapters;  ///< start seconds, title
};
Probe ffprobe(const std::string& path);

}  // namespace mediatest

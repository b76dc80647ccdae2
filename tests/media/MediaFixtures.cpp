/*
 * Generates the media fixtures once per build tree and gives the file-based tests their paths, and
 * reads movies back through ffprobe as an independent check. SetUpTestSuite runs the generator
 * script under flock and stores the output directory in the static dir_ only on success. SetUp
 * then fails every test while dir_ is empty, and fixture() joins a name onto it. ffprobe parses
 * the tool's flat key=value output into a Probe.
 */
#include "MediaFixtures.h"

#include "TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace mediatest {

// Empty until the fixtures are made; shared by every suite in the process.
std::string MediaFixtureTest::dir_;

void MediaFixtureTest::SetUpTestSuite() {
    // Made by an earlier suite in this process, so the script is not run again. After a failure
    // dir_ stays empty and the next suite tries again.
    if (!dir_.empty()) return;
    const char* build = std::getenv("HALVENA_BUILD_DIR");
    const char* scripts = std::getenv("HALVENA_TEST_SCRIPTS");
    // HALVENA_BUILD_DIR picks the root; without it the system temp directory is used.
    const std::string root = build ? build : std::filesystem::temp_directory_path().string();
    // HALVENA_TEST_SCRIPTS picks the script folder; otherwise the script beside this source file
    // is used.
    const std::string script = scripts ? std::string(scripts) + "/media/make_fixtures.sh"
                                       : std::filesystem::path(__FILE__).parent_path().string() + "/make_fixtures.sh";
    const std::string dir = root + "/media-fixtures";
    // flock: parallel test processes make the fixtures once and wait for each other.
    using hvtest::shellQuoted;
    // stderr is merged into the captured output, so a failure can print the script's own messages.
    const auto made = hvtest::runCommand(
        "flock " + shellQuoted(dir + ".lock") + " " + shellQuoted(script) + " " + shellQuoted(dir) + " 2>&1", 900);
    if (made.status == 0)
        dir_ = dir;
    else
        std::fprintf(stderr, "make_fixtures.sh failed (%d):\n%s\n", made.status, made.output.c_str());
}

// ASSERT ends each test at once when the fixtures are missing.
void MediaFixtureTest::SetUp() { ASSERT_FALSE(dir_.empty()) << "media fixtures could not be made"; }

std::string MediaFixtureTest::fixture(const std::string& name) { return dir_ + "/" + name; }

Probe ffprobe(const std::string& path) {
    // The flat format is one key="value" line per field, easy to read without a JSON parser.
    const auto probed = hvtest::runCommand(
        "ffprobe -v error -show_entries format=duration:chapter=start_time:chapter_tags=title -of flat " +
        hvtest::shellQuoted(path));
    const std::string& out = probed.output;
    Probe probe;
    // A failed run gives ok false with no duration or chapters.
    if (probed.status != 0) return probe;
    // Keyed by chapter index so the chapters come out in numeric order; in text order 10 would
    // sort before 2.
    std::map<int, std::pair<double, std::string>> chapters;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        // A quoted value loses its first and last characters.
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
        if (key == "format.duration") {
            probe.duration = std::atof(value.c_str());
        } else if (key.rfind("chapters.chapter.", 0) == 0) {
            // 17 is the length of "chapters.chapter."; atoi reads the index digits and stops at
            // the next dot.
            const int index = std::atoi(key.c_str() + 17);
            if (key.ends_with(".start_time")) chapters[index].first = std::atof(value.c_str());
            if (key.ends_with(".tags.title")) chapters[index].second = value;
        }
    }
    for (auto& [index, chapter] : chapters) probe.chapters.push_back(chapter);
    probe.ok = true;
    return probe;
}

}  // namespace mediatest

/*
 * Implements the shared test helpers: temporary folders removed on destruction, and a fixture that
 * moves the home, XDG and temporary folders into one of them and resets the user defaults there.
 * It also provides a log sink collecting lines under a mutex, and small file and shell helpers.
 * TempHome owns its TempDir and restores the saved environment before dropping it. runCommand
 * wraps each command in timeout and sh -c, quoting it with shellQuoted.
 */
#include "TestSupport.h"

#include "core/HVAppSettings.h"
#include "core/HVLog.h"
#include "core/UserDefaults.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace hvtest {
namespace fs = std::filesystem;

namespace {
// Every test program finds the sources, scripts and build tree the same way, also
// when started by hand; an environment that already says otherwise wins.
const bool kEnvironmentSet = [] {
    // The final 0 leaves a variable that is already set untouched. The lambda runs during static
    // initialisation, before any test starts.
    setenv("HALVENA_RESOURCES", HALVENA_TEST_RESOURCES, 0);
    setenv("HALVENA_TEST_SCRIPTS", HALVENA_TEST_SCRIPTS_DIR, 0);
    setenv("HALVENA_BUILD_DIR", HALVENA_TEST_BUILD_DIR, 0);
    return true;
}();
}  // namespace

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "halvena-test.XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so the template must be a writable string. canonical
    // then resolves any symlinks in the temporary path.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(tmpl).string();
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

void TempHome::SetUp() {
    dir_ = std::make_unique<TempDir>();
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "TMPDIR"}) {
        const char* old = std::getenv(name);
        // An unset variable is saved as an empty string, so TearDown unsets it; a variable that
        // was set but empty is unset as well.
        saved_.emplace_back(name, old ? old : "");
    }
    // The tmp folder is created before TMPDIR is pointed at it.
    fs::create_directories(at("tmp"));
    setenv("HOME", home().c_str(), 1);
    setenv("XDG_CONFIG_HOME", at(".config").c_str(), 1);
    setenv("XDG_DATA_HOME", at(".local/share").c_str(), 1);
    setenv("XDG_STATE_HOME", at(".local/state").c_str(), 1);
    setenv("TMPDIR", at("tmp").c_str(), 1);
    // The defaults are reset onto the preferences path read after the variables changed, then the
    // bundled defaults are registered.
    hv::UserDefaults::standard().reset(hv::UserDefaults::preferencesPath());
    hv::HVAppSettings::initializeUserDefaults();
}

void TempHome::TearDown() {
    for (const auto& [name, value] : saved_) {
        if (value.empty()) {
            unsetenv(name.c_str());
        } else {
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
    // The defaults are reset again after the environment is restored and before the folder is
    // removed.
    hv::UserDefaults::standard().reset(hv::UserDefaults::preferencesPath());
    dir_.reset();
}

LogCapture::LogCapture() {
    // Every access to lines_ takes mutex_, so the sink and the readers may run on different
    // threads. The destructor clears the sink, because it holds this.
    hv::setLogSink([this](std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    });
}

LogCapture::~LogCapture() { hv::setLogSink({}); }

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool LogCapture::contains(const std::string& text) const { return count(text) > 0; }

size_t LogCapture::count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    // Lines are counted, not occurrences: a line holding the text twice adds 1.
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
}

void writeFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    // Parent folders are created first, so a path into a new subfolder works.
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string shellQuoted(const std::string& text) {
    std::string out = "'";
    // Each single quote becomes '\'': close the quote, an escaped quote, then reopen. For example,
    // it's becomes 'it'\''s'.
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

CommandResult runCommand(const std::string& command, int seconds) {
    CommandResult result;
    // The command is quoted once more for sh -c, so text already quoted by the caller is quoted
    // twice. timeout ends the command after `seconds` and exits with 124.
    const std::string bounded = "timeout " + std::to_string(seconds) + " sh -c " + shellQuoted(command);
    FILE* pipe = ::popen(bounded.c_str(), "r");
    if (!pipe) return result;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    // pclose waits for the child. An exit by signal maps to -1, and a failed popen returns status
    // -1 with empty output.
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // A file that cannot be opened gives an empty string.
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace hvtest

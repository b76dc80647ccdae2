#include "HVLog.h"

#include "HVText.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace hv {
namespace {
std::mutex gLogMutex;
std::string gProcessName = "halvena";
LogSink gSink;
std::atomic<bool> gToStderr{true};
std::FILE* gLogFile = nullptr;
std::atomic<bool> gHasSink{false};
std::atomic<bool> gHasFile{false};
}  // namespace

bool logIsWanted() {
    return gToStderr.load(std::memory_order_relaxed) || gHasFile.load(std::memory_order_relaxed) ||
           gHasSink.load(std::memory_order_relaxed);
}

void setLogProcessName(std::string name) {
    std::lock_guard lock(gLogMutex);
    gProcessName = std::move(name);
}

void setLogSink(LogSink sink) {
    std::lock_guard lock(gLogMutex);
    gSink = std::move(sink);
    gHasSink = static_cast<bool>(gSink);
}

void setLogFile(const std::string& path) {
    std::lock_guard lock(gLogMutex);
    if (gLogFile) std::fclose(gLogFile);
    gLogFile = path.empty() ? nullptr : std::fopen(path.c_str(), "a");
    if (gLogFile) std::setvbuf(gLogFile, nullptr, _IOLBF, 0);
    gHasFile = gLogFile != nullptr;
}

void setLogToStderr(bool enabled) { gToStderr = enabled; }

const char* yesNo(bool value) { return value ? "Yes" : "No"; }

namespace {
// Asked once per thread: a log line should not cost extra system calls.
long threadId() {
    thread_local const long tid = static_cast<long>(syscall(SYS_gettid));
    return tid;
}
}  // namespace

void logMessage(std::string_view rawMessage) {
    using namespace std::chrono;
    // Messages carry names and paths from outside: a line feed or an escape
    // sequence in them must not forge a line or drive the terminal.
    std::string escapedText;
    std::string_view message = rawMessage;
    if (HVText::mayNeedEscaping(rawMessage)) {
        escapedText = HVText::escaped(rawMessage);
        message = escapedText;
    }
    const auto now = system_clock::now();
    std::lock_guard lock(gLogMutex);
    if (gToStderr || gLogFile) {
        // The calendar part changes once a second; localtime_r is not cheap.
        static std::time_t stampSecond = -1;
        static char stamp[32];
        const std::time_t seconds = system_clock::to_time_t(now);
        if (seconds != stampSecond) {
            std::tm local{};
            localtime_r(&seconds, &local);
            std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
            stampSecond = seconds;
        }
        const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
        const std::string line = fmt::format("{}.{:03d} {}[{}:{}] {}\n", stamp, static_cast<int>(millis), gProcessName,
                                             static_cast<long>(getpid()), threadId(), message);
        if (gToStderr) std::fwrite(line.data(), 1, line.size(), stderr);
        if (gLogFile) std::fwrite(line.data(), 1, line.size(), gLogFile);
    }
    if (gSink) gSink(message);
}

}  // namespace hv

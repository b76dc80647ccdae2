#include "core/HVLog.h"

#include "core/HVText.h"
#include "core/LogBuffer.h"

#include <pthread.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace hv {
namespace {
std::mutex gLogMutex;
// Never destroyed: threads still running at exit may log after static objects are gone.
std::string& gProcessName = *new std::string("halvena");
LogSink& gSink = *new LogSink();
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

// The process id, asked once (and again in a forked child).
std::atomic<long> gPid{0};
long processId() {
    long pid = gPid.load(std::memory_order_relaxed);
    if (pid == 0) {
        static const bool once = [] {
            pthread_atfork(nullptr, nullptr, [] { gPid.store(0, std::memory_order_relaxed); });
            return true;
        }();
        (void)once;
        pid = static_cast<long>(getpid());
        gPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

constexpr std::size_t kThreadBufferLimit = std::size_t{64} * 1024;

struct ThreadLog {
    std::string lines;
    std::function<void()> schedule;  // set when this thread buffers
    bool scheduled = false;
    // The calendar part of the stamp changes once a second; localtime_r is not cheap.
    std::time_t stampSecond = -1;
    char stamp[32] = {};
    std::size_t stampLength = 0;
    ~ThreadLog() { flush(); }
    void flush();
};

ThreadLog& threadLog() {
    thread_local ThreadLog log;
    return log;
}

// Appends one finished line, stamp and prefix first.
void appendLine(ThreadLog& log, std::string& out, std::chrono::system_clock::time_point now,
                std::string_view processName, std::string_view message) {
    using namespace std::chrono;
    const std::time_t seconds = system_clock::to_time_t(now);
    if (seconds != log.stampSecond) {
        std::tm local{};
        localtime_r(&seconds, &local);
        log.stampLength = std::strftime(log.stamp, sizeof log.stamp, "%Y-%m-%d %H:%M:%S", &local);
        log.stampSecond = seconds;
    }
    const auto millis = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    const char digits[4] = {static_cast<char>('.'), static_cast<char>('0' + millis / 100),
                            static_cast<char>('0' + millis / 10 % 10), static_cast<char>('0' + millis % 10)};
    out.append(log.stamp, log.stampLength).append(digits, 4).append(1, ' ').append(processName).append(1, '[');
    out.append(fmt::format_int(processId()).c_str()).append(1, ':');
    out.append(fmt::format_int(threadId()).c_str()).append("] ").append(message).append(1, '\n');
}

// Straight to the descriptor: many lines at once need no copy into the stream's buffer
// (which holds nothing, every line written through it having ended in a line feed).
void writeAll(std::FILE* stream, std::string_view lines) {
    std::fflush(stream);
    const int fd = fileno(stream);
    while (!lines.empty()) {
        const ssize_t n = ::write(fd, lines.data(), lines.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        lines.remove_prefix(static_cast<std::size_t>(n));
    }
}

void writeLines(std::string_view lines) {
    if (gToStderr) writeAll(stderr, lines);
    if (gLogFile) writeAll(gLogFile, lines);
}

void ThreadLog::flush() {
    scheduled = false;
    if (lines.empty()) return;
    {
        std::lock_guard lock(gLogMutex);
        writeLines(lines);
    }
    // A burst of long lines leaves no large buffer behind.
    if (lines.capacity() > kThreadBufferLimit) {
        std::string().swap(lines);
    } else {
        lines.clear();
    }
}
}  // namespace

void bufferThreadLog(std::function<void()> schedule) {
    auto& log = threadLog();
    log.flush();
    log.schedule = std::move(schedule);
}

void flushThreadLog() { threadLog().flush(); }

void logJoined(std::initializer_list<std::string_view> parts) {
    if (!logIsWanted()) return;
    thread_local std::string message;
    message.clear();
    for (const auto part : parts) message.append(part);
    logMessage(message);
    if (message.capacity() > kThreadBufferLimit) std::string().swap(message);
}

void logMessage(std::string_view rawMessage) {
    // Messages carry names and paths from outside: a line feed or an escape
    // sequence in them must not forge a line or drive the terminal.
    std::string escapedText;
    std::string_view message = rawMessage;
    if (HVText::mayNeedEscaping(rawMessage)) {
        escapedText = HVText::escaped(rawMessage);
        message = escapedText;
    }
    const auto now = std::chrono::system_clock::now();
    auto& log = threadLog();
    if (log.schedule && (gToStderr || gHasFile)) {
        {
            std::lock_guard lock(gLogMutex);
            appendLine(log, log.lines, now, gProcessName, message);
            if (gSink) gSink(message);
        }
        if (log.lines.size() >= kThreadBufferLimit) {
            log.flush();
        } else if (!log.scheduled) {
            log.scheduled = true;
            log.schedule();
        }
        return;
    }
    std::lock_guard lock(gLogMutex);
    if (gToStderr || gLogFile) {
        thread_local std::string line;
        line.clear();
        appendLine(log, line, now, gProcessName, message);
        writeLines(line);
        if (line.capacity() > kThreadBufferLimit) std::string().swap(line);
    }
    if (gSink) gSink(message);
}

}  // namespace hv

#pragma once
// One line per message on standard error:
//   YYYY-MM-DD HH:MM:SS.mmm halvena[pid:tid] message
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace hv {

/// Writes one finished message line (time stamp and prefix are added here).
void logMessage(std::string_view message);

/// Whether a message would go anywhere (standard error, a log file or a sink).
bool logIsWanted();

/// Formats with fmt syntax and logs the result; nothing is formatted when no
/// message would go anywhere.
template <typename... Args>
void HVLog(fmt::format_string<Args...> format, Args&&... args) {
    if (!logIsWanted()) return;
    logMessage(fmt::format(format, std::forward<Args>(args)...));
}

/// "Yes" or "No", for the thread checks that log "Is Main Thread? ...".
const char* yesNo(bool value);

/// The name shown before [pid:tid]; "halvena" unless changed.
void setLogProcessName(std::string name);

/// Test hook: every message (without prefix) is also given to the sink.
/// Pass an empty function to remove it.
using LogSink = std::function<void(std::string_view)>;
void setLogSink(LogSink sink);

/// Also appends every line (with its stamp) to this file; empty path stops it.
void setLogFile(const std::string& path);

/// Silences standard error output (the sink still receives messages).
void setLogToStderr(bool enabled);

}  // namespace hv

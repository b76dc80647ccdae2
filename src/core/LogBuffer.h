#pragma once
// Log lines of a thread that handles many small events (the HTTP server's I/O
// thread) are kept in that thread's buffer and written together, once per round
// of work, instead of one write per line.
#include <functional>
#include <initializer_list>
#include <string_view>

namespace hv {

/// From now on lines logged on the calling thread are buffered. schedule is called
/// (on this thread) when the buffer takes its first line; it should arrange for
/// flushThreadLog to run on this thread once the work at hand is done. A buffer
/// that grows large is written at once.
void bufferThreadLog(std::function<void()> schedule);

/// Writes what the calling thread has buffered.
void flushThreadLog();

/// Logs the parts one after another, as HVLog("{}{}...", parts...) would, without
/// formatting: for lines logged on every request.
void logJoined(std::initializer_list<std::string_view> parts);
inline void logJoined(std::string_view prefix, std::string_view text) { logJoined({prefix, text}); }

}  // namespace hv

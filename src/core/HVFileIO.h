#pragma once
// Whole-file reads and atomic writes.
#include "core/HVError.h"

#include <sys/types.h>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hv {

/// Writes data to a temporary file beside path, flushes it to disk and renames it
/// over path, so a reader sees either the old file or the complete new one.
/// mode < 0 means the usual 0666 less the umask.
bool writeFileAtomically(const std::string& path, std::string_view data, HVError* error = nullptr, int mode = -1);

/// Gives the contents of a file being written, a piece at a time; false when
/// the piece could not be written (the producer should stop).
using FileWriteSink = std::function<bool(std::string_view piece)>;

/// The same atomic write for contents too large to hold at once: produce writes
/// them through the sink and returns false to abandon the file.
bool writeFileAtomicallyInPieces(const std::string& path, const std::function<bool(const FileWriteSink&)>& produce,
                                 HVError* error = nullptr, int mode = -1);

/// The mode a newly created file gets: 0666 less the process's umask.
mode_t newFileMode();

/// Writes all of data to fd, going on after interruptions; false on any failure
/// (errno says which).
bool writeAll(int fd, const char* data, std::size_t size);

/// Flushes the folder that holds path, so that a rename into it survives a crash.
void syncFolderOf(const std::string& path);

/// Reads a whole file, refusing files larger than maxBytes.
std::optional<std::string> readWholeFile(const std::string& path, std::uint64_t maxBytes, HVError* error = nullptr);

}  // namespace hv

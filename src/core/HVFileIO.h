#pragma once
// Whole-file reads and atomic writes.
#include "HVError.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace hv {

/// Writes data to a temporary file beside path, flushes it to disk and renames it
/// over path, so a reader sees either the old file or the complete new one.
/// mode < 0 means the usual 0666 less the umask.
bool writeFileAtomically(const std::string& path, std::string_view data, HVError* error = nullptr,
                         int mode = -1);

/// Reads a whole file, refusing files larger than maxBytes.
std::optional<std::string> readWholeFile(const std::string& path, std::uint64_t maxBytes,
                                         HVError* error = nullptr);

}  // namespace hv

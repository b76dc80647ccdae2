#pragma once
// The one gate between a "fileName" taken from a package (from a peer, a drive or
// a file on disk) and a local path. Every part that turns such a name into a
// path to read, write or delete goes through join().
#include "core/HVError.h"

#include <optional>
#include <string>
#include <string_view>

namespace hv {

inline constexpr const char* kSafePathErrorDomain = "HVSafePathErrorDomain";

class HVSafePath {
public:
    /// Longest name accepted (bytes), the usual Linux path limit.
    static constexpr std::size_t kMaxNameLength = 4095;

    /// Why fileName cannot name a file below a root, or nullopt when it can: it
    /// must be a non-empty relative path of plain components ("name/sub/file.m4v")
    /// without "." or "..", empty components, NUL characters or backslashes.
    /// The check is on the text alone; symbolic links below the root are the
    /// local user's own and are not followed here.
    static std::optional<std::string> refusalReason(std::string_view fileName);

    /// root + "/" + fileName when fileName is safe and root is not empty;
    /// otherwise nullopt, with an error whose description reads
    /// "Refusing unsafe file name "<name>": <reason>".
    static std::optional<std::string> join(const std::string& root, std::string_view fileName,
                                           HVError* error = nullptr);
};

}  // namespace hv

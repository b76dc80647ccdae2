#pragma once
// Does a local file match a package's file entry, or must it be fetched or
// copied again? Stateless; callable from any thread.
#include "core/Plist.h"

#include <optional>
#include <string>

namespace hv {

class HVFileComparator {
public:
    /// True when the file must be updated: it is missing (or not a regular
    /// file), or its size differs from the entry's "fileSize" (an entry without
    /// one always differs). Reads only the file's attributes.
    static bool doesFileNeedUpdating(const std::string& path, const Plist& fileDetails);

    /// The size check, then, when asked and the sizes agree, the SHA-256 of the
    /// contents against the entry's "hash" (exact text). An entry without a
    /// digest passes the digest check.
    static bool doesFileNeedUpdating(const std::string& path, const Plist& fileDetails, bool performHashCheck);

    /// Why the file does not match, for the user; nullopt when it matches.
    /// Unlike the boolean check, an entry without a digest is reported when a
    /// digest check is asked for.
    /// An entry's "fileSize" as a whole number: integers, and reals holding a whole
    /// number (some writers store sizes that way); anything else counts as absent.
    static std::optional<std::int64_t> packageSize(const Plist& entry);

    /// The same checks for a file whose SHA-256 is already known (digested as it
    /// arrived): its size is looked at, its contents are not read again.
    static bool doesFileNeedUpdatingWithDigest(const std::string& path, const Plist& fileDetails,
                                               const std::string& sha256);
    static std::optional<std::string> reasonForFailureWithDigest(const std::string& path, const Plist& fileDetails,
                                                                 const std::string& sha256);
    static std::optional<std::string> reasonForFailure(const std::string& path, const Plist& fileDetails,
                                                       bool performHashCheck);
};

}  // namespace hv

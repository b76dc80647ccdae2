#pragma once
// Checks the local files of a package against it by reading every one of them:
// no digest cached in a package or an editor row is trusted. Files are digested
// on a few threads at once, largest first.
#include "core/Plist.h"

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace hv {

struct HVVerifiedFile {
    enum class Problem { Missing, OtherSize, OtherContent, Refused };
    std::size_t entry = 0;  // index among the package's file entries
    std::string name;       // the entry's "fileName"
    std::string path;       // where it is looked for here (empty when refused)
    Problem problem = Problem::Missing;
    std::string detail;  // sizes, digests or the refusal
};

struct HVVerifyResult {
    std::size_t checked = 0;
    std::vector<HVVerifiedFile> problems;  // in package order
    bool allMatch() const { return problems.empty(); }
};

class HVPackageVerifier {
public:
    /// Every file entry of package against the file it names here.
    static HVVerifyResult verify(const Plist& package, unsigned workers = 0, const std::atomic<bool>* cancel = nullptr);

    /// SHA-256 text of each file (none where it cannot be read), read by up to
    /// `workers` threads (0: one per core, at most 8).
    static std::vector<std::optional<std::string>> sha256OfFiles(const std::vector<std::string>& paths,
                                                                 unsigned workers = 0,
                                                                 const std::atomic<bool>* cancel = nullptr);

    /// The package with the cached digest of the given entries dropped (their
    /// modification date goes, so the next build reads those files again).
    static Plist forgettingDigests(Plist package, const std::vector<std::size_t>& entries);

    static const char* problemText(HVVerifiedFile::Problem problem);
};

}  // namespace hv

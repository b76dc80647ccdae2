/*
 * Compares a local file with a package entry by size and, when asked, by SHA-256 text. The boolean
 * checks run the size-only check first and read the file's digest only when the sizes agree and a
 * digest check is wanted. The reason functions share one helper that follows the same order and
 * returns a message for the first mismatch found. The WithDigest variants take a digest computed
 * earlier instead of reading the contents again.
 */
#include "packages/HVFileComparator.h"

#include "core/HVLog.h"
#include "packages/HVFileDigest.h"
#include "packages/HVPackageConstants.h"
#include "packages/HVSharingPackageFile.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>

namespace hv {
namespace {
// The size of a regular file at path; directories and missing files have none.
std::optional<std::int64_t> sizeOnDisk(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file counts with its target's size.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::int64_t>(st.st_size);
}

std::string orNull(const std::optional<std::int64_t>& value) {
    // Used in log and reason texts, so that an unknown size prints as "(null)".
    return value ? std::to_string(*value) : std::string("(null)");
}

// The entry's digest text, or nullopt when it has none (absent, not a string, or empty).
std::optional<std::string> packageHash(const Plist& entry) {
    auto hash = HVSharingPackageFile::stringValue(entry, kFileHashKey);
    if (!hash || hash->empty()) return std::nullopt;
    return hash;
}
// Lets the free helper reasonWith below call packageSize unqualified.
std::optional<std::int64_t> packageSize(const Plist& entry) { return HVFileComparator::packageSize(entry); }
}  // namespace

std::optional<std::int64_t> HVFileComparator::packageSize(const Plist& entry) {
    const Plist* value = entry.get(kFileSizeKey);
    if (!value) return std::nullopt;
    if (value->isInteger()) return value->integerValue();
    if (value->isReal()) {
        const double d = value->realValue();
        // A real counts only when it is finite, non-negative, whole and below about 2^63, so the
        // cast cannot overflow; for example 1048576.0 gives 1048576, while 10.5 or -1.0 count as
        // absent.
        if (std::isfinite(d) && d >= 0 && d < 9.2e18 && std::floor(d) == d) return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

bool HVFileComparator::doesFileNeedUpdating(const std::string& path, const Plist& fileDetails) {
    HVLog("HVFileComparator: doesFileNeedUpdating: Inspecting: {}", path);
    const auto existing = sizeOnDisk(path);
    const auto expected = packageSize(fileDetails);
    // Both sizes must be known and equal; a missing file or an entry without a usable size always
    // reports that an update is needed.
    if (existing && expected && *existing == *expected) return false;
    HVLog("HVFileComparator: doesFileNeedUpdating: File size is different for: {} existingSize: {} packageSize: {}",
          path, orNull(existing), orNull(expected));
    return true;
}

bool HVFileComparator::doesFileNeedUpdating(const std::string& path, const Plist& fileDetails, bool performHashCheck) {
    const bool sizeDiffers = doesFileNeedUpdating(path, fileDetails);
    // A size mismatch already decides the answer, and without a digest check the size result
    // stands.
    if (sizeDiffers || !performHashCheck) return sizeDiffers;
    const auto expected = packageHash(fileDetails);
    if (!expected) return false;
    // An unreadable file is digested as empty contents, so a file that vanished after the size
    // check is compared as the empty-input text.
    return HVFileDigest::sha256TextOfFile(path) != *expected;
}

namespace {
// The reason of both checks; the digest is read from the file only when it is
// not known and asked for.
std::optional<std::string> reasonWith(const std::string& path, const Plist& fileDetails, bool performHashCheck,
                                      const std::string* knownSHA256) {
    const auto existing = sizeOnDisk(path);
    // Unlike the boolean check, a missing file gets its own message before any sizes are compared.
    if (!existing) return fmt::format("File does not exist: {}", path);
    const auto expected = packageSize(fileDetails);
    if (!expected || *expected != *existing) {
        return fmt::format("File sizes are different. Expecting (package size): {} but the file size on disk is: {}",
                           orNull(expected), *existing);
    }
    if (!performHashCheck) return std::nullopt;
    const auto hash = packageHash(fileDetails);
    // A requested digest check on an entry without a hash is a failure here, while the boolean
    // checks let it pass.
    if (!hash) return std::string("Asked to compare the hash but the package doesn't have one.");
    // A known digest, when given, saves reading the file's contents again.
    const std::string actual = knownSHA256 ? *knownSHA256 : HVFileDigest::sha256TextOfFile(path);
    if (actual != *hash) {
        return fmt::format("File hashes are different. Expecting (package hash): {} but the file hash on disk is: {}",
                           *hash, actual);
    }
    return std::nullopt;
}
}  // namespace

std::optional<std::string> HVFileComparator::reasonForFailure(const std::string& path, const Plist& fileDetails,
                                                              bool performHashCheck) {
    return reasonWith(path, fileDetails, performHashCheck, nullptr);
}

bool HVFileComparator::doesFileNeedUpdatingWithDigest(const std::string& path, const Plist& fileDetails,
                                                      const std::string& sha256) {
    if (doesFileNeedUpdating(path, fileDetails)) return true;
    const auto expected = packageHash(fileDetails);
    // The supplied digest is compared only after the size check passes, and an entry without a
    // hash passes.
    return expected && sha256 != *expected;
}

std::optional<std::string> HVFileComparator::reasonForFailureWithDigest(const std::string& path,
                                                                        const Plist& fileDetails,
                                                                        const std::string& sha256) {
    // Always performs the digest check, so an entry lacking a hash gets a reason even though
    // doesFileNeedUpdatingWithDigest returns false for it.
    return reasonWith(path, fileDetails, true, &sha256);
}

}  // namespace hv

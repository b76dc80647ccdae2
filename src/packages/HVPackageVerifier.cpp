/*
 * Checks each file entry of a package against the local file it names, in two passes. verify()
 * first sorts out refused names, missing or non-regular files and size mismatches using only stat.
 * It then hands the remaining paths to sha256OfFiles(), whose digests come back in the same order
 * as the paths and are compared with each entry's stored hash. sha256OfFiles() spreads files over
 * threads that share one atomic cursor into a largest-first order. forgettingDigests() and
 * problemText() are standalone helpers for acting on and showing the result.
 */
#include "packages/HVPackageVerifier.h"

#include "packages/HVFileDigest.h"
#include "packages/HVPackageConstants.h"
#include "packages/HVPackageEntryBuilder.h"
#include "packages/HVSharingPackageFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <numeric>
#include <thread>

namespace hv {

std::vector<std::optional<std::string>> HVPackageVerifier::sha256OfFiles(const std::vector<std::string>& paths,
                                                                         unsigned workers,
                                                                         const std::atomic<bool>* cancel) {
    // One slot per path, filled by index, so the result keeps the order of paths whatever order
    // the files are read in; a slot stays empty when its file cannot be read or is never started.
    std::vector<std::optional<std::string>> digests(paths.size());
    if (paths.empty()) return digests;
    // Largest first, so that no thread is left with one big file at the end.
    std::vector<std::pair<std::uint64_t, std::size_t>> order;
    order.reserve(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        struct stat st {};
        // A file that cannot be stat'ed sorts as size 0, so it comes last.
        order.emplace_back(::stat(paths[i].c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0, i);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (workers == 0) workers = HVPackageEntryBuilder::defaultWorkerCount();
    // Never more threads than files: three paths with workers 8 give 3.
    workers = static_cast<unsigned>(std::min<std::size_t>(workers, paths.size()));
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        // Each post-increment hands one position of order to exactly one thread; a thread stops
        // once it draws a position past the end.
        for (std::size_t k = next++; k < order.size(); k = next++) {
            if (cancel && cancel->load(std::memory_order_relaxed)) return;
            const std::size_t i = order[k].second;
            if (const auto digest = HVFileDigest::sha256OfFile(paths[i], nullptr, cancel)) {
                digests[i] = digest->description();
            }
        }
    };
    std::vector<std::thread> threads;
    // The calling thread is one of the workers, so only workers - 1 threads are started.
    for (unsigned t = 1; t < workers; ++t) threads.emplace_back(work);
    work();
    for (auto& thread : threads) thread.join();
    return digests;
}

HVVerifyResult HVPackageVerifier::verify(const Plist& package, unsigned workers, const std::atomic<bool>* cancel) {
    HVVerifyResult result;
    const auto entries = HVSharingPackageFile::fileEntries(package);
    struct Candidate {
        std::size_t entry;
        std::string name, path, hash;
    };
    std::vector<Candidate> candidates;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Plist& entry = *entries[i];
        // Counts every entry, including those later reported as problems.
        ++result.checked;
        const std::string name = HVSharingPackageFile::stringValue(entry, kFileNameKey).value_or("");
        HVError error;
        const auto path = HVSharingPackageFile::localPathForEntry(entry, &error);
        if (!path) {
            result.problems.push_back({i, name, "", HVVerifiedFile::Problem::Refused, error.description});
            continue;
        }
        struct stat st {};
        if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            result.problems.push_back({i, name, *path, HVVerifiedFile::Problem::Missing, ""});
            continue;
        }
        const auto size = HVSharingPackageFile::integerValue(entry, kFileSizeKey);
        // An entry without a size counts as a mismatch.
        if (!size || *size != static_cast<std::int64_t>(st.st_size)) {
            result.problems.push_back({i, name, *path, HVVerifiedFile::Problem::OtherSize,
                                       "package " + (size ? std::to_string(*size) : std::string("(none)")) +
                                           " bytes, here " + std::to_string(st.st_size)});
            continue;
        }
        candidates.push_back({i, name, *path, HVSharingPackageFile::stringValue(entry, kFileHashKey).value_or("")});
    }
    std::vector<std::string> paths;
    paths.reserve(candidates.size());
    for (const auto& c : candidates) paths.push_back(c.path);
    // digests[k] belongs to candidates[k], since paths was filled in candidate order.
    const auto digests = sha256OfFiles(paths, workers, cancel);
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        const auto& c = candidates[k];
        if (!digests[k]) {
            result.problems.push_back({c.entry, c.name, c.path, HVVerifiedFile::Problem::Missing, "cannot be read"});
        } else if (*digests[k] != c.hash) {
            result.problems.push_back(
                {c.entry, c.name, c.path, HVVerifiedFile::Problem::OtherContent,
                 "package " + (c.hash.empty() ? std::string("(none)") : c.hash) + ", here " + *digests[k]});
        }
    }
    // Problems found by stat are appended during the first loop and digest problems after it, so
    // entry 3 missing and entry 1 with other content arrive as 3, 1; sorting by entry restores 1,
    // 3.
    std::stable_sort(result.problems.begin(), result.problems.end(),
                     [](const auto& a, const auto& b) { return a.entry < b.entry; });
    return result;
}

Plist HVPackageVerifier::forgettingDigests(Plist package, const std::vector<std::size_t>& entries) {
    Plist* files = package.get(kPackageFilesKey);
    if (!files || !files->isArray()) return package;
    std::size_t index = 0;
    // index counts only dictionary items, so the numbers in entries must count the same way.
    for (Plist& entry : *files->arrayItems()) {
        if (!entry.isDict()) continue;
        if (std::find(entries.begin(), entries.end(), index) != entries.end()) entry.remove(kFileModificationDateKey);
        ++index;
    }
    return package;
}

const char* HVPackageVerifier::problemText(HVVerifiedFile::Problem problem) {
    switch (problem) {
        case HVVerifiedFile::Problem::Missing:
            return "missing";
        case HVVerifiedFile::Problem::OtherSize:
            return "other size";
        case HVVerifiedFile::Problem::OtherContent:
            return "other content";
        case HVVerifiedFile::Problem::Refused:
            return "refused";
    }
    // Reached only for a value outside the four enumerators.
    return "";
}

}  // namespace hv

#include "packages/HVPackageEntryBuilder.h"

#include "core/HVConstants.h"
#include "core/HVDesktopUtil.h"
#include "core/HVLog.h"
#include "core/HVUtil.h"
#include "media/HVQTMetaData.h"
#include "packages/HVFileDigest.h"
#include "packages/HVPackageConstants.h"
#include "packages/HVReleaseDate.h"
#include "packages/HVSharingPackageFile.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace hv {
namespace {
using Date = Plist::Date;

struct MovieMetadata {
    bool isValidFile = false;
    std::string title;
    std::string year;
};

// Our movie reader is thread-safe, so the metadata is read on the calling thread
// rather than on the main thread.
MovieMetadata readMetadata(const std::string& path) {
    HVQTMetaData metadata(path);
    metadata.fetchQTMetaData();
    return {metadata.isValidFile(), metadata.title().value_or(""), metadata.year().value_or("")};
}

// Property lists keep dates to the second; comparing at that precision lets a
// package read back from disk hit the cache.
Date wholeSeconds(Date date) { return std::chrono::floor<std::chrono::seconds>(date); }

std::optional<std::string> digestText(const std::string& path, const std::atomic<bool>* cancel, bool& cancelled,
                                      const HVFileDigest::ChunkRead& onChunk) {
    HVError error;
    if (auto digest = HVFileDigest::sha256OfFile(path, &error, cancel, onChunk)) return digest->description();
    if (cancel && cancel->load()) {
        cancelled = true;
        return std::nullopt;
    }
    // An unreadable file still gets an entry: the digest of empty contents.
    HVLog("buildFileDictionary: cannot read {}", error.description);
    return HVFileDigest::emptySHA256Text();
}
}  // namespace

std::optional<Plist> HVPackageEntryBuilder::buildEntry(const std::string& path, const Plist* cache,
                                                       const std::atomic<bool>* cancel,
                                                       const HVFileDigest::ChunkRead& onChunk) {
    using File = HVSharingPackageFile;
    const Plist noCache = Plist::dict();
    const Plist& c = cache ? *cache : noCache;

    Plist entry = Plist::dict();
    entry.set(kFileNameKey, HVDesktopUtil::trimAbsolutePath(path));

    std::optional<Date> modified;
    std::optional<std::int64_t> size;
    bool regularFile = false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        regularFile = S_ISREG(st.st_mode);
        size = static_cast<std::int64_t>(st.st_size);
        entry.set(kFileSizeKey, *size);
        modified =
            wholeSeconds(Date(std::chrono::duration_cast<Date::duration>(std::chrono::seconds(st.st_mtim.tv_sec))));
    }

    std::optional<std::string> title = File::stringValue(c, kFileTitleKey);
    const std::optional<Date> cachedRelease = File::dateValue(c, kFileReleaseDateKey);
    const std::optional<Date> cachedModified = File::dateValue(c, kFileModificationDateKey);
    const std::optional<std::int64_t> cachedSize = File::integerValue(c, kFileSizeKey);
    std::optional<Date> release;

    bool cancelled = false;
    std::optional<std::string> hash;
    // A file rewritten within the same second keeps its date: the size must agree too.
    if (cachedModified && modified && wholeSeconds(*cachedModified) == *modified && cachedSize && size &&
        *cachedSize == *size) {
        hash = File::stringValue(c, kFileHashKey);
        // An empty text is no digest at all.
        if (!hash || hash->empty()) hash = digestText(path, cancel, cancelled, onChunk);
        HVLog("buildFileDictionary: using cached hash");
    } else {
        hash = digestText(path, cancel, cancelled, onChunk);
        HVLog("buildFileDictionary: generating hash");
        // Only regular files can be movies; opening anything else (a FIFO) could block.
        if (!cancelled && regularFile) {
            const MovieMetadata metadata = readMetadata(path);
            if (metadata.isValidFile) {
                if (!metadata.title.empty()) title = metadata.title;
                if (const auto year =
                        metadata.year.empty() ? std::nullopt : HVReleaseDate::dateFromMetadataYear(metadata.year)) {
                    release = std::chrono::floor<Date::duration>(*year);
                }
            }
        }
    }
    if (cancelled) return std::nullopt;

    if (modified) entry.set(kFileModificationDateKey, Plist(*modified));
    entry.set(kFileHashKey, *hash);
    if (cachedRelease) release = cachedRelease;
    if (release) entry.set(kFileReleaseDateKey, Plist(*release));
    entry.set(kFileTitleKey, title && !title->empty() ? *title : HVUtil::lastPathComponent(path));
    if (path.ends_with(kiOSDatabaseExtension)) entry.set(kFileiOSDatabaseKey, true);
    return entry;
}

unsigned HVPackageEntryBuilder::defaultWorkerCount() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

std::optional<std::vector<Plist>> HVPackageEntryBuilder::buildEntries(
    const std::vector<HVPackageEntryRequest>& requests, unsigned workers, const Progress& progress,
    const std::atomic<bool>* cancel, const Activity& activity) {
    return buildAll(requests, nullptr, nullptr, workers, progress, cancel, activity);
}

bool HVPackageEntryBuilder::buildEntriesHandingOver(const std::vector<HVPackageEntryRequest>& requests,
                                                    const Take& take, const CacheLookup& cacheFor, unsigned workers,
                                                    const Progress& progress, const std::atomic<bool>* cancel,
                                                    const Activity& activity) {
    return buildAll(requests, &take, &cacheFor, workers, progress, cancel, activity).has_value();
}

std::optional<std::vector<Plist>> HVPackageEntryBuilder::buildAll(const std::vector<HVPackageEntryRequest>& requests,
                                                                  const Take* take, const CacheLookup* cacheFor,
                                                                  unsigned workers, const Progress& progress,
                                                                  const std::atomic<bool>* cancel,
                                                                  const Activity& activity) {
    const std::size_t total = requests.size();
    const auto isCancelled = [cancel] { return cancel && cancel->load(); };
    const auto build = [&](std::size_t i) {
        HVFileDigest::ChunkRead onChunk;
        if (activity) {
            activity(i, 0, 0);
            onChunk = [&activity, i](std::uint64_t read, std::uint64_t size) { activity(i, read, size); };
        }
        if (requests[i].cache || !cacheFor || !*cacheFor) {
            return buildEntry(requests[i].path, requests[i].cache ? &*requests[i].cache : nullptr, cancel, onChunk);
        }
        const std::optional<Plist> cache = (*cacheFor)(i);
        return buildEntry(requests[i].path, cache ? &*cache : nullptr, cancel, onChunk);
    };

    std::vector<std::optional<Plist>> results(total);
    // A finished entry goes to take, if any; its slot then only records that it is done.
    const auto handOver = [&](std::size_t i) {
        if (take) (*take)(i, std::exchange(*results[i], Plist()));
    };
    if (workers == 0) workers = defaultWorkerCount();
    workers = static_cast<unsigned>(std::min<std::size_t>(workers, total));

    if (workers <= 1) {
        for (std::size_t i = 0; i < total && !isCancelled(); ++i) {
            results[i] = build(i);
            if (!results[i]) break;
            if (progress) progress(i + 1, total, i, *results[i]);
            handOver(i);
        }
    } else {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::size_t> finished;
        std::size_t next = 0;
        // Largest files first: a big video started last would leave the other
        // workers idle while it is digested alone.
        std::vector<std::size_t> order(total);
        std::vector<std::int64_t> sizes(total, 0);
        // A size from a package is only a claim: held to what a sum of a few cannot overflow.
        const auto claimed = [](std::int64_t size) { return std::clamp<std::int64_t>(size, 0, std::int64_t{1} << 50); };
        for (std::size_t i = 0; i < total; ++i) {
            order[i] = i;
            const Plist* cachedSize = requests[i].cache ? requests[i].cache->get(kFileSizeKey) : nullptr;
            if (cachedSize && cachedSize->isInteger()) {
                sizes[i] = claimed(cachedSize->integerValue());
            } else if (requests[i].sizeHint) {
                sizes[i] = claimed(*requests[i].sizeHint);
            } else if (struct stat st{}; ::stat(requests[i].path.c_str(), &st) == 0) {
                sizes[i] = st.st_size;
            }
        }
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
        unsigned running = workers;
        // Workers wait while this many finished files are not reported yet: a
        // caller's thread that falls behind (a busy machine) must not let every
        // entry of a large list pile up.
        const std::size_t maxUnreported = std::size_t{32} * workers;
        std::condition_variable roomCv;
        // Small files are taken a few at a time: one lock and one wake-up for
        // each would cost more than a file whose digest is cached.
        constexpr std::size_t kBatchFiles = 16;
        constexpr std::int64_t kBatchBytes = 1 << 20;

        const auto work = [&] {
            std::vector<std::size_t> batch;
            std::vector<std::optional<Plist>> built;
            while (true) {
                batch.clear();
                {
                    std::unique_lock lock(mutex);
                    roomCv.wait(lock, [&] { return finished.size() < maxUnreported || isCancelled(); });
                    if (next >= total || isCancelled()) break;
                    std::int64_t bytes = 0;
                    do {
                        bytes += sizes[order[next]];
                        batch.push_back(order[next++]);
                    } while (next < total && batch.size() < kBatchFiles && bytes + sizes[order[next]] <= kBatchBytes);
                }
                built.clear();
                for (const std::size_t i : batch) {
                    built.push_back(build(i));
                    if (!built.back() || isCancelled()) break;
                }
                std::lock_guard lock(mutex);
                for (std::size_t k = 0; k < built.size(); ++k) {
                    results[batch[k]] = std::move(built[k]);
                    finished.push_back(batch[k]);
                }
                // Files of the batch never started count as failed: the build ends.
                for (std::size_t k = built.size(); k < batch.size(); ++k) finished.push_back(batch[k]);
                cv.notify_one();
            }
            std::lock_guard lock(mutex);
            --running;
            cv.notify_one();
        };
        std::vector<std::thread> threads;
        threads.reserve(workers);
        for (unsigned w = 0; w < workers; ++w) threads.emplace_back(work);

        // Progress is reported here, on the caller's thread, never on a worker.
        std::size_t done = 0;
        std::deque<std::size_t> reporting;
        std::unique_lock lock(mutex);
        while (true) {
            cv.wait(lock, [&] { return !finished.empty() || running == 0; });
            if (finished.empty()) break;
            reporting.swap(finished);
            roomCv.notify_all();
            lock.unlock();
            for (const std::size_t i : reporting) {
                if (!results[i]) continue;
                ++done;
                if (progress) progress(done, total, i, *results[i]);
                handOver(i);
            }
            reporting.clear();
            lock.lock();
        }
        lock.unlock();
        for (auto& t : threads) t.join();
    }

    if (isCancelled()) return std::nullopt;
    if (take) {
        for (const auto& r : results) {
            if (!r) return std::nullopt;
        }
        return std::vector<Plist>{};
    }
    std::vector<Plist> entries;
    entries.reserve(total);
    for (auto& r : results) {
        if (!r) return std::nullopt;
        entries.push_back(std::move(*r));
    }
    return entries;
}

}  // namespace hv

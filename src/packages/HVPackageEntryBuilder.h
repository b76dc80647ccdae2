#pragma once
// Builds package file entries: one at a time for buildFileDictionary(), or a
// whole list at once on a small pool of worker threads for the package builder.
#include "core/Plist.h"
#include "packages/HVFileDigest.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace hv {

/// One file to build an entry for: its absolute path and, when the package
/// already listed it, the previous entry or editor row as the digest cache.
struct HVPackageEntryRequest {
    std::string path;
    std::optional<Plist> cache;
    /// The size last known for the file (a row's "fileSize"): it only orders the
    /// work, so that a large list is not stat'ed twice; the file itself is
    /// stat'ed when its entry is built.
    std::optional<std::int64_t> sizeHint = std::nullopt;
};

class HVPackageEntryBuilder {
public:
    /// Called once per finished file, on the thread that called buildEntries():
    /// how many are finished, how many there are, and which request just finished.
    using Progress =
        std::function<void(std::size_t finished, std::size_t total, std::size_t index, const Plist& entry)>;
    /// Called on the thread that builds the file: once as it starts (0 and 0), then
    /// after each chunk digested (bytes read, file size). Several files may be under
    /// way at once, on different threads.
    using Activity = std::function<void(std::size_t index, std::uint64_t bytesRead, std::uint64_t fileSize)>;

    /// The entry for the file at path. When cache's "fileModificationDate"
    /// equals the file's (to the second, as a property list stores dates) and its
    /// "fileSize" the file's size, the cached "hash" is kept and the file is not read; otherwise the file is
    /// digested in chunks and its movie metadata read. nullopt only when cancel
    /// became true while the file was read.
    static std::optional<Plist> buildEntry(const std::string& path, const Plist* cache,
                                           const std::atomic<bool>* cancel = nullptr,
                                           const HVFileDigest::ChunkRead& onChunk = {});

    /// Worker threads used when none are asked for: the cores, at most 8.
    static unsigned defaultWorkerCount();

    /// Entries for all requests, in request order, built by up to `workers`
    /// threads (0 = defaultWorkerCount()), largest files first. cancel is checked between files (and
    /// between the chunks of a large file); once it is true no further file is
    /// started and the result is nullopt.
    static std::optional<std::vector<Plist>> buildEntries(const std::vector<HVPackageEntryRequest>& requests,
                                                          unsigned workers = 0, const Progress& progress = {},
                                                          const std::atomic<bool>* cancel = nullptr,
                                                          const Activity& activity = {});
    /// Takes each finished entry (on the calling thread, right after progress).
    using Take = std::function<void(std::size_t index, Plist&& entry)>;
    /// The cache of a request that has none, asked for on the thread that builds
    /// it, just before.
    using CacheLookup = std::function<std::optional<Plist>(std::size_t index)>;
    /// The same, handing each entry over as it is finished rather than keeping
    /// them all, and taking each cache only while its file is built: a large
    /// list is never held twice. False when cancelled.
    static bool buildEntriesHandingOver(const std::vector<HVPackageEntryRequest>& requests, const Take& take,
                                        const CacheLookup& cacheFor, unsigned workers = 0,
                                        const Progress& progress = {}, const std::atomic<bool>* cancel = nullptr,
                                        const Activity& activity = {});

private:
    static std::optional<std::vector<Plist>> buildAll(const std::vector<HVPackageEntryRequest>& requests,
                                                      const Take* take, const CacheLookup* cacheFor, unsigned workers,
                                                      const Progress& progress, const std::atomic<bool>* cancel,
                                                      const Activity& activity);
};

}  // namespace hv

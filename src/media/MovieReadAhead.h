#pragma once
// Reads the metadata and the movie of a list of files on a thread of its own, in
// list order and a bounded number of files ahead of the one consuming them, so
// that what the consumer does with each file overlaps the reading of the next.
#include "media/HVQTMetaData.h"
#include "media/MovieFile.h"

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hv {

class MovieReadAhead {
public:
    /// What the reader found for one path: fetchQTMetaData's result and, when the
    /// file opened as a movie, its duration and chapters. Only these are kept, so
    /// that readings waiting in the window stay small.
    struct Reading {
        HVQTMetaData metadata{std::string()};
        bool opened = false;
        MovieTime duration;
        std::vector<MovieChapter> chapters;
    };

    /// Starts reading `paths` at once; an empty path is passed over (its reading
    /// stays empty). At most `window` readings wait for the consumer.
    explicit MovieReadAhead(std::vector<std::string> paths, std::size_t window = 512);
    /// Stops the reader after the file it is reading, and waits for it.
    ~MovieReadAhead();
    MovieReadAhead(const MovieReadAhead&) = delete;
    MovieReadAhead& operator=(const MovieReadAhead&) = delete;

    /// The reading of paths[index], waiting for it when needed. Indexes are taken in
    /// increasing order; readings passed over are dropped. Throws std::out_of_range
    /// for an index below a taken one or past the list.
    Reading take(std::size_t index);

    /// Hands a used reading back so that the reader frees it: memory is freed
    /// fastest by the thread that allocated it.
    void giveBack(Reading&& reading);

    /// Reads one file the way the reader does.
    static Reading read(const std::string& path);

private:
    void run();

    const std::vector<std::string> paths_;
    std::mutex mutex_;
    std::condition_variable readerWake_;
    std::condition_variable consumerWake_;
    /// Readings of paths_[first_] .. paths_[first_ + count_ - 1], at index % size.
    std::vector<Reading> ring_;
    std::size_t count_ = 0;
    /// Readings given back or passed over, freed by the reader.
    std::vector<Reading> spent_;
    std::size_t first_ = 0;
    bool stop_ = false;
    static constexpr std::size_t kBatch = 16;
    static constexpr std::size_t kNobody = static_cast<std::size_t>(-1);
    /// The index the sleeping consumer waits to see read, or kNobody.
    std::size_t consumerWaitsFor_ = kNobody;
    bool readerWaiting_ = false;
    std::thread thread_;
};

}  // namespace hv

#include "media/MovieReadAhead.h"

#include "core/HVLog.h"

#include <algorithm>
#include <stdexcept>

namespace hv {

MovieReadAhead::MovieReadAhead(std::vector<std::string> paths, std::size_t window)
    : paths_(std::move(paths)), ring_(std::max<std::size_t>(std::min(window, paths_.size()), 2)) {
    thread_ = std::thread([this] { run(); });
}

MovieReadAhead::~MovieReadAhead() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    readerWake_.notify_all();
    thread_.join();
}

MovieReadAhead::Reading MovieReadAhead::read(const std::string& path) {
    Reading reading{HVQTMetaData(path)};
    if (path.empty()) return reading;
    reading.metadata.fetchQTMetaData();
    if (!reading.metadata.isValidFile()) return reading;
    if (const auto movie = MovieFile::openFile(path)) {
        reading.opened = true;
        reading.duration = movie->duration();
        reading.chapters = movie->chapters();
    }
    return reading;
}

// Readings are handed over in batches (waking a sleeping thread for every file
// would cost about as much as reading it), and they come back to this thread to
// be freed: memory freed by another thread than the one that allocated it makes
// both threads wait on the allocator.
void MovieReadAhead::run() {
    std::vector<Reading> spent;
    for (std::size_t index = 0; index < paths_.size(); ++index) {
        {
            std::unique_lock lock(mutex_);
            spent.swap(spent_);
            if (count_ == ring_.size()) {
                readerWaiting_ = true;
                readerWake_.wait(lock, [&] { return stop_ || count_ <= ring_.size() / 2; });
                readerWaiting_ = false;
            }
            if (stop_) return;
        }
        spent.clear();
        Reading reading;
        try {
            reading = read(paths_[index]);
        } catch (const std::exception& e) {
            // The consumer sees a file that is not a movie.
            HVLog("MovieReadAhead: cannot read {}: {}", paths_[index], e.what());
            reading = Reading{HVQTMetaData(paths_[index])};
        }
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            ring_[index % ring_.size()] = std::move(reading);
            ++count_;
            const std::size_t readUpTo = first_ + count_;
            wake = consumerWaitsFor_ != kNobody && (readUpTo > consumerWaitsFor_ || readUpTo == paths_.size());
        }
        if (wake) consumerWake_.notify_one();
    }
    // Everything is read: go on freeing what comes back until the end.
    std::unique_lock lock(mutex_);
    while (true) {
        readerWake_.wait(lock, [&] { return stop_ || spent_.size() >= kBatch; });
        spent.swap(spent_);
        const bool stopping = stop_;
        lock.unlock();
        spent.clear();
        if (stopping) return;
        lock.lock();
    }
}

MovieReadAhead::Reading MovieReadAhead::take(std::size_t index) {
    std::unique_lock lock(mutex_);
    if (index < first_ || index >= paths_.size()) throw std::out_of_range("MovieReadAhead::take: index out of order");
    while (true) {
        // Readings passed over go back to the reader; that also makes room.
        while (count_ > 0 && first_ < index) {
            spent_.push_back(std::move(ring_[first_ % ring_.size()]));
            ++first_;
            --count_;
        }
        if (first_ + count_ > index) break;
        if (readerWaiting_) readerWake_.notify_one();
        // Sleep until a batch is ready (no more than the window holds), or the list is read.
        consumerWaitsFor_ = std::min({index + kBatch, first_ + ring_.size() - 1, paths_.size() - 1});
        consumerWake_.wait(lock, [&] {
            const std::size_t readUpTo = first_ + count_;
            return readUpTo > consumerWaitsFor_ || readUpTo == paths_.size();
        });
        consumerWaitsFor_ = kNobody;
    }
    Reading reading = std::move(ring_[first_ % ring_.size()]);
    ++first_;
    --count_;
    const bool wake = readerWaiting_ && count_ <= ring_.size() / 2;
    lock.unlock();
    if (wake) readerWake_.notify_one();
    return reading;
}

void MovieReadAhead::giveBack(Reading&& reading) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        spent_.push_back(std::move(reading));
        wake = first_ + count_ == paths_.size() && spent_.size() >= kBatch;
    }
    if (wake) readerWake_.notify_one();
}

}  // namespace hv

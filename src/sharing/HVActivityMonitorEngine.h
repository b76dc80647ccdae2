#pragma once
// What the activity monitor lists, without its window: the records of sharing
// starts and stops, download attempts and failed logins, newest first, bounded.
// Records are posted from the server's connection thread, so every change and
// every read holds the lock.
#include "core/MainThreadGate.h"
#include "core/NotificationCenter.h"
#include "core/Plist.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hv {

class HVActivityMonitorEngine {
public:
    static constexpr std::size_t kMaxRecords = 1000;

    /// Starts observing the three activity notifications; changed() runs on the main
    /// thread after each change (coalesced while earlier calls are pending).
    explicit HVActivityMonitorEngine(std::function<void()> changed = {});
    ~HVActivityMonitorEngine();
    HVActivityMonitorEngine(const HVActivityMonitorEngine&) = delete;
    HVActivityMonitorEngine& operator=(const HVActivityMonitorEngine&) = delete;

    /// Puts the record on top; once more than maxRecords are listed, the oldest goes.
    void addEvent(const Plist& record);
    void clearRecords();
    std::vector<Plist> records() const;
    std::size_t count() const;

    /// What changed since an earlier snapshot (a default one for the first): the records
    /// added since, newest first, or every record when the list was cleared since.
    struct Snapshot {
        std::uint64_t added = 0;   // records ever added
        std::uint64_t clears = 0;  // times the list was cleared
        std::size_t count = 0;     // records listed now
        bool cleared = false;      // newest is the whole list, not an addition to it
        std::vector<Plist> newest;
    };
    Snapshot changesSince(const Snapshot& before) const;
    std::size_t maxRecords() const { return kMaxRecords; }

    /// The "When" column: a record's date in the locale's short date style with the
    /// time to the second, the same for every kind of record; a text is shown as it is.
    static std::string whenText(const Plist& when);

private:
    void announceChange();

    mutable std::recursive_mutex mutex_;
    std::deque<Plist> records_;
    std::uint64_t added_ = 0;
    std::uint64_t clears_ = 0;
    std::function<void()> changed_;
    MainThreadGate gate_;
    std::vector<ScopedObserver> observers_;
};

}  // namespace hv

/*
 * Collects activity records from three notifications into a newest-first deque under a recursive
 * mutex. Each change bumps a counter and asks gate_ to run the changed callback. A view can call
 * changesSince with its previous Snapshot to fetch only the records added since. Counters that
 * only grow (added_, clears_) let it tell an addition from a clear.
 */
#include "sharing/HVActivityMonitorEngine.h"

#include "core/HVConstants.h"
#include "core/HVLog.h"
#include "core/MainQueue.h"
#include "net/server/HVActivityRecord.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <any>
#include <memory>

namespace hv {

HVActivityMonitorEngine::HVActivityMonitorEngine(std::function<void()> changed) : changed_(std::move(changed)) {
    for (const char* name : {kSharingNotification, kUserLoginAttemptNotification, kFileDownloadAttemptNotification}) {
        // Only notifications whose object holds a Plist are recorded, and any other object is
        // ignored.
        observers_.emplace_back(name, [this](const Notification& note) {
            if (const auto* record = std::any_cast<Plist>(&note.object)) addEvent(*record);
        });
    }
}

HVActivityMonitorEngine::~HVActivityMonitorEngine() {
    // Observers go first so no notification can add a record and announce it after the gate is
    // closed.
    observers_.clear();
    gate_.close();
}

void HVActivityMonitorEngine::addEvent(const Plist& record) {
    const Plist* who = record.get(HVActivityRecord::kWhoKey);
    const Plist* what = record.get(HVActivityRecord::kWhatKey);
    HVLog("HVActivityMonitorWindowController: addEvent: {}: {}", who ? who->stringValue() : "",
          what ? what->stringValue() : "");
    {
        std::lock_guard lock(mutex_);
        // The size is checked before the push. At 1000 records nothing is dropped and the list
        // reaches 1001, and from then on each add pushes one and pops one, so it stays at 1001.
        const bool full = records_.size() > kMaxRecords;
        records_.push_front(record);
        // added_ counts every record ever added, including ones later dropped, so changesSince can
        // subtract snapshots.
        ++added_;
        if (full) records_.pop_back();
    }
    announceChange();
}

void HVActivityMonitorEngine::clearRecords() {
    {
        std::lock_guard lock(mutex_);
        records_.clear();
        ++clears_;
    }
    announceChange();
}

std::vector<Plist> HVActivityMonitorEngine::records() const {
    std::lock_guard lock(mutex_);
    return {records_.begin(), records_.end()};
}

HVActivityMonitorEngine::Snapshot HVActivityMonitorEngine::changesSince(const Snapshot& before) const {
    std::lock_guard lock(mutex_);
    Snapshot now;
    now.added = added_;
    now.clears = clears_;
    now.count = records_.size();
    now.cleared = clears_ != before.clears;
    // For example, before.added = 5 and added_ = 8 give the three newest. If the difference
    // exceeds the list (records dropped), it is clamped to the current size.
    const std::uint64_t fresh = now.cleared ? records_.size() : added_ - before.added;
    const auto n = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(fresh, records_.size()));
    now.newest.assign(records_.begin(), records_.begin() + n);
    return now;
}

std::size_t HVActivityMonitorEngine::count() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

void HVActivityMonitorEngine::announceChange() {
    if (!changed_) return;
    // A burst of downloads is one table refresh, not one per record.
    gate_.callCoalesced(changed_);
}

std::string HVActivityMonitorEngine::whenText(const Plist& when) {
    const auto date = when.dateValue();
    if (!date) return when.stringValue();
    // Medium time style: the short one drops the seconds, and requests come many a minute.
    // Made again only when the locale or the time zone changed: making a format costs far
    // more than using it, and a busy server's list formats a date for every request.
    struct Cached {
        std::string locale;
        std::unique_ptr<icu::TimeZone> zone;
        std::unique_ptr<icu::DateFormat> format;
    };
    thread_local Cached cached;
    const icu::Locale& locale = icu::Locale::getDefault();
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    // The format is rebuilt when it is missing, the locale name differs, either zone is null, or
    // the zones differ. A null default zone therefore forces a rebuild on every call.
    if (!cached.format || cached.locale != locale.getName() || !zone || !cached.zone || *zone != *cached.zone) {
        cached.format.reset(
            icu::DateFormat::createDateTimeInstance(icu::DateFormat::kShort, icu::DateFormat::kMedium, locale));
        cached.locale = locale.getName();
        cached.zone = std::move(zone);
    }
    // A format that ICU could not create gives an empty text, and the next call tries again.
    if (!cached.format) return {};
    icu::UnicodeString text;
    cached.format->format(
        static_cast<UDate>(std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch()).count()),
        text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace hv

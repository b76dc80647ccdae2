#pragma once
// What the iOS databases page does, without the page: the load list with its
// switches, the packages offered for generation, starting and stopping a run,
// deleting a database, saving the list.
#include "core/MainThreadGate.h"
#include "core/NotificationCenter.h"
#include "core/Plist.h"
#include "database/HViOSDatabaseGeneratorUtil.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hv {

/// The page's side: every call arrives on the main thread.
class HVDatabaseListListener {
public:
    virtual ~HVDatabaseListListener() = default;
    virtual void databasesToLoadChanged() = 0;
    virtual void syncPackagesChanged() = 0;
    virtual void startOrStopTitleChanged(const std::string& title) = 0;
    virtual void statusChanged(const std::string& text) = 0;
    virtual void progressChanged(double value, double max) = 0;
};

class HVDatabaseListEngine : public HViOSDatabaseGeneratorUtilDelegate, public HVGeneratorProgress {
public:
    static constexpr const char* kSelectOne = "Select One";
    static constexpr const char* kStart = "Start";
    static constexpr const char* kStop = "Stop";

    HVDatabaseListEngine(HVDatabaseListListener& listener, HVDatabaseHost* host);
    ~HVDatabaseListEngine() override;

    /// Reads the load list, fills the packages and starts listening for new ones.
    void awakeFromNib();

    const Plist::ArrayItems& databasesToLoad() const { return databasesToLoad_; }
    /// A switch changed on the page; kept until saved, also across reloads of the list.
    void setShouldLoad(std::size_t row, bool shouldLoad);
    /// Reads the load list again (others add databases to it), keeping the unsaved switches.
    void reloadDatabasesToLoad();
    /// "Select One" followed by the local packages; entries carry "title" and "statusImage".
    const std::vector<Plist>& syncPackages() const { return syncPackages_; }
    const std::string& startOrStopTitle() const { return startOrStopTitle_; }
    bool isRunning() const { return generator_ != nullptr; }

    /// The start/stop button with the pop-up showing `selectedTitle`.
    void generateiOSDatabase(const std::string& selectedTitle);
    void populateSyncPackages();
    void deleteClickedRow(std::size_t row);
    void saveChanges();
    void handleNewDatabaseNotification(const std::string& path);

    // Generator delegate and progress (called on the run's thread).
    void doneWithAction() override;
    void setMaxValue(double max) override;
    double maxValue() const override { return max_.load(); }
    void incrementBy(double delta) override;
    void reset() override;
    void setStatus(const std::string& text) override;

private:
    void newAddHVMediasToiOSDatabase(std::string packageName);
    /// The list on disk with the unsaved switches applied.
    Plist::ArrayItems currentList() const;
    static std::string nameOf(const Plist& entry);
    void writeList(const Plist::ArrayItems& entries);
    void reportProgress();

    HVDatabaseListListener& listener_;
    HVDatabaseHost* host_;
    Plist::ArrayItems databasesToLoad_;
    std::vector<Plist> syncPackages_;
    std::string startOrStopTitle_ = kStart;
    std::unique_ptr<HViOSDatabaseGeneratorUtil> generator_;
    std::thread runThread_;
    std::atomic<double> value_{0};
    std::atomic<double> max_{100};
    ScopedObserver newDatabaseObserver_;
    ScopedObserver newPackageObserver_;
    ScopedObserver listChangedObserver_;
    /// Switches changed on the page and not saved yet, by database name.
    std::map<std::string, bool> unsavedShouldLoad_;
    /// Cleared when the engine goes away, so late main-queue work does nothing.
    MainThreadGate gate_;
};

}  // namespace hv

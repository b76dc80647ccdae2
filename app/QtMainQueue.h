#pragma once
// Carries the main queue on the Qt event loop: posted work and timers run on
// the GUI thread.
#include "core/MainQueue.h"

#include <QObject>
#include <QTimer>

#include <map>
#include <mutex>

class QtMainQueue final : public QObject, public hv::MainQueueBackend {
    Q_OBJECT
public:
    /// Installs a backend on the calling (GUI) thread.
    static std::shared_ptr<QtMainQueue> install();

    void post(std::function<void()> fn) override;
    hv::TimerId addTimer(std::chrono::nanoseconds interval, bool repeats, std::function<void()> fn) override;
    void cancelTimer(hv::TimerId id) override;

private:
    std::mutex mutex_;
    std::map<hv::TimerId, QTimer*> timers_;
    hv::TimerId next_ = 1;
};

/*
 * Runs the main queue's work on the Qt event loop: post() hands closures to Qt as queued calls on
 * this object, so they run on the thread that owns it, the GUI thread, since install() creates it
 * there. Timers are QTimers made by a posted closure and kept in an id map that is guarded by
 * mutex_, so ids can be handed out from any thread before the timer exists. Creating and
 * cancelling both go through post(), so for calls made from one thread a cancel runs after the
 * creation it follows.
 */
#include "QtMainQueue.h"

#include <QMetaObject>

std::shared_ptr<QtMainQueue> QtMainQueue::install() {
    auto queue = std::make_shared<QtMainQueue>();
    hv::MainQueue::install(queue);
    return queue;
}

void QtMainQueue::post(std::function<void()> fn) {
    QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
}

hv::TimerId QtMainQueue::addTimer(std::chrono::nanoseconds interval, bool repeats, std::function<void()> fn) {
    hv::TimerId id;
    {
        std::lock_guard lock(mutex_);
        // Ids start at 1 and are taken under the lock, so callers on different threads never get
        // the same id.
        id = next_++;
    }
    // duration_cast truncates: 1500 µs becomes 1 ms, and anything under 1 ms becomes 0.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval);
    // Timers are QObjects of the GUI thread; create them there.
    post([this, id, ms, repeats, fn = std::move(fn)] {
        auto* timer = new QTimer(this);
        timer->setSingleShot(!repeats);
        timer->setInterval(static_cast<int>(ms.count()));
        connect(timer, &QTimer::timeout, this, [this, id, repeats, fn] {
            fn();
            // A single-shot timer removes itself after firing, so its map entry and QTimer do not
            // stay behind.
            if (!repeats) cancelTimer(id);
        });
        {
            std::lock_guard lock(mutex_);
            timers_[id] = timer;
        }
        timer->start();
    });
    return id;
}

void QtMainQueue::cancelTimer(hv::TimerId id) {
    post([this, id] {
        QTimer* timer = nullptr;
        {
            std::lock_guard lock(mutex_);
            auto it = timers_.find(id);
            // An unknown id, or one already cancelled, is ignored.
            if (it == timers_.end()) return;
            timer = it->second;
            timers_.erase(it);
        }
        timer->stop();
        // deleteLater rather than delete, because this may run inside the timer's own timeout
        // handler.
        timer->deleteLater();
    });
}

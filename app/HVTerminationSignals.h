#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

/// Turns SIGTERM, SIGINT and SIGHUP (a logout, a shutdown, Ctrl+C in the terminal) into a
/// call on the main thread, so the process ends through the normal quit sequence. A
/// second signal while that runs ends the process the default way.
class HVTerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit HVTerminationSignals(std::function<void(int)> onSignal, QObject* parent = nullptr);
    ~HVTerminationSignals() override;

private:
    void readSignal();

    std::function<void(int)> onSignal_;
    QSocketNotifier* notifier_ = nullptr;
};

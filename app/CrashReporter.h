#pragma once
// The least form of crash reporting: each run writes its log to a file and a
// marker that a clean exit removes. A marker found at the next start means the
// previous run ended uncleanly, and the user is offered that run's log.
#include <QString>

class QWidget;

class CrashReporter {
public:
    static CrashReporter& sharedReporter();

    /// Starts this run's log file and marker; remembers whether the last run ended cleanly.
    void startRun();
    /// Removes the marker: the run ended cleanly.
    void endRun();
    /// Offers the previous run's log when that run did not end cleanly.
    void reportIfCrash(QWidget* parent = nullptr);
    /// Opens a mail draft to the makers with the version and system filled in.
    void reportFeedback();

    bool previousRunCrashed() const { return previousRunCrashed_; }
    QString logPath() const;
    QString previousLogPath() const;
    QString markerPath() const;
    /// The mail draft's address.
    QString feedbackURL() const;

private:
    bool previousRunCrashed_ = false;
};

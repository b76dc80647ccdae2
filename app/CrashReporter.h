#pragma once
// The least form of crash reporting: each run writes its log to a file of its own
// in $XDG_STATE_HOME/Halvena/ (the last few runs are kept) and a marker, naming
// that file, which a clean exit removes. A marker found at the next start means the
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
    /// How many runs' logs are kept, this run's included.
    static constexpr int kKeptLogs = 5;

    /// $XDG_STATE_HOME/Halvena (~/.local/state/Halvena when unset).
    QString logDirectory() const;
    /// This run's log file (empty before startRun).
    QString logPath() const { return logPath_; }
    /// The log of the run before this one (empty when there is none).
    QString previousLogPath() const { return previousLogPath_; }
    QString markerPath() const;
    /// The mail draft's address.
    QString feedbackURL() const;

private:
    bool previousRunCrashed_ = false;
    QString logPath_;
    QString previousLogPath_;
};

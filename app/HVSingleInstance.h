#pragma once
// One running application per user. The first start listens on a local socket in
// the user's runtime folder; a later start finds it there, asks it to bring its
// window to the front, and ends without touching the running instance's files
// (log, crash marker, stores).
#include <QObject>
#include <QString>

#include <functional>

class QLocalServer;

class HVSingleInstance : public QObject {
    Q_OBJECT
public:
    /// socketPath: where the running instance listens (see defaultSocketPath()).
    explicit HVSingleInstance(QString socketPath, QObject* parent = nullptr);
    ~HVSingleInstance() override;

    /// The socket in $XDG_RUNTIME_DIR (or Qt's runtime folder for the user).
    static QString defaultSocketPath();

    enum class Role { Primary, AlreadyRunning, Failed };
    /// Becomes the running instance, or, when one runs, asks it to raise its window.
    /// Failed: neither worked (the caller may run on without the guard).
    Role start(QString* error = nullptr);

    /// Called in the running instance when a later start asked to be shown.
    std::function<void()> onRaiseRequested;

    QString socketPath() const { return socketPath_; }

private:
    /// True when an instance listens (asked to raise its window), false when none does.
    bool askRunningInstanceToRaise();
    QString socketPath_;
    QLocalServer* server_ = nullptr;
};

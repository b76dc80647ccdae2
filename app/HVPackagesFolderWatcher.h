#pragma once
// Follows the packages folder for packages that another program wrote or a user
// copied in or removed (halvena-tool, a file manager): the rest of the
// application hears of them as of its own, through "NewSharingPackageNotification".
#include <QFileSystemWatcher>
#include <QObject>
#include <QStringList>
#include <QTimer>

class HVPackagesFolderWatcher : public QObject {
    Q_OBJECT
public:
    explicit HVPackagesFolderWatcher(QObject* parent = nullptr);
    /// The package file names seen now (sorted), for comparison.
    QStringList packageNames() const;
    /// Checks the folder at once (the watcher's event may still be on its way).
    void check();

private:
    void follow();

    QFileSystemWatcher watcher_;
    QTimer settle_;
    QString folder_;
    QStringList seen_;
    QByteArray stamps_;
};

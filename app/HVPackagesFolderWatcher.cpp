#include "HVPackagesFolderWatcher.h"

#include "core/HVAppSettings.h"
#include "core/HVConstants.h"
#include "core/HVLog.h"
#include "core/NotificationCenter.h"

#include <QDir>
#include <QFileInfo>

namespace {
// What tells one state of the folder's packages from another: names, sizes and times.
QByteArray stampsOf(const QString& folder, const QStringList& names) {
    QByteArray out;
    for (const auto& name : names) {
        const QFileInfo info(folder + QLatin1Char('/') + name);
        out += name.toUtf8() + ' ' + QByteArray::number(info.size()) + ' ' +
               QByteArray::number(info.lastModified().toMSecsSinceEpoch()) + '\n';
    }
    return out;
}
}  // namespace

HVPackagesFolderWatcher::HVPackagesFolderWatcher(QObject* parent) : QObject(parent) {
    // A copy arrives in many writes: act once it has settled.
    settle_.setSingleShot(true);
    settle_.setInterval(300);
    connect(&settle_, &QTimer::timeout, this, &HVPackagesFolderWatcher::check);
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] { settle_.start(); });
    follow();
    seen_ = packageNames();
    stamps_ = stampsOf(folder_, seen_);
}

void HVPackagesFolderWatcher::follow() {
    folder_ = QString::fromStdString(hv::HVAppSettings::packagesDirectory());
    if (!watcher_.directories().isEmpty()) watcher_.removePaths(watcher_.directories());
    if (QFileInfo(folder_).isDir()) watcher_.addPath(folder_);
}

QStringList HVPackagesFolderWatcher::packageNames() const {
    // Hidden files are our own downloads and interrupted writes, not packages.
    QStringList names = QDir(folder_).entryList({QStringLiteral("*.") + QString::fromUtf8(hv::kSyncPackageExtension)},
                                                QDir::Files, QDir::Name);
    return names;
}

void HVPackagesFolderWatcher::check() {
    // The settings may point at another folder since the last look.
    if (folder_ != QString::fromStdString(hv::HVAppSettings::packagesDirectory())) follow();
    const QStringList names = packageNames();
    const QByteArray stamps = stampsOf(folder_, names);
    if (stamps == stamps_) return;
    seen_ = names;
    stamps_ = stamps;
    hv::HVLog("HVPackagesFolderWatcher: the packages folder changed: {} packages", names.size());
    hv::NotificationCenter::defaultCenter().post(hv::kNewSharingPackageNotification);
}

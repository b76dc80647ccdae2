#include "CrashReporter.h"

#include "HVAlerts.h"
#include "HVAppSettings.h"
#include "HVLog.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QSysInfo>
#include <QUrl>
#include <QUrlQuery>
#include <QCoreApplication>
#include <QFileInfo>

CrashReporter& CrashReporter::sharedReporter() {
    static CrashReporter reporter;
    return reporter;
}

QString CrashReporter::logPath() const {
    return QString::fromStdString(hv::HVAppSettings::applicationSupportDirectory()) + "/Logs/halvena.log";
}

QString CrashReporter::previousLogPath() const {
    return QString::fromStdString(hv::HVAppSettings::applicationSupportDirectory()) + "/Logs/halvena.previous.log";
}

QString CrashReporter::markerPath() const {
    return QString::fromStdString(hv::HVAppSettings::applicationSupportDirectory()) + "/Logs/.running";
}

void CrashReporter::startRun() {
    QDir().mkpath(QFileInfo(logPath()).absolutePath());
    previousRunCrashed_ = QFile::exists(markerPath());
    QFile::remove(previousLogPath());
    QFile::rename(logPath(), previousLogPath());
    hv::setLogFile(logPath().toStdString());
    QFile marker(markerPath());
    if (marker.open(QIODevice::WriteOnly)) marker.write(QByteArray::number(QCoreApplication::applicationPid()));
}

void CrashReporter::endRun() {
    QFile::remove(markerPath());
    hv::setLogFile({});
}

void CrashReporter::reportIfCrash(QWidget* parent) {
    if (!previousRunCrashed_) return;
    previousRunCrashed_ = false;
    HVAlertRequest request{"Halvena did not quit normally the last time it ran.",
                           "The log of that run may show what went wrong. You can look at it, and send it with "
                           "your feedback.",
                           {"Open Log", "Not Now"},
                           QMessageBox::Warning};
    if (HVAlerts::runModal(parent, request) == 0) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(previousLogPath()));
    }
}

QString CrashReporter::feedbackURL() const {
    QUrl url(QStringLiteral("mailto:feedback@halvena.org"));
    QUrlQuery query;
    query.addQueryItem("subject", QStringLiteral("Halvena %1 feedback").arg(QCoreApplication::applicationVersion()));
    query.addQueryItem("body", QStringLiteral("\n\n--\nHalvena %1 on %2")
                                   .arg(QCoreApplication::applicationVersion(), QSysInfo::prettyProductName()));
    url.setQuery(query);
    return url.toString();
}

void CrashReporter::reportFeedback() { QDesktopServices::openUrl(QUrl(feedbackURL())); }

/*
 * Keeps one log file per run in a per-user state folder, plus a marker file that exists only while
 * a run is live, so a marker found at start means the last run never reached endRun. startRun must
 * come first: it reads the old marker and the existing logs, picks the next run number, trims old
 * logs, points the logger at the new file and writes a fresh marker naming it. reportIfCrash then
 * offers the log the old marker named, once, and endRun removes the marker and detaches the
 * logger.
 */
#include "CrashReporter.h"

#include "HVAlerts.h"
#include "core/HVAppSettings.h"
#include "core/HVLog.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

// A function-local static, built on the first call and shared by every caller afterwards.
CrashReporter& CrashReporter::sharedReporter() {
    static CrashReporter reporter;
    return reporter;
}

QString CrashReporter::logDirectory() const {
    // An unset variable gives an empty string, which is not absolute, so it also falls back to
    // ~/.local/state.
    const QString state = qEnvironmentVariable("XDG_STATE_HOME");
    // Relative values are to be ignored, as for the other XDG folders.
    const QString base = QDir::isAbsolutePath(state) ? state : QDir::homePath() + "/.local/state";
    return base + "/Halvena";
}

QString CrashReporter::markerPath() const { return logDirectory() + "/.running"; }

namespace {
// Log files are "halvena-<run number>-<start time>.log"; the run number orders them.
const QRegularExpression& logName() {
    // Six digits keep name order equal to run order, so the last entry of a name-sorted listing is
    // the newest run; files that only share the prefix are dropped.
    static const QRegularExpression pattern(QStringLiteral("^halvena-(\\d{6})-[0-9T-]+\\.log$"));
    return pattern;
}
}  // namespace

void CrashReporter::startRun() {
    const QDir dir(logDirectory());
    QDir().mkpath(dir.path());
    // Must be read before this run writes its own marker below.
    previousRunCrashed_ = QFile::exists(markerPath());

    QStringList logs = dir.entryList({QStringLiteral("halvena-*.log")}, QDir::Files, QDir::Name);
    logs.erase(
        std::remove_if(logs.begin(), logs.end(), [](const QString& n) { return !logName().match(n).hasMatch(); }),
        logs.end());
    // Without a usable marker, the newest existing log stands for the previous run.
    previousLogPath_ = logs.isEmpty() ? QString() : dir.filePath(logs.last());
    // The marker names the log of the run that left it.
    if (previousRunCrashed_) {
        QFile marker(markerPath());
        if (marker.open(QIODevice::ReadOnly)) {
            const QString named = QString::fromUtf8(marker.readAll()).trimmed();
            // Only the file name is used, and only when it is one of the matched logs, so the
            // marker can only select a log in this folder.
            if (logs.contains(QFileInfo(named).fileName()))
                previousLogPath_ = dir.filePath(QFileInfo(named).fileName());
        }
    }

    // Example: a last log of halvena-000041-… gives run 42, and an empty folder starts at 1; the
    // modulo keeps the number to six digits.
    const int run = logs.isEmpty() ? 1 : logName().match(logs.last()).captured(1).toInt() + 1;
    const QString name = QStringLiteral("halvena-%1-%2.log")
                             .arg(run % 1000000, 6, 10, QLatin1Char('0'))
                             .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH-mm-ss")));
    logPath_ = dir.filePath(name);
    // Counted with the others so the trimming below leaves room for it.
    logs.append(name);
    // Oldest first: keep the newest few, never the one the crash offer may open.
    while (logs.size() > kKeptLogs) {
        const QString oldest = dir.filePath(logs.takeFirst());
        // The previous run's log is kept even when it is among the oldest, yet it still counts as
        // taken, so one more file than kKeptLogs can remain.
        if (oldest != previousLogPath_) QFile::remove(oldest);
    }
    hv::setLogFile(logPath_.toStdString());
    QFile marker(markerPath());
    // Stores the full path; startRun reads back only its file name.
    if (marker.open(QIODevice::WriteOnly | QIODevice::Truncate)) marker.write(logPath_.toUtf8());
}

void CrashReporter::endRun() {
    // Any exit that skips this call leaves the marker behind, and the next startRun reads it as a
    // crash.
    QFile::remove(markerPath());
    hv::setLogFile({});
}

void CrashReporter::reportIfCrash(QWidget* parent) {
    if (!previousRunCrashed_) return;
    // Cleared first, so the offer appears at most once per start even if this is called again.
    previousRunCrashed_ = false;
    HVAlertRequest request{"Halvena did not quit normally the last time it ran.",
                           "The log of that run may show what went wrong. You can look at it, and send it with "
                           "your feedback.",
                           {"Open Log", "Not Now"},
                           QMessageBox::Warning};
    // Index 0 is the first button, Open Log; Not Now, or closing the box, gives another index.
    if (HVAlerts::runModal(parent, request) == 0) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(previousLogPath()));
    }
}

QString CrashReporter::feedbackURL() const {
    QUrl url(QStringLiteral("mailto:feedback@halvena.org"));
    // The query carries a subject and a body that starts with two blank lines for the user's text,
    // then a signature with the version and system name.
    QUrlQuery query;
    query.addQueryItem("subject", QStringLiteral("Halvena %1 feedback").arg(QCoreApplication::applicationVersion()));
    query.addQueryItem("body", QStringLiteral("\n\n--\nHalvena %1 on %2")
                                   .arg(QCoreApplication::applicationVersion(), QSysInfo::prettyProductName()));
    url.setQuery(query);
    return url.toString();
}

void CrashReporter::reportFeedback() { QDesktopServices::openUrl(QUrl(feedbackURL())); }

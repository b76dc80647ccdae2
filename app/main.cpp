// Process entry of the desktop application.
#include "CrashReporter.h"
#include "HVAlerts.h"
#include "HVImages.h"
#include "HVMainWindow.h"
#include "HVSingleInstance.h"
#include "HVTerminationSignals.h"
#include "HalvenaAppDelegate.h"
#include "QtMainQueue.h"
#include "core/HVLog.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void printHelp(const char* program) {
    std::printf(
        "Usage: %s [options]\n"
        "\n"
        "Halvena prepares, shares and synchronises a library of teaching media\n"
        "for the Halvena iOS application.\n"
        "\n"
        "Options:\n"
        "  -h, --help     show this help and exit\n"
        "  -v, --version  show the version and exit\n"
        "\n"
        "Qt's own options (for instance -platform, -style) are accepted too.\n"
        "A second start brings the running window to the front and exits.\n"
        "The log is kept in $XDG_STATE_HOME/Halvena/ (one file per run) and on standard error.\n",
        program);
}

}  // namespace

int main(int argc, char* argv[]) {
    // These answer on the terminal; no window, no display needed.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            printHelp(argv[0]);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-v") == 0) {
            std::printf("halvena %s\n", HALVENA_VERSION);
            return 0;
        }
    }
    const bool hasDisplay = std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QT_QPA_PLATFORM");
    if (!hasDisplay) {
        std::fprintf(stderr,
                     "halvena: there is no display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is "
                     "set).\nRun it from a desktop session, or under a virtual display: xvfb-run -a %s\n",
                     argv[0]);
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halvena"));
    QApplication::setOrganizationDomain(QStringLiteral("halvena.org"));
    QApplication::setApplicationVersion(QStringLiteral(HALVENA_VERSION));
    QApplication::setWindowIcon(HVImages::icon("halvena"));
    // Ties the windows to the installed desktop entry (Wayland app id, task bars).
    QApplication::setDesktopFileName(QStringLiteral("org.halvena.Halvena"));
    // Quitting goes through the delegate's quit sequence (window close or the menu).
    QApplication::setQuitOnLastWindowClosed(false);

    // Before anything of this run touches the log, the crash marker or the stores.
    HVSingleInstance instance(HVSingleInstance::defaultSocketPath());
    QString instanceError;
    switch (instance.start(&instanceError)) {
        case HVSingleInstance::Role::AlreadyRunning:
            std::fprintf(stderr, "halvena: already running; its window was brought to the front.\n");
            return 0;
        case HVSingleInstance::Role::Failed:
            std::fprintf(stderr, "halvena: cannot tell whether another instance runs (%s); starting anyway.\n",
                         qPrintable(instanceError));
            break;
        case HVSingleInstance::Role::Primary:
            break;
    }

    CrashReporter::sharedReporter().startRun();
    auto mainQueue = QtMainQueue::install();
    HVAlertPrompt prompt;
    HalvenaAppDelegate::initialize(&prompt);

    HalvenaAppDelegate delegate;
    delegate.awakeFromNib();
    instance.onRaiseRequested = [&delegate] { delegate.bringMainWindowToFront(); };
    // A logout or shutdown ends us through the quit sequence: sharing stopped, changes saved,
    // and no unclean-exit offer at the next start.
    HVTerminationSignals terminationSignals([&delegate](int) { delegate.requestQuit(); });
    delegate.window->show();
    delegate.applicationDidFinishLaunching();
    const int status = QApplication::exec();
    hv::MainQueue::uninstall();
    return status;
}

// Process entry of the desktop application.
#include "CrashReporter.h"
#include "HVAlerts.h"
#include "HVImages.h"
#include "HalvenaAppDelegate.h"
#include "HVMainWindow.h"
#include "QtMainQueue.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char* argv[]) {
    // Answered before anything needs a display.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--version") {
            std::printf("halvena %s\n", HALVENA_VERSION);
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            std::printf("usage: halvena [--version] [--help]\n\nThe Halvena desktop application. Its log is kept in "
                        "$XDG_STATE_HOME/Halvena/ (one file per run) and on standard error.\n");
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

    CrashReporter::sharedReporter().startRun();
    auto mainQueue = QtMainQueue::install();
    HVAlertPrompt prompt;
    HalvenaAppDelegate::initialize(&prompt);

    HalvenaAppDelegate delegate;
    delegate.awakeFromNib();
    delegate.window->show();
    delegate.applicationDidFinishLaunching();
    const int status = QApplication::exec();
    hv::MainQueue::uninstall();
    return status;
}

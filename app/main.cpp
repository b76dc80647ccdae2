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

int main(int argc, char* argv[]) {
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

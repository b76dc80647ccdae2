// The desktop application on a real X server with a window manager (run by
// run_x11_tests.sh): what only a real window shows.
#include "QtMainQueue.h"

#include <gtest/gtest.h>
#include <QApplication>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(HALVENA_VERSION));
    auto queue = QtMainQueue::install();
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    hv::MainQueue::uninstall();
    return status;
}

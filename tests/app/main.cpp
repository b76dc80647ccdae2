// GUI tests run offscreen inside one QApplication.
#include "QtMainQueue.h"

#include <gtest/gtest.h>
#include <QApplication>

int main(int argc, char** argv) {
    // Set before the QApplication is built, because the platform is chosen when it is constructed;
    // any value already in the environment is replaced.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(HALVENA_VERSION));
    auto queue = QtMainQueue::install();
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // Uninstalled only after every test has run, while the application and the value returned by
    // install still exist.
    hv::MainQueue::uninstall();
    return status;
}

// The console suite's entry point. Besides running the tests, the binary has two modes of its
// own: "--tcp-server-console" runs a console set to "Server Tcp", the far side of the
// two-process test; "--screenshot FILE" saves a picture of the console after an in-process
// GetSum, rendered by its own widgets.

#include "../support/patience.h"
#include "console_driver.h"
#include "qt_loop_bridge.h"
#include "qt_messages.h"

#include <QApplication>
#include <QPixmap>
#include <QSocketNotifier>
#include <QTimer>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <iostream>

namespace {

using namespace workbench;

// Serves until the parent closes our standard input (or, should the parent be gone, twice the
// tests' patience has passed), then prints the console's output for the parent to check.
int serveAsTcpServerConsole() {
    frmTestOOTarn console;
    test::setUp(console, QStringLiteral("ClientOServer_1"));
    std::cout << "ready" << std::endl;

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [] {
        char byte;
        if (::read(STDIN_FILENO, &byte, 1) <= 0)
            QCoreApplication::quit();
    });
    QTimer::singleShot(2 * tarn::test::kPatience, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
    std::cout << test::output(console) << std::flush;
    return 0;
}

int saveScreenshot(const char* file) {
    frmTestOOTarn console;
    console.show();
    test::click(console, QStringLiteral("CmdInizializza"));
    test::click(console, QStringLiteral("CmdExecute_3"));
    return console.grab().save(QString::fromLocal8Bit(file)) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    tarn::silenceHarmlessQtMessages();
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    tarn::QtLoopBridge loopBridge;

    if (argc == 2 && std::strcmp(argv[1], "--tcp-server-console") == 0)
        return serveAsTcpServerConsole();
    if (argc == 3 && std::strcmp(argv[1], "--screenshot") == 0)
        return saveScreenshot(argv[2]);
    return RUN_ALL_TESTS();
}

/*
 * Starts the Qt application; the loop bridge is declared before the console and so outlives it.
 */
#include "frm_test_oo_tarn.h"
#include "qt_loop_bridge.h"
#include "qt_messages.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    tarn::silenceHarmlessQtMessages();
    QApplication application(argc, argv);
    tarn::QtLoopBridge loopBridge;
    workbench::frmTestOOTarn console;
    console.show();
    return application.exec();
}

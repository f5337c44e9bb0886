/*
 * Shows the toolbar window and runs Qt's event loop until it exits.
 */
#include "flotilla_window.h"
#include "qt_loop_bridge.h"
#include "qt_messages.h"

#include <QApplication>

int main(int argc, char** argv) {
    tarn::silenceHarmlessQtMessages();
    QApplication app(argc, argv);
    // Declared before the window, so it is destroyed after it.
    const tarn::QtLoopBridge bridge;
    flotilla::FlotillaWindow window;
    window.show();
    return app.exec();
}

#include "flotilla_window.h"
#include "qt_loop_bridge.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const tarn::QtLoopBridge bridge;
    flotilla::FlotillaWindow window;
    window.show();
    return app.exec();
}

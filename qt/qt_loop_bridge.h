#pragma once

#include <QSocketNotifier>

namespace tarn {

// Lets Qt's event loop drive the Tarn loop of the GUI thread. While it lives, Qt watches the
// loop's descriptor and hands every pending socket report to Tarn, and a remote call that waits
// for its answer runs Qt's loop in its yield, so the windows stay responsive and answers that
// arrive over TCP are delivered during the wait. Create it after the QCoreApplication, on the
// thread that uses Tarn; destroying it restores the library's own yield.
class QtLoopBridge {
public:
    QtLoopBridge();
    ~QtLoopBridge();
    QtLoopBridge(const QtLoopBridge&) = delete;
    QtLoopBridge& operator=(const QtLoopBridge&) = delete;

private:
    QSocketNotifier pending_;
};

} // namespace tarn

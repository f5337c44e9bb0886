#include "qt_loop_bridge.h"

#include "tarn/event_loop.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <climits>

namespace tarn {

namespace {

// Handles the events that are pending once; with time left it blocks until some event comes,
// but a timer for the rest of the wait makes sure the block ends in time.
void yieldToQt(std::chrono::milliseconds maxWait) {
    if (maxWait <= std::chrono::milliseconds::zero()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        return;
    }
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    deadline.start(std::min<std::chrono::milliseconds::rep>(maxWait.count(), INT_MAX));
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

} // namespace

QtLoopBridge::QtLoopBridge() : pending_(loop::descriptor(), QSocketNotifier::Read) {
    QObject::connect(&pending_, &QSocketNotifier::activated, [] { loop::processPending(); });
    loop::setYieldHook(yieldToQt);
}

QtLoopBridge::~QtLoopBridge() {
    loop::setYieldHook({});
}

} // namespace tarn

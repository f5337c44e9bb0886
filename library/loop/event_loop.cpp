#include "tarn/event_loop.h"

#include "net/socket_support.h"

namespace tarn::loop {

namespace {
thread_local YieldHook yieldHook;
}

void setYieldHook(YieldHook hook) {
    yieldHook = std::move(hook);
}

void yield(std::chrono::milliseconds maxWait) {
    if (yieldHook) {
        // A copy, so that a hook may replace itself while it runs.
        YieldHook hook = yieldHook;
        const socket_support::OutsideTurns foreignLoop;
        hook(maxWait);
    } else {
        runOnce(maxWait);
    }
}

} // namespace tarn::loop

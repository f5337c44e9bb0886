#include "loop/loop.h"

#include "core/per_thread.h"

#include <system_error>

namespace tarn::loop {

Loop* Loop::current() noexcept {
    try {
        return PerThread<Loop>::get();
    } catch (const std::system_error&) {
        return nullptr;
    }
}

Loop* Loop::required() {
    return PerThread<Loop>::get();
}

Timers* Loop::currentTimers() noexcept {
    Loop* loop = current();
    if (loop == nullptr)
        return nullptr;
    if (!loop->timers) {
        try {
            loop->timers = std::make_unique<Timers>(loop->reactor);
        } catch (const std::system_error&) {
            return nullptr;
        }
    }
    return loop->timers.get();
}

bool watchReports(int descriptor, ReportTarget target) {
    Loop* loop = Loop::required();
    return loop != nullptr && loop->reactor.watchReports(descriptor, std::move(target));
}

bool unwatchReports(int descriptor) {
    Loop* loop = Loop::current();
    return loop != nullptr && loop->reactor.unwatch(descriptor);
}

void watchAs(int descriptor, WatchAs what) {
    if (Loop* loop = Loop::current())
        loop->reactor.watchAs(descriptor, what);
}

void wantWrite(int descriptor) {
    if (Loop* loop = Loop::current())
        loop->reactor.wantWrite(descriptor);
}

void pauseReading(int descriptor, bool paused) {
    if (Loop* loop = Loop::current())
        loop->reactor.pauseReading(descriptor, paused);
}

void postReport(int descriptor, int32_t report) {
    if (Loop* loop = Loop::current())
        loop->reactor.post(descriptor, report);
}

void deferWrite(int descriptor) {
    if (Loop* loop = Loop::current())
        loop->reactor.deferWrite(descriptor);
}

bool writeOutsideTurns(bool nothingWaits) {
    Loop* loop = Loop::current();
    return loop != nullptr && loop->reactor.writeOutsideTurns(nothingWaits);
}

OutsideTurns::OutsideTurns() {
    if (Loop* loop = Loop::current())
        turns_ = loop->reactor.leaveTurns();
}

OutsideTurns::~OutsideTurns() {
    if (Loop* loop = Loop::current())
        loop->reactor.reenterTurns(turns_);
}

} // namespace tarn::loop

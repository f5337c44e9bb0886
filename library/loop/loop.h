#pragma once

#include "loop/reactor.h"
#include "loop/timers.h"
#include "tarn/event_loop.h"

#include <memory>

// The loop of one thread: its reactor (watches, posted reports and work), its timers and its
// yield hook, in one object per thread. Every call of the loop reaches it through current().

namespace tarn::loop {

class Loop {
public:
    Loop() = default;
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // The loop of the calling thread, made on first use; none once the thread is ending, and
    // none while the kernel refuses the loop its descriptors (the next call tries again).
    // Callers include destructors, so this never throws.
    static Loop* current() noexcept;
    // As current(), but raises the kernel's refusal as std::system_error; and none once the
    // thread is ending.
    static Loop* required();
    // The timers of the calling thread's loop, made on first use; none where current() has none
    // or the kernel refuses the timer descriptor.
    static Timers* currentTimers() noexcept;

    Reactor reactor;
    // Made on first use, as most threads never set a timer. Declared after the reactor, whose
    // watch it ends when it goes.
    std::unique_ptr<Timers> timers;
    YieldHook yieldHook;
};

} // namespace tarn::loop

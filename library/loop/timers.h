#pragma once

#include "tarn/event_loop.h"

#include <chrono>
#include <functional>
#include <map>

// Work for later turns of this thread's event loop, and timers that run work in a turn once a
// time has come. A loop that blocks, and another event loop that watches the loop's descriptor,
// wake when the earliest timer is due; nothing runs on another thread.

namespace tarn::loop {

using Clock = std::chrono::steady_clock;

// Runs `task` in a turn of the loop of this thread after whatever runs now has returned.
void post(std::function<void()> task);

class Reactor;

// The timers of one thread's loop, on a timer descriptor that the loop watches, set to the
// earliest time and disarmed while no timer is set.
class Timers {
public:
    // Raises std::system_error when the kernel refuses the timer descriptor.
    explicit Timers(Reactor& reactor);
    ~Timers();
    Timers(const Timers&) = delete;
    Timers& operator=(const Timers&) = delete;

    void add(Timer& timer, Clock::time_point when);
    void remove(Timer& timer);

private:
    void runDue();
    void arm();

    Reactor& reactor_;
    int descriptor_;
    uint32_t watch_;
    std::multimap<Clock::time_point, Timer*> timers_;
};

} // namespace tarn::loop

#pragma once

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

// Calls its task in a turn of the loop once the steady clock has reached the time it is set to.
// Setting it again replaces the time; cancelling or destroying it stops it. The task may set,
// cancel or destroy its own timer and any other. Used on the thread that made it.
class Timer {
public:
    explicit Timer(std::function<void()> onTime) : onTime_(std::move(onTime)) {}
    ~Timer() { cancel(); }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void setAt(Clock::time_point when);
    void cancel();
    bool isSet() const { return set_; }

private:
    friend class Timers;
    std::function<void()> onTime_;
    std::multimap<Clock::time_point, Timer*>::iterator position_;
    bool set_ = false;
};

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

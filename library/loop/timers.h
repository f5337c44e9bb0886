#pragma once

#include <chrono>
#include <functional>
#include <map>

// Work for later turns of this thread's event loop, and alarms that run work in a turn once a
// time has come. Both ride on a timer descriptor that the loop watches, so a loop that blocks
// wakes when the earliest alarm is due; nothing runs on another thread.

namespace tarn::rpc {

// Runs `task` in a later turn of the loop of this thread, after whatever runs now has returned.
void post(std::function<void()> task);

// Calls its task in a turn of the loop once the steady clock has reached the time it is set to.
// Setting it again replaces the time; destroying it cancels it. Used on the thread that made it.
class Alarm {
public:
    using Time = std::chrono::steady_clock::time_point;

    explicit Alarm(std::function<void()> onTime) : onTime_(std::move(onTime)) {}
    ~Alarm() { cancel(); }
    Alarm(const Alarm&) = delete;
    Alarm& operator=(const Alarm&) = delete;

    void setAt(Time when);
    void cancel();
    bool isSet() const { return set_; }

private:
    friend class Turns;
    std::function<void()> onTime_;
    std::multimap<Time, Alarm*>::iterator position_;
    bool set_ = false;
};

} // namespace tarn::rpc

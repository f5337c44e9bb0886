#pragma once

#include <chrono>
#include <functional>
#include <map>

// Work for later turns of this thread's event loop, and alarms that run work in a turn once a
// time has come. The readiness loop carries only socket reports, so both ride on the read report
// of one end of a local socket pair: a byte written to the other end wakes the loop. The loop
// thread writes it for posted work; for alarms a helper thread that touches nothing but that
// descriptor writes it when the earliest alarm is due, as nothing else could wake the loop at a
// time of its own.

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

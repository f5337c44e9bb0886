#include "rpc/turns.h"

#include "tarn/event_loop.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

namespace tarn::rpc {

namespace {

// Set once the turns of this thread have been destroyed at thread exit, so that alarms that
// outlive them find none instead of a destroyed one.
thread_local bool turnsGone = false;

timespec monotonicTime(Alarm::Time when) {
    // The steady clock is the monotonic one, which the timer counts in.
    const auto since = when.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    return {static_cast<time_t>(seconds.count()),
            static_cast<long>(std::chrono::nanoseconds(since - seconds).count())};
}

} // namespace

// Both the posted work and the alarms ride on one timer descriptor that the loop watches: it is
// set to expire at once while work is posted, else when the earliest alarm is due, and is
// disarmed while nothing waits.
class Turns {
public:
    static Turns* current() {
        if (turnsGone)
            return nullptr;
        thread_local Turns turns;
        return &turns;
    }

    Turns() : timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
        if (timer_ < 0)
            throw std::system_error(errno, std::generic_category(), "turns of the event loop");
        watch_ = loop::DescriptorWatch(timer_, loop::Readable, [this](unsigned) { runTurn(); });
    }
    ~Turns() {
        turnsGone = true;
        watch_ = {};
        ::close(timer_);
    }
    Turns(const Turns&) = delete;
    Turns& operator=(const Turns&) = delete;

    void post(std::function<void()> task) {
        tasks_.push_back(std::move(task));
        if (tasks_.size() == 1)
            arm();
    }

    void add(Alarm& alarm, Alarm::Time when) {
        alarm.position_ = alarms_.emplace(when, &alarm);
        alarm.set_ = true;
        if (alarm.position_ == alarms_.begin())
            arm();
    }

    void remove(Alarm& alarm) {
        alarms_.erase(alarm.position_);
        alarm.set_ = false;
        // A timer left for an alarm that has gone only makes a turn that finds nothing due.
    }

private:
    // One turn's share: the alarms that are due, then the work posted before it began. Whatever
    // a task raises is dropped, as the loop drops what escapes a report, and the others run.
    void runTurn() {
        uint64_t expirations = 0;
        [[maybe_unused]] const auto read = ::read(timer_, &expirations, sizeof expirations);
        const auto now = std::chrono::steady_clock::now();
        // An alarm's task may cancel or destroy other alarms: take the earliest afresh each time.
        while (!alarms_.empty() && alarms_.begin()->first <= now) {
            Alarm& alarm = *alarms_.begin()->second;
            alarms_.erase(alarms_.begin());
            alarm.set_ = false;
            const auto task = alarm.onTime_; // the alarm may be destroyed by its task
            runGuarded(task);
        }
        auto tasks = std::move(tasks_);
        tasks_.clear();
        for (const auto& task : tasks)
            runGuarded(task);
        arm();
    }

    static void runGuarded(const std::function<void()>& task) {
        try {
            task();
        } catch (...) {
        }
    }

    // Sets the timer to the next turn that is due: at once while work is posted (a time long
    // past), else at the earliest alarm; all zero disarms it.
    void arm() {
        itimerspec when{};
        if (!tasks_.empty())
            when.it_value.tv_nsec = 1;
        else if (!alarms_.empty())
            when.it_value = monotonicTime(alarms_.begin()->first);
        ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &when, nullptr);
    }

    int timer_;
    loop::DescriptorWatch watch_;
    std::vector<std::function<void()>> tasks_;
    std::multimap<Alarm::Time, Alarm*> alarms_;
};

void post(std::function<void()> task) {
    if (Turns* turns = Turns::current())
        turns->post(std::move(task));
}

void Alarm::setAt(Time when) {
    cancel();
    if (Turns* turns = Turns::current())
        turns->add(*this, when);
}

void Alarm::cancel() {
    if (!set_)
        return;
    if (Turns* turns = Turns::current())
        turns->remove(*this);
    set_ = false;
}

} // namespace tarn::rpc

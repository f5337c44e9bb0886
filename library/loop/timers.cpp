#include "loop/timers.h"

#include "loop/loop.h"
#include "loop/reactor.h"
#include "tarn/event_loop.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace tarn::loop {

namespace {

timespec monotonicTime(Clock::time_point when) {
    // The steady clock is the monotonic one, which the timer counts in.
    const auto since = when.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    return {static_cast<time_t>(seconds.count()),
            static_cast<long>(std::chrono::nanoseconds(since - seconds).count())};
}

} // namespace

Timers::Timers(Reactor& reactor)
    : reactor_(reactor),
      descriptor_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
    if (descriptor_ < 0)
        throw std::system_error(errno, std::generic_category(), "timers of the event loop");
    try {
        watch_ = reactor_.watchReadiness(descriptor_, Readable, [this](unsigned) { runDue(); });
    } catch (...) {
        ::close(descriptor_);
        throw;
    }
}

Timers::~Timers() {
    reactor_.unwatch(descriptor_, watch_);
    ::close(descriptor_);
    // Timers still set outlive the loop at thread exit: they find no loop and do nothing.
}

void Timers::add(Timer& timer, Clock::time_point when) {
    timer.position_ = timers_.emplace(when, &timer);
    timer.set_ = true;
    if (timer.position_ == timers_.begin())
        arm();
}

void Timers::remove(Timer& timer) {
    timers_.erase(timer.position_);
    timer.set_ = false;
    // The descriptor left set for a timer that has gone only makes a turn that finds none due.
}

void Timers::runDue() {
    uint64_t expirations = 0;
    [[maybe_unused]] const auto read = ::read(descriptor_, &expirations, sizeof expirations);
    const auto now = Clock::now();
    // A timer's task may cancel or destroy other timers: take the earliest afresh each time.
    while (!timers_.empty() && timers_.begin()->first <= now) {
        Timer& timer = *timers_.begin()->second;
        timers_.erase(timers_.begin());
        timer.set_ = false;
        const auto task = timer.onTime_; // the timer may be destroyed by its task
        try {
            task();
        } catch (...) {
            // Dropped, as what escapes a report is; the other timers run.
        }
    }
    arm();
}

// Sets the descriptor to the earliest timer; all zero disarms it.
void Timers::arm() {
    itimerspec when{};
    if (!timers_.empty()) {
        when.it_value = monotonicTime(timers_.begin()->first);
        if (when.it_value.tv_sec <= 0 && when.it_value.tv_nsec <= 0)
            when.it_value = {0, 1}; // long past; zero would disarm
    }
    ::timerfd_settime(descriptor_, TFD_TIMER_ABSTIME, &when, nullptr);
}

void post(std::function<void()> task) {
    if (Loop* current = Loop::current())
        current->reactor.post(std::move(task));
}

void Timer::setAt(Clock::time_point when) {
    cancel();
    if (Timers* timers = Loop::currentTimers())
        timers->add(*this, when);
}

void Timer::cancel() {
    if (!set_)
        return;
    if (Loop* current = Loop::current(); current != nullptr && current->timers)
        current->timers->remove(*this);
    set_ = false;
}

} // namespace tarn::loop

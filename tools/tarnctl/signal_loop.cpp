/*
 * Blocks on the library loop's descriptor and a signalfd at once, and turns a signal into a flag.
 * runUntil repeats single waits until its condition, its deadline or that flag ends it, and waits
 * made through the yield hook set the same flag. The destructor undoes the constructor's steps in
 * reverse order.
 */
#include "signal_loop.h"

#include <tarn/event_loop.h>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>

namespace tarnctl {

namespace {

sigset_t endingSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

SignalLoop::SignalLoop() {
    sigset_t signals = endingSignals();
    // Blocking comes first: a signal that arrives before the descriptor exists stays pending
    // instead of ending the process.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    signalDescriptor_ = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalDescriptor_ < 0) {
        throw std::system_error(errno, std::generic_category(), "signalfd");
    }
    tarn::loop::setYieldHook([this](std::chrono::milliseconds maxWait) { waitOnce(maxWait); });
}

SignalLoop::~SignalLoop() {
    tarn::loop::setYieldHook({});
    close(signalDescriptor_);
    sigset_t signals = endingSignals();
    sigprocmask(SIG_UNBLOCK, &signals, nullptr);
}

void SignalLoop::waitOnce(std::chrono::milliseconds maxWait) {
    pollfd watched[] = {{tarn::loop::descriptor(), POLLIN, 0}, {signalDescriptor_, POLLIN, 0}};
    // A negative time-out would make poll wait without end, hence the lower bound of 0.
    if (poll(watched, 2, static_cast<int>(std::max<long>(maxWait.count(), 0))) <= 0) {
        return;
    }
    if (watched[1].revents & POLLIN) {
        signalfd_siginfo info;
        // The descriptor does not block, so this loop drains what is pending and then stops.
        while (read(signalDescriptor_, &info, sizeof info) == sizeof info) {
            interrupted_ = true;
        }
    }
    if (watched[0].revents & POLLIN) {
        tarn::loop::runOnce(std::chrono::milliseconds(0));
    }
}

SignalLoop::End SignalLoop::runUntil(const std::function<bool()>& done,
                                     std::optional<std::chrono::milliseconds> timeout) {
    using Clock = std::chrono::steady_clock;
    // Without a deadline a wait still wakes now and then, so that nothing the loop queued
    // without making its descriptor readable is held up for long.
    constexpr std::chrono::milliseconds longestWait{1000};
    auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
    // The condition is tested first, so it wins over a signal or a deadline that came meanwhile.
    while (!done()) {
        if (interrupted_) {
            return End::Interrupted;
        }
        auto wait = longestWait;
        if (deadline) {
            // Rounded up, since 0.4 ms left would otherwise become 0 and time out early.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left <= std::chrono::milliseconds::zero()) {
                return End::TimedOut;
            }
            wait = std::min(wait, left);
        }
        waitOnce(wait);
    }
    return End::Done;
}

} // namespace tarnctl

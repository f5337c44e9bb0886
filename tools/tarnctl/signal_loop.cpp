#include "signal_loop.h"

#include <tarn/event_loop.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>

namespace tarnctl {

namespace {

constexpr int endingSignals[] = {SIGINT, SIGTERM};

// The signal that came (0 until one does), and the pipe whose reading end a wait watches: the
// handler writes a byte into it, so that a signal that comes just before a wait begins still
// ends it.
volatile std::sig_atomic_t caughtSignal = 0;
int wakeRead = -1;
int wakeWrite = -1;

extern "C" void noteSignal(int number) {
    const int savedErrno = errno;
    caughtSignal = number;
    const char byte = 0;
    [[maybe_unused]] const auto ignored = write(wakeWrite, &byte, 1);
    errno = savedErrno;
}

} // namespace

SignalLoop::SignalLoop() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    wakeRead = ends[0];
    wakeWrite = ends[1];
    struct sigaction action {};
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocked system call returns with EINTR
    for (const int number : endingSignals) {
        sigaction(number, &action, nullptr);
    }
    tarn::loop::setYieldHook(
        [this](std::chrono::milliseconds maxWait) { waitOnce(maxWait, true); });
}

SignalLoop::~SignalLoop() {
    tarn::loop::setYieldHook({});
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    for (const int number : endingSignals) {
        sigaction(number, &action, nullptr);
    }
    close(wakeRead);
    close(wakeWrite);
    wakeRead = wakeWrite = -1;
}

bool SignalLoop::interrupted() const {
    return caughtSignal != 0;
}

int SignalLoop::signalExitCode() const {
    return 128 + caughtSignal;
}

bool SignalLoop::waitOnce(std::optional<std::chrono::milliseconds> maxWait, bool handleReports,
                          int extra, short extraEvents) {
    pollfd watched[] = {{wakeRead, POLLIN, 0},
                        {extra, extraEvents, 0},
                        {handleReports ? tarn::loop::descriptor() : -1, POLLIN, 0}};
    const int wait = maxWait ? static_cast<int>(std::max<long>(maxWait->count(), 0)) : -1;
    if (poll(watched, 3, wait) <= 0) {
        return false;
    }
    if (watched[0].revents & POLLIN) {
        // The signal is noted already; the bytes go, so that later waits block again.
        char bytes[16];
        while (read(wakeRead, bytes, sizeof bytes) > 0) {
        }
    }
    if (watched[2].revents & POLLIN) {
        tarn::loop::runOnce(std::chrono::milliseconds(0));
    }
    return watched[1].revents != 0;
}

bool SignalLoop::waitUntilReady(int descriptor, short events, bool handleReports) {
    // Without reports to handle, nothing else can end the wait: it may block as long as it takes.
    const std::optional<std::chrono::milliseconds> wait =
        handleReports ? std::optional(std::chrono::milliseconds(1000)) : std::nullopt;
    while (!interrupted()) {
        if (waitOnce(wait, handleReports, descriptor, events)) {
            return true;
        }
    }
    return false;
}

bool writeAll(int descriptor, std::string_view bytes, std::string_view more) {
    std::array<std::string_view, 2> pieces{bytes, more};
    for (;;) {
        iovec vectors[2];
        int count = 0;
        for (const std::string_view piece : pieces) {
            if (!piece.empty()) {
                vectors[count++] = {const_cast<char*>(piece.data()), piece.size()};
            }
        }
        if (count == 0) {
            return true;
        }
        // After a signal nothing waits for room, not even a blocking write.
        pollfd room{descriptor, POLLOUT, 0};
        if (caughtSignal != 0 && (poll(&room, 1, 0) <= 0 || (room.revents & POLLOUT) == 0)) {
            errno = EINTR;
            return false;
        }
        const ssize_t written = writev(descriptor, vectors, count);
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        auto left = static_cast<std::size_t>(std::max<ssize_t>(written, 0));
        for (std::string_view& piece : pieces) {
            const std::size_t taken = std::min(left, piece.size());
            piece.remove_prefix(taken);
            left -= taken;
        }
        if (written < 0 && caughtSignal == 0) {
            // The wake pipe ends the wait for a signal that comes just before it begins;
            // without a SignalLoop it is -1, which poll passes over.
            pollfd watched[] = {room, {wakeRead, POLLIN, 0}};
            poll(watched, 2, -1);
        }
    }
}

SignalLoop::End SignalLoop::runUntil(const std::function<bool()>& done,
                                     std::optional<std::chrono::milliseconds> timeout) {
    using Clock = std::chrono::steady_clock;
    // Without a deadline a wait still wakes now and then, so that nothing the loop queued
    // without making its descriptor readable is held up for long.
    constexpr std::chrono::milliseconds longestWait{1000};
    auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
    while (!done()) {
        if (interrupted()) {
            return End::Interrupted;
        }
        auto wait = longestWait;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left <= std::chrono::milliseconds::zero()) {
                // What is pending is handled even when the time is up: a caller that waits no
                // time between sends still reads what its peers answer meanwhile.
                waitOnce(std::chrono::milliseconds::zero(), true);
                return interrupted() ? End::Interrupted : End::TimedOut;
            }
            wait = std::min(wait, left);
        }
        waitOnce(wait, true);
    }
    return End::Done;
}

} // namespace tarnctl

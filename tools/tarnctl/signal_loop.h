#pragma once

#include <chrono>
#include <functional>
#include <optional>

// The waits of tarnctl: the library's readiness loop and the signals SIGINT and SIGTERM,
// watched together. While a SignalLoop lives the two signals are blocked and read from a
// descriptor, so that a signal ends a wait between two reports and the tool can close its
// connections and exit with its own code. It is also the loop's yield hook, so that waits
// inside the library block in the same place and notice a signal as well; they still end by
// their own time-outs.

namespace tarnctl {

class SignalLoop {
public:
    enum class End { Done, TimedOut, Interrupted };

    SignalLoop();
    ~SignalLoop();
    SignalLoop(const SignalLoop&) = delete;
    SignalLoop& operator=(const SignalLoop&) = delete;

    // Handles reports until `done()` holds, `timeout` has passed or a signal has come; without
    // a time-out only `done()` or a signal ends it.
    End runUntil(const std::function<bool()>& done,
                 std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // Whether SIGINT or SIGTERM has come.
    bool interrupted() const { return interrupted_; }

private:
    // Waits at most `maxWait` for a report or a signal and handles what came.
    void waitOnce(std::chrono::milliseconds maxWait);

    int signalDescriptor_ = -1;
    bool interrupted_ = false;
};

} // namespace tarnctl

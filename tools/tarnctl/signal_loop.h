#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

// The waits of tarnctl: the library's readiness loop and the signals SIGINT and SIGTERM,
// watched together. While a SignalLoop lives, either signal is caught by a handler that only
// notes it, so that a wait ends between two reports and the tool can close its connections
// and exit with its own code. The handler does not restart system calls: one that blocks on a
// file (opening a FIFO nobody opens, writing to a reader that stopped) returns, interrupted,
// too. It is also the loop's yield hook, so that waits inside the library block in the same
// place and notice a signal as well; they still end by their own time-outs.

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

    // Waits until `descriptor` is ready for `events` (those of poll): true then, false once a
    // signal has come. With `handleReports` the loop's reports are handled meanwhile; without,
    // nothing runs while it waits.
    bool waitUntilReady(int descriptor, short events, bool handleReports);

    // Whether SIGINT or SIGTERM has come.
    bool interrupted() const;
    // The exit code of a tool that a signal ended: 128 and the signal's number.
    int signalExitCode() const;

private:
    // Waits at most `maxWait` (none: as long as it takes) for a report, a signal or `extra`,
    // and handles what came; true when `extra` became ready.
    bool waitOnce(std::optional<std::chrono::milliseconds> maxWait, bool handleReports,
                  int extra = -1, short extraEvents = 0);
};

// Writes all of `bytes`, then `more`, to `descriptor` as a blocking write would, also when the
// descriptor is non-blocking (a parent may hand the tool such a pipe): while the reader falls
// behind it waits for room rather than dropping what does not fit, and nothing else runs meanwhile,
// so that what is written keeps its order. Once SIGINT or SIGTERM has come it writes only what fits
// at once. False when a write fails or a signal ends the wait, with errno telling why (EINTR).
bool writeAll(int descriptor, std::string_view bytes, std::string_view more = {});

} // namespace tarnctl

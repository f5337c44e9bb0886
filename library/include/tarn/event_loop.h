#pragma once

#include "tarn/export.h"

#include <chrono>
#include <functional>

// The readiness loop of the calling thread. It carries the socket reports (read, write, accept,
// connect, close) to the socket objects of that thread; every Tarn object is used on the thread
// that made it, and nothing is locked. A program with an event loop of its own watches
// descriptor() and calls processPending() when it is readable, and sets a yield hook that runs
// its own loop once. Work queued during a turn of the loop is done by that turn; what still waits
// when the turn ends, or when it yields through the hook, shows on the descriptor.

namespace tarn::loop {

/// Waits at most `timeout` for a report, then handles every report that is ready.
/// Returns true when at least one report was handled.
TARN_EXPORT bool runOnce(std::chrono::milliseconds timeout);

/// Runs the loop until `done()` holds or `timeout` has passed; returns `done()`.
TARN_EXPORT bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

/// A descriptor that is readable whenever a report waits outside the loop's own turns.
TARN_EXPORT int descriptor();

/// Handles the reports that are ready, without blocking.
TARN_EXPORT void processPending();

/// Called by a waiting remote call between its tests: handles pending events once and may block
/// while none is pending, but never longer than `maxWait`.
using YieldHook = std::function<void(std::chrono::milliseconds maxWait)>;

/// Replaces the yield of this thread; an empty hook restores the default, runOnce(maxWait).
TARN_EXPORT void setYieldHook(YieldHook hook);

/// Yields once to the event loop of this thread through its hook.
TARN_EXPORT void yield(std::chrono::milliseconds maxWait);

} // namespace tarn::loop

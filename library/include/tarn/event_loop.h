#pragma once

#include "tarn/export.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

// The event loop of the calling thread. It carries the readiness of the descriptors it watches
// (the sockets' reports among them), its timers and the work posted to it to their owners on
// that thread; every Tarn object is used on the thread that made it, and nothing is locked. A
// program with an event loop of its own watches descriptor() and calls processPending() when it is
// readable, and sets a yield hook that runs its own loop once. Work queued during a turn of the
// loop is done by that turn; what still waits when the turn ends, or when it yields through the
// hook, shows on the descriptor.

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

/// The connections of this thread that are still closing after their owner let them go
/// (CTcpManager::Destroy, or the last reference to a manager dropped). Such a connection
/// writes what was handed to it, ends its sending side, then reads and drops what arrives until
/// the peer closes or its bound (CTcpManager::CloseLinger) has passed, so that the peer can read
/// everything: closing at once with bytes unread would make the kernel reset the connection and
/// discard what the peer had not read yet. The loop carries them on in its turns.
TARN_EXPORT std::size_t closingConnections();

/// Runs the loop until no connection of this thread is closing, at most `timeout`; true when
/// none is left. A program that ends right after letting its managers go calls this first, or
/// what its peers have not read yet may be lost.
TARN_EXPORT bool finishClosing(std::chrono::milliseconds timeout);

/// Called by a waiting remote call between its tests: handles pending events once and may block
/// while none is pending, but never longer than `maxWait`.
using YieldHook = std::function<void(std::chrono::milliseconds maxWait)>;

/// Replaces the yield of this thread; an empty hook restores the default, runOnce(maxWait).
TARN_EXPORT void setYieldHook(YieldHook hook);

/// Yields once to the event loop of this thread through its hook.
TARN_EXPORT void yield(std::chrono::milliseconds maxWait);

/// What a watched descriptor is watched for, and what it was found ready for, as bits.
enum Readiness : unsigned {
    Readable = 1,
    Writable = 2,
};

/// Watches a descriptor that is not a Tarn socket (a pipe, an eventfd, the socket of another
/// library) in the loop of the thread that makes the watch. While the descriptor is ready for
/// what the interest names, every turn of the loop calls `onReady` once with what it found
/// ready; an error or a hang-up counts as ready for both, so that the owner's next read or write
/// meets it. The callback may change the interest or end any watch, its own included. Ending a
/// watch (destroying it or assigning another to it) stops its reports at once, also those
/// already found in the running turn. The descriptor stays the caller's: close it only after
/// the watch has ended, as a number closed while watched may come back for something else.
class TARN_EXPORT DescriptorWatch {
public:
    /// A watch of nothing.
    DescriptorWatch() = default;
    /// Starts watching `descriptor` for `interest`; raises std::system_error when the loop
    /// cannot watch it (a closed descriptor, one the loop watches already).
    DescriptorWatch(int descriptor, unsigned interest, std::function<void(unsigned)> onReady);
    ~DescriptorWatch();
    DescriptorWatch(DescriptorWatch&& other) noexcept;
    DescriptorWatch& operator=(DescriptorWatch&& other) noexcept;
    DescriptorWatch(const DescriptorWatch&) = delete;
    DescriptorWatch& operator=(const DescriptorWatch&) = delete;

    /// Watches for `interest` from now on; 0 pauses the reports.
    void setInterest(unsigned interest);
    /// True while the watch watches a descriptor.
    bool active() const { return generation_ != 0; }

private:
    int descriptor_ = -1;
    uint32_t generation_ = 0; // names the watch in the loop; 0 for none
};

/// Calls its task in a turn of the loop once the steady clock has reached the time it is set to.
/// Setting it again replaces the time; cancelling or destroying it stops it. The task may set,
/// cancel or destroy its own timer and any other. Used on the thread that made it.
class TARN_EXPORT Timer {
public:
    explicit Timer(std::function<void()> onTime) : onTime_(std::move(onTime)) {}
    ~Timer() { cancel(); }
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void setAt(std::chrono::steady_clock::time_point when);
    void cancel();
    bool isSet() const { return set_; }

private:
    friend class Timers;
    std::function<void()> onTime_;
    std::multimap<std::chrono::steady_clock::time_point, Timer*>::iterator position_;
    bool set_ = false;
};

} // namespace tarn::loop

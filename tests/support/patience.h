#pragma once

// How long the tests wait for what should happen. Every wait ends as soon as its condition holds;
// the ceiling is only reached when a test is failing, so it is set far beyond what a sanitized
// build on two loaded cores needs.

#include "tarn/event_loop.h"

#include <algorithm>
#include <chrono>
#include <functional>

namespace tarn::test {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kPatience = 60s;

// Runs the event loop until `done` holds, at most `timeout`. A condition that no report of the
// loop announces (bytes on a plain socket, a child process) is looked at again every few
// milliseconds, so the wait ends soon after it holds.
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = kPatience) {
    constexpr std::chrono::milliseconds kLookAgain = 5ms;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            return done();
        }
        loop::runOnce(std::min(left, kLookAgain));
    }
    return true;
}

// Runs the turns of the event loop that find work ready, until one finds none: what a peer on
// loopback wrote before the call has then been read. Bounded, for a loop that never runs dry.
inline void runReadyTurns() {
    for (int turn = 0; turn < 1000 && loop::runOnce(0ms); ++turn) {
    }
}

} // namespace tarn::test

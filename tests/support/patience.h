#pragma once

// How long the tests wait for what should happen. Every wait ends as soon as its condition holds;
// the ceiling is only reached when a test is failing, so it is set far beyond what a sanitized
// build on two loaded cores needs.

#include "tarn/event_loop.h"

#include <chrono>
#include <functional>

namespace tarn::test {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kPatience = 60s;

// Runs the event loop until `done` holds, at most `timeout`.
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = kPatience) {
    return loop::runUntil(done, timeout);
}

} // namespace tarn::test

#pragma once

#include <cstddef>

// A benchmark that links this replaces the global operators new and delete to count the
// allocations of the thread that measures: the senders and callers run on it, so a figure per
// message or per call is what the measured side allocates for it. Threads of a library
// (ZeroMQ's I/O thread) are not counted. A counter of the thread's own costs no atomic
// operation, so counting does not slow down what it counts.

namespace bench {

// Allocations made so far on the calling thread.
std::size_t allocationsOfThisThread();

} // namespace bench

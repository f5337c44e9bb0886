#pragma once

#include <cstddef>

// A test program that links this replaces the global operators new and delete with ones that
// count the bytes of the blocks they hand out, so that the peak a piece of work reaches is seen
// whatever it frees in between, in the plain and the sanitized build alike.

namespace tarn::hardening {

// The bytes in blocks handed out and not yet freed.
std::size_t countedHeap();

// Measures the peak from now on: the most countedHeapPeak() has seen since.
void restartCountedHeapPeak();
std::size_t countedHeapPeak();

} // namespace tarn::hardening

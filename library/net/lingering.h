#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

// The connections of this thread that their owners let go while they were still closing: each
// is kept here, and carried on by the loop, until it has closed or its time is up. Nothing of
// its owner is reached from here, so letting go of a connection keeps nothing else alive.

namespace tarn {

class CSocket;

namespace lingering {

// Keeps `socket` until it calls release or `deadline` passes; then its handle is released,
// with whatever is still unread or unwritten.
void keep(std::shared_ptr<CSocket> socket, std::chrono::steady_clock::time_point deadline);
// `socket` has closed: it is kept no longer. Called by the socket itself, which keeps itself
// alive until it returns.
void release(const CSocket& socket);
// The connections still kept.
std::size_t count();

} // namespace lingering
} // namespace tarn

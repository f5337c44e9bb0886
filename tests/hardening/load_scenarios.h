#pragma once

// The load scenarios of the TCP path, shared by the load tests, which check their properties
// within generous bounds, and the load benchmark, which prints their figures.

#include <chrono>
#include <cstddef>
#include <string>

namespace tarn::hardening {

struct StreamFigures {
    std::size_t expected = 0;  // envelopes sent, all senders together
    std::size_t delivered = 0; // envelopes that arrived
    // Arrivals whose number was not the next one of their sender: duplicates, gaps and
    // reorderings.
    std::size_t outOfOrder = 0;
    // Arrivals from a sender that came over another connection than its first envelope.
    std::size_t wrongConnection = 0;
    std::size_t senders = 0;     // managers that sent
    std::size_t finished = 0;    // senders whose end mark arrived after all their envelopes
    bool peersSucceeded = false; // every peer process ended with 0: each got its end answered
    double seconds = 0;          // from the start of the peers to the last arrival

    double perSecond() const { return seconds > 0 ? static_cast<double>(delivered) / seconds : 0; }
};

// `processes` runs of `peerProgram` (load_peer.cpp), each with `managers` TCP managers that
// each send `count` numbered envelopes, then an end mark, to one listening manager of this
// process, which answers every end mark. Waits at most `patience` for all of it.
StreamFigures runStreams(const std::string& peerProgram, int processes, int managers, int count,
                         std::chrono::seconds patience);

struct SoakFigures {
    std::size_t calls = 0;      // calls answered
    std::size_t lost = 0;       // calls whose wait ended without a result
    std::size_t mismatched = 0; // calls answered with another call's result, or a failure
    std::size_t residentAfterWarmUp = 0;
    std::size_t residentAtEnd = 0;
    std::size_t heapAfterWarmUp = 0; // heapInUse()
    std::size_t heapAtEnd = 0;
    double seconds = 0;

    // The growth of the heap in use after the warm-up, as a fraction of it.
    double heapGrowth() const {
        return heapAfterWarmUp == 0
                   ? 0
                   : (static_cast<double>(heapAtEnd) - static_cast<double>(heapAfterWarmUp)) /
                         static_cast<double>(heapAfterWarmUp);
    }
    double perSecond() const { return seconds > 0 ? static_cast<double>(calls) / seconds : 0; }
};

// Remote calls from a CDynamicStub to a CDynamicSkeleton over TCP (two managers of this
// process), as fast as they are answered, `window` calls outstanding at a time, for
// `duration`. Resident memory is read once `warmUp` has passed, and at the end.
SoakFigures runSoak(std::chrono::milliseconds warmUp, std::chrono::milliseconds duration,
                    int window);

} // namespace tarn::hardening

// Load on the TCP path, with counts that keep the suite quick and bounds far above what a
// sound build needs; bench/load runs the same scenarios at full size and prints the figures.

#include "hardening_support.h"
#include "load_scenarios.h"

#include <gtest/gtest.h>

namespace tarn::hardening {
namespace {

// Every envelope of each of the `senders` arrived once, in order, over its sender's
// connection, and every peer process saw its end mark answered.
void expectWholeStreams(const StreamFigures& figures, std::size_t senders) {
    EXPECT_TRUE(figures.peersSucceeded);
    EXPECT_EQ(figures.senders, senders);
    EXPECT_EQ(figures.delivered, figures.expected);
    EXPECT_EQ(figures.outOfOrder, 0u);
    EXPECT_EQ(figures.wrongConnection, 0u);
    EXPECT_EQ(figures.finished, senders);
}

TEST(Load, NumberedEnvelopesFromAnotherProcessArriveOnceAndInOrder) {
    const int count = kSanitized ? 200'000 : 1'000'000;
    const StreamFigures figures = runStreams(TARN_LOAD_PEER, 1, 1, count, 120s);
    expectWholeStreams(figures, 1);
    RecordProperty("envelopes_per_second", static_cast<int>(figures.perSecond()));
}

TEST(Load, ManyClientManagersKeepTheOrderOfEachConnection) {
    // 256 client managers in four processes.
    const int count = kSanitized ? 500 : 2000;
    const StreamFigures figures = runStreams(TARN_LOAD_PEER, 4, 64, count, 120s);
    expectWholeStreams(figures, 256);
    RecordProperty("envelopes_per_second", static_cast<int>(figures.perSecond()));
}

TEST(Load, RemoteCallSoakLosesNothingAndKeepsItsMemory) {
    const SoakFigures figures = runSoak(3s, 10s, 8);
    EXPECT_GT(figures.calls, 0u);
    EXPECT_EQ(figures.lost, 0u);
    EXPECT_EQ(figures.mismatched, 0u);
    // The slack is for the allocator's bookkeeping and the calls in flight at either end; a leak
    // of a byte a call outgrows it within a plain run's hundreds of thousands of calls.
    EXPECT_LT(figures.heapAtEnd, figures.heapAfterWarmUp + figures.heapAfterWarmUp / 10 + 64 * 1024)
        << "the heap in use went from " << figures.heapAfterWarmUp << " to " << figures.heapAtEnd
        << " bytes";
    RecordProperty("calls_per_second", static_cast<int>(figures.perSecond()));
    RecordProperty("resident_after_warm_up", static_cast<int>(figures.residentAfterWarmUp));
    RecordProperty("resident_at_end", static_cast<int>(figures.residentAtEnd));
    RecordProperty("heap_after_warm_up", static_cast<int>(figures.heapAfterWarmUp));
    RecordProperty("heap_at_end", static_cast<int>(figures.heapAtEnd));
}

} // namespace
} // namespace tarn::hardening

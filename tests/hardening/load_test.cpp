// Load on the TCP path, with counts that keep the suite quick and bounds far above what a
// sound build needs; bench/load runs the same scenarios at full size and prints the figures.

#include "hardening_support.h"
#include "load_scenarios.h"

#include <gtest/gtest.h>

namespace tarn::hardening {
namespace {

TEST(Load, NumberedEnvelopesFromAnotherProcessArriveOnceAndInOrder) {
    const int count = kSanitized ? 200'000 : 1'000'000;
    const StreamFigures figures = runStreams(TARN_LOAD_PEER, 1, 1, count, 120s);
    EXPECT_TRUE(figures.peersSucceeded);
    EXPECT_EQ(figures.delivered, figures.expected);
    EXPECT_EQ(figures.outOfOrder, 0u);
    EXPECT_EQ(figures.wrongConnection, 0u);
    EXPECT_EQ(figures.finished, 1u);
    RecordProperty("envelopes_per_second", static_cast<int>(figures.perSecond()));
}

TEST(Load, ManyClientManagersKeepTheOrderOfEachConnection) {
    // 256 client managers in four processes.
    const int count = kSanitized ? 500 : 2000;
    const StreamFigures figures = runStreams(TARN_LOAD_PEER, 4, 64, count, 120s);
    EXPECT_TRUE(figures.peersSucceeded);
    EXPECT_EQ(figures.senders, 256u);
    EXPECT_EQ(figures.delivered, figures.expected);
    EXPECT_EQ(figures.outOfOrder, 0u);
    EXPECT_EQ(figures.wrongConnection, 0u);
    EXPECT_EQ(figures.finished, 256u);
    RecordProperty("envelopes_per_second", static_cast<int>(figures.perSecond()));
}

TEST(Load, RemoteCallSoakLosesNothingAndKeepsItsMemory) {
    const SoakFigures figures = runSoak(3s, 10s, 8);
    EXPECT_GT(figures.calls, 0u);
    EXPECT_EQ(figures.lost, 0u);
    EXPECT_EQ(figures.mismatched, 0u);
    EXPECT_LT(figures.growth(), 0.10) << "resident memory went from " << figures.residentAfterWarmUp
                                      << " to " << figures.residentAtEnd << " bytes";
    RecordProperty("calls_per_second", static_cast<int>(figures.perSecond()));
}

} // namespace
} // namespace tarn::hardening

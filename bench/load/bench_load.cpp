// Figures of the TCP path under load. Every scenario runs once; its counters are the figures:
//
//   Stream/1/1/1000000  a manager in another process sends a million numbered envelopes
//   Stream/4/64/2000    256 client managers in four processes send 2,000 envelopes each
//   Soak/60/8           remote calls (CDynamicStub to CDynamicSkeleton over TCP) at full
//                       speed, 8 outstanding, for 60 seconds; resident memory after the
//                       first 10 seconds and at the end, and how much the heap in use grew
//
// A scenario that loses, duplicates or reorders anything ends with an error instead.

#include "load_scenarios.h"

#include <benchmark/benchmark.h>

using namespace std::chrono_literals;
using namespace tarn::hardening;

namespace {

constexpr double MiB = 1024.0 * 1024.0;

void Stream(benchmark::State& state) {
    StreamFigures figures;
    for (auto _ : state) {
        figures =
            runStreams(TARN_LOAD_PEER, static_cast<int>(state.range(0)),
                       static_cast<int>(state.range(1)), static_cast<int>(state.range(2)), 600s);
    }
    if (!figures.peersSucceeded || figures.delivered != figures.expected ||
        figures.outOfOrder != 0 || figures.wrongConnection != 0)
        state.SkipWithError("envelopes were lost, repeated or reordered");
    state.counters["envelopes"] = static_cast<double>(figures.delivered);
    state.counters["envelopes/s"] = figures.perSecond();
}
BENCHMARK(Stream)
    ->Args({1, 1, 1'000'000})
    ->Args({4, 64, 2000})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void Soak(benchmark::State& state) {
    SoakFigures figures;
    for (auto _ : state)
        figures =
            runSoak(10s, std::chrono::seconds(state.range(0)), static_cast<int>(state.range(1)));
    if (figures.lost != 0 || figures.mismatched != 0)
        state.SkipWithError("calls were lost or answered wrongly");
    state.counters["calls"] = static_cast<double>(figures.calls);
    state.counters["calls/s"] = figures.perSecond();
    state.counters["rss_10s_MiB"] = static_cast<double>(figures.residentAfterWarmUp) / MiB;
    state.counters["rss_end_MiB"] = static_cast<double>(figures.residentAtEnd) / MiB;
    state.counters["heap_growth_%"] = 100 * figures.heapGrowth();
}
BENCHMARK(Soak)->Args({60, 8})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();

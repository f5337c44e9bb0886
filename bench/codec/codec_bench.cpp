// The cost per byte of writing and reading the envelope wire string and the call and result
// bodies, for texts of 100 B, 10 KiB and 1 MiB, with ordinary text and with text made mostly
// of ":" (which a parser that split at every colon would pay for). The figures are bytes per
// second: they stay flat across the sizes when the codecs are linear. Beside them, the making of
// an envelope as a sender makes one, with the heap allocations it takes.

#include "allocations.h"
#include "tarn/envelope.h"
#include "tarn/function_result.h"
#include "tarn/procedure.h"
#include "tarn/typed_values.h"
#include "tarn/utilities.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tarn;

enum Filling { Letters, Colons };

// A text of `size` units: words, or ":" with a letter every 64 units.
std::u16string filler(size_t size, Filling filling) {
    std::u16string text(size, u':');
    for (size_t i = 0; i < size; ++i) {
        if (filling == Letters)
            text[i] = i % 8 == 7 ? u' ' : static_cast<char16_t>(u'a' + i % 26);
        else if (i % 64 == 63)
            text[i] = u'x';
    }
    return text;
}

struct Named : ISender {
    std::u16string getObjectID() const override { return u"VbFlotilla_20240131_142305_51785.45"; }
};

std::shared_ptr<CEnvelope> envelopeOf(size_t size, Filling filling) {
    return TarnUtilities::CreateStrEnvelope(std::make_shared<Named>(), u"VbWrapper:1",
                                            filler(size, filling));
}

void setFigures(benchmark::State& state, size_t bytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    state.counters["text_bytes"] = static_cast<double>(bytes);
}

void EnvelopeToString(benchmark::State& state, Filling filling) {
    const auto envelope = envelopeOf(static_cast<size_t>(state.range(0)), filling);
    size_t bytes = 0;
    for (auto _ : state) {
        const std::u16string wire = envelope->toString();
        bytes = wire.size();
        benchmark::DoNotOptimize(wire.data());
    }
    setFigures(state, bytes);
}

void EnvelopeFromString(benchmark::State& state, Filling filling) {
    const std::u16string wire =
        envelopeOf(static_cast<size_t>(state.range(0)), filling)->toString() + u"\r\n";
    CEnvelope envelope;
    for (auto _ : state) {
        benchmark::DoNotOptimize(envelope.fromString(wire));
        benchmark::ClobberMemory();
    }
    setFigures(state, wire.size());
}

// A call with one String argument that carries the bulk of the text.
CProcedure procedureOf(size_t size, Filling filling) {
    CProcedure procedure;
    procedure.setName(u"Concatena");
    procedure.AddParam(std::make_shared<CInt32Value>(4515));
    procedure.AddParam(std::make_shared<CStringValue>(filler(size, filling)));
    return procedure;
}

void ProcedureToEnvelope(benchmark::State& state, Filling filling) {
    const CProcedure procedure = procedureOf(static_cast<size_t>(state.range(0)), filling);
    const auto sender = std::make_shared<Named>();
    size_t bytes = 0;
    for (auto _ : state) {
        const auto envelope = procedure.toEnvelope(sender, u"Skeleton");
        bytes = envelope->Message().size();
        benchmark::DoNotOptimize(envelope.get());
    }
    setFigures(state, bytes);
}

void ProcedureFromEnvelope(benchmark::State& state, Filling filling) {
    const auto envelope = procedureOf(static_cast<size_t>(state.range(0)), filling)
                              .toEnvelope(std::make_shared<Named>(), u"Skeleton");
    for (auto _ : state) {
        // The reader appends parameters, so every pass reads into a new call, as the skeleton
        // does. A call that is only read draws no unique identifier.
        CProcedure procedure;
        benchmark::DoNotOptimize(procedure.fromEnvelope(*envelope));
    }
    setFigures(state, envelope->Message().size());
}

CFunctionResult resultOf(size_t size, Filling filling) {
    CFunctionResult result;
    result.setInstanceID(u"CProcedure|20240131_142305_51785.45_51785.45_0.4182961");
    result.setFunctionName(u"Concatena");
    result.setIsValid(true);
    result.setFunctionResult(std::make_shared<CStringValue>(filler(size, filling)));
    return result;
}

void ResultToMsgEnvelope(benchmark::State& state, Filling filling) {
    const CFunctionResult result = resultOf(static_cast<size_t>(state.range(0)), filling);
    size_t bytes = 0;
    for (auto _ : state) {
        const std::u16string body = result.toMsgEnvelope();
        bytes = body.size();
        benchmark::DoNotOptimize(body.data());
    }
    setFigures(state, bytes);
}

void ResultFromEnvelope(benchmark::State& state, Filling filling) {
    CEnvelope envelope;
    envelope.setMessage(resultOf(static_cast<size_t>(state.range(0)), filling).toMsgEnvelope());
    CFunctionResult result;
    for (auto _ : state) {
        benchmark::DoNotOptimize(result.fromEnvelope(envelope));
        benchmark::ClobberMemory();
    }
    setFigures(state, envelope.Message().size());
}

void sizes(benchmark::internal::Benchmark* benchmark) {
    benchmark->Arg(100)->Arg(10 << 10)->Arg(1 << 20);
}

#define TARN_CODEC_BENCHMARK(function)                                                             \
    BENCHMARK_CAPTURE(function, letters, Letters)->Apply(sizes);                                   \
    BENCHMARK_CAPTURE(function, colons, Colons)->Apply(sizes)

// A sender's envelope of a 100-unit message to a receiver named by a literal, as a one-way sender
// makes them: dropped at once (`burst` 1), or kept in bursts of `burst` before they go, as a
// queue of a slow writer would keep them.
void CreateStrEnvelope(benchmark::State& state) {
    const auto burst = static_cast<size_t>(state.range(0));
    const auto sender = std::make_shared<Named>();
    const std::u16string message = filler(100, Letters);
    std::vector<std::shared_ptr<CEnvelope>> kept;
    kept.reserve(burst);
    const size_t allocationsBefore = bench::allocationsOfThisThread();
    for (auto _ : state) {
        kept.push_back(TarnUtilities::CreateStrEnvelope(sender, u"sink", message));
        if (kept.size() == burst)
            kept.clear();
    }
    state.counters["allocs/envelope"] =
        double(bench::allocationsOfThisThread() - allocationsBefore) / double(state.iterations());
}
BENCHMARK(CreateStrEnvelope)->Arg(1)->Arg(1000);

TARN_CODEC_BENCHMARK(EnvelopeToString);
TARN_CODEC_BENCHMARK(EnvelopeFromString);
TARN_CODEC_BENCHMARK(ProcedureToEnvelope);
TARN_CODEC_BENCHMARK(ProcedureFromEnvelope);
TARN_CODEC_BENCHMARK(ResultToMsgEnvelope);
TARN_CODEC_BENCHMARK(ResultFromEnvelope);

} // namespace

BENCHMARK_MAIN();

// Call and result bodies that are large or hostile, served in one process: the heap a big call
// costs at its peak, a call with millions of arguments, and results for calls nobody made.

#include "counted_heap.h"
#include "hardening_support.h"
#include "hostile_bodies.h"

#include "../rpc/invocation_fixture.h"
#include "tarn/envelope.h"
#include "tarn/function_result.h"
#include "tarn/typed_values.h"
#include "tarn/utilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace tarn::hardening {
namespace {

constexpr std::size_t MB = 1'000'000;

// Joins three texts into one made at its final size, so that the heap of a call is the
// library's and not that of a servant's temporaries.
class Joiner : public IServant {
public:
    std::u16string Concatena(const std::u16string& a, const std::u16string& b,
                             const std::u16string& c) {
        std::u16string joined;
        joined.reserve(a.size() + b.size() + c.size());
        joined.append(a).append(b).append(c);
        return joined;
    }
    Variant InvokeMethod(std::u16string_view name, std::span<const Variant> arguments) override {
        static const MethodTable<Joiner> methods{{u"Concatena", &Joiner::Concatena}};
        return methods.invoke(*this, name, arguments);
    }
};

class CallBody : public ::testing::Test, protected test::InProcessPair {
protected:
    void SetUp() override { dispatcher->Register(caller); }
    void TearDown() override { dispatcher->UnRegister(caller); }

    // The heap the call body `body` costs at its peak while the skeleton serves it, beyond
    // what was in use before.
    std::size_t peakOfServing(std::u16string body) {
        auto envelope = TarnUtilities::CreateStrEnvelope(caller, u"skel", std::move(body));
        const std::size_t before = countedHeap();
        restartCountedHeapPeak();
        EXPECT_TRUE(manager->Send(envelope, u""));
        return countedHeapPeak() - before;
    }

    std::shared_ptr<Caller> caller = std::make_shared<Caller>();
};

// A call of 60 MB in memory (three texts of 10 million units) and its answer of the same size:
// the body with the arguments as the servant takes them, or the servant's result with the
// answer body, are what must be held beside the call's body at once, and nothing in between
// is kept beside them.
TEST_F(CallBody, ABigCallPeaksAtAFewTimesItsBody) {
    skeleton->setServant(std::make_shared<Joiner>());
    constexpr std::size_t units = 10 * MB;
    const std::vector<Variant> arguments{std::u16string(units, u'a'), std::u16string(units, u'b'),
                                         std::u16string(units, u'c')};
    const std::size_t bodyBytes = 3 * units * sizeof(char16_t);
    const std::size_t before = countedHeap();
    restartCountedHeapPeak();
    const Variant result = stub->CallRemoteFunction(u"Concatena", true, arguments);
    const std::size_t peak = countedHeapPeak() - before;
    const auto* text = result.get_if<std::u16string>();
    ASSERT_NE(text, nullptr);
    ASSERT_EQ(text->size(), 3 * units);
    EXPECT_EQ(text->find_first_not_of(u'a'), units);
    EXPECT_EQ(text->find_first_not_of(u'b', units), 2 * units);
    EXPECT_EQ(text->find_first_not_of(u'c', 2 * units), std::u16string::npos);
    std::cout << "peak of a call of " << bodyBytes / MB << " MB: " << peak / MB << " MB, "
              << double(peak) / double(bodyBytes) << " times its body\n";
    EXPECT_GE(peak, bodyBytes); // the answer alone is as large: the heap is counted
    EXPECT_LE(peak, 4 * bodyBytes);
}

// Five million empty String sections: more than the skeleton serves, refused with the call's
// text without a value object for each section.
TEST_F(CallBody, ACallWithMillionsOfArgumentsIsRefusedWithoutHoldingThem) {
    constexpr std::size_t count = 5 * MB;
    std::u16string body = u"2:1:" + decimal(count) + u":IDf";
    body.reserve(body.size() + count * 9);
    for (std::size_t i = 0; i < count; ++i)
        body += u"String:0:";
    const std::size_t bodyBytes = body.size() * sizeof(char16_t);
    const std::size_t peak = peakOfServing(std::move(body));
    std::cout << "peak of a call of " << count << " arguments (" << bodyBytes / MB
              << " MB): " << peak / MB << " MB\n";
    EXPECT_EQ(servant->calls, 0);
    ASSERT_EQ(caller->answers.size(), 1u);
    CFunctionResult answer;
    ASSERT_TRUE(answer.fromEnvelope(
        *TarnUtilities::CreateStrEnvelope(nullptr, u"caller", caller->answers[0])));
    const std::u16string refusal =
        u"f(" + std::u16string(count - 1, u',') + u")\r\n" +
        TarnUtilities::GetStandardTarnExceptionDescription(TooManyArgumentsForCallByName);
    EXPECT_FALSE(answer.IsValid());
    EXPECT_TRUE(answer.FunctionResult()->getActualValueToString() == refusal);
    EXPECT_LE(peak, bodyBytes / 2);
}

// A peer that answers a million calls nobody made, before the one that was: the stub keeps
// none of those results, and the real call still gets its own.
TEST_F(CallBody, ResultsForCallsNeverMadeAreDroppedAndCounted) {
    const std::size_t strays = kSanitized ? 100'000 : 1'000'000;
    CFunctionResult stray;
    stray.setFunctionName(u"GetSum");
    stray.setIsValid(true);
    stray.setFunctionResult(std::make_shared<CInt32Value>(1));
    const std::size_t before = countedHeap();
    for (std::size_t i = 0; i < strays; ++i) {
        stray.setInstanceID(u"CProcedure|stray " + decimal(static_cast<long long>(i)));
        manager->Send(TarnUtilities::CreateStrEnvelope(caller, u"stub", stray.toMsgEnvelope()),
                      u"");
    }
    const std::size_t kept = countedHeap() - before;
    std::cout << strays << " results for calls never made: " << stub->StoredResultCount()
              << " stored, " << kept / 1000 << " kB kept\n";
    EXPECT_EQ(stub->StoredResultCount(), 0u);
    EXPECT_EQ(stub->DroppedResultCount(), strays);
    EXPECT_EQ(stub->CallRemoteFunction(u"GetSum", true, {2, 3}), Variant::int32(5));
    EXPECT_LE(kept, 100'000u);
}

} // namespace
} // namespace tarn::hardening

// A remote call in one process asks the heap for nothing once its thread is warm: the texts come
// from the spare texts and the small objects from the block pool, and each goes back there.
// Counted by replacing the global operator new for this program, in the sanitized build too:
// the sanitizer still sees every block through malloc.

#include "allocations.h"
#include "core/time_text.h"
#include "invocation_fixture.h"
#include "tarn/procedure.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>

namespace tarn {
namespace {

// The allocations of this thread while `action` runs `times` times, after as many runs to warm
// the pools up.
size_t allocationsOf(const std::function<void()>& action, int times = 200) {
    for (int i = 0; i < times; ++i)
        action();
    const size_t before = bench::allocationsOfThisThread();
    for (int i = 0; i < times; ++i)
        action();
    return bench::allocationsOfThisThread() - before;
}

struct Identifiers {
    const char* label;
    bool shortIDs; // short enough for the small-string optimisation, or the long defaults
};

class WarmCall : public ::testing::TestWithParam<Identifiers>, protected test::InProcessPair {};

TEST_P(WarmCall, GetSumAllocatesNothing) {
    if (!GetParam().shortIDs) {
        stub->setStubID(CDynamicStub().StubID());
        skeleton->setSkeletonID(CDynamicSkeleton().SkeletonID());
        stub->setRemoteSkeletonID(skeleton->SkeletonID());
    }
    const std::vector<Variant> arguments{45, 15};
    Variant sum;
    EXPECT_EQ(allocationsOf([&] { sum = stub->CallRemoteFunction(u"GetSum", true, arguments); }),
              0u);
    EXPECT_EQ(sum.get_if<int32_t>() ? *sum.get_if<int32_t>() : -1, 60);
}

INSTANTIATE_TEST_SUITE_P(Identifiers, WarmCall,
                         ::testing::Values(Identifiers{"short", true}, Identifiers{"long", false}),
                         [](const auto& info) { return std::string(info.param.label); });

// The clock's text is made again each second, in the place of the last one: a warm call that
// spans the turn of a second allocates nothing either.
TEST(WarmClock, IdentifiersOfANewSecondAllocateNothing) {
    auto now = std::chrono::system_clock::now();
    std::u16string identifier;
    EXPECT_EQ(allocationsOf([&] {
                  now += std::chrono::milliseconds(1001);
                  identifier.clear();
                  timetext::appendUniqueIdentifier(identifier, now);
              }),
              0u);
    EXPECT_GT(identifier.size(), 20u);
}

// A method without a result is not answered: the answer the skeleton began goes back all the
// same.
TEST(WarmSkeleton, CallOfAMethodWithoutResultAllocatesNothing) {
    test::InProcessPair pair;
    CProcedure procedure;
    procedure.setName(u"hello");
    const auto call = procedure.toEnvelope(pair.stub, u"skel");
    EXPECT_EQ(allocationsOf([&] { pair.skeleton->msgArrived(call); }), 0u);
    EXPECT_EQ(pair.servant->calls, 400);
}

} // namespace
} // namespace tarn

// Remote invocation in one process: a CDynamicStub calls a CDynamicSkeleton through a
// CLocalManager. The stub's clock is a fake one, and the yield hook stands in for the event loop:
// with nothing pending the loop would block for the whole time it is given, so the hook moves
// the clock on by that much, unless a test makes it do something else.

#include "invocation_fixture.h"
#include "tarn/dispatcher.h"
#include "tarn/dynamic_skeleton.h"
#include "tarn/dynamic_stub.h"
#include "tarn/envelope.h"
#include "tarn/event_loop.h"
#include "tarn/function_result.h"
#include "tarn/local_manager.h"
#include "tarn/procedure.h"
#include "tarn/servant.h"
#include "tarn/typed_values.h"
#include "tarn/utilities.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace tarn {
namespace {

using namespace std::chrono_literals;
using test::Calculator;
using test::expectStubError;
using test::raised;
using test::remoteText;
using test::timeOutText;

// The fixture wires the in-process pair to a clock and a yield hook that the tests control. Tests
// call through the stub and read back values, raised errors, the servant's call count and the
// number of yields. A test changes how time passes, or what arrives during a wait, by replacing
// onYield; the installed hook looks it up at each yield, so this works in the middle of a test.
class LocalInvocation : public ::testing::Test, protected test::InProcessPair {
protected:
    void SetUp() override {
        // The lambda reads now on each query, so a test can move or reset the time simply by
        // assigning to the member.
        stub->setClock([this] { return now; });
        loop::setYieldHook([this](std::chrono::milliseconds maxWait) {
            // Yields are counted here and not in onYield, so the count stays right when a test
            // puts in its own onYield.
            ++yields;
            onYield(maxWait);
        });
    }
    // The hook is set through a free function and captures this fixture, so it outlives the test
    // unless cleared. Left in place, a yield in a later test would use a destroyed object.
    void TearDown() override { loop::setYieldHook({}); }

    // Waits for the answer: a result comes back as the return value, a failure as a raised Error,
    // so tests of failures wrap this in expectStubError or raised.
    Variant call(const std::u16string& method, const std::vector<Variant>& arguments) {
        return stub->CallRemoteFunction(method, true, arguments);
    }

    // The InstanceID of a call sent without waiting that the skeleton does not answer.
    std::u16string unansweredCall() {
        // With false the stub returns the InstanceID instead of the result. The servant still runs
        // hello, but no answer comes, so the ID stays outstanding and a test can deliver results
        // under it by hand.
        return *stub->CallRemoteFunction(u"hello", false, {}).get_if<std::u16string>();
    }

    // A result envelope for the stub, as a skeleton would send it.
    static std::shared_ptr<CEnvelope> resultFor(const std::u16string& id, int32_t value) {
        // Tests pass this straight to msgArrived, past the dispatcher, so the InstanceID alone
        // ties the result to a call.
        CFunctionResult result;
        result.setInstanceID(id);
        result.setFunctionName(u"f");
        result.setIsValid(true);
        result.setFunctionResult(std::make_shared<CInt32Value>(value));
        return TarnUtilities::CreateStrEnvelope(nullptr, u"stub", result.toMsgEnvelope());
    }

    // Starts at the clock's epoch, so time_since_epoch() is the time elapsed in the test.
    std::chrono::steady_clock::time_point now{};
    int yields = 0;
    std::function<void(std::chrono::milliseconds)> onYield = [this](auto maxWait) {
        now += maxWait;
    };
};

// Delivery is synchronous: the stub's Send runs the skeleton, the servant and the stub's own
// msgArrived before it returns. The wait finds the result on its first look at the store, hence
// zero yields.
TEST_F(LocalInvocation, TheAnswerIsStoredBeforeSendReturnsSoTheWaitNeverYields) {
    EXPECT_EQ(call(u"GetSum", {45, 15}), Variant::int32(60));
    EXPECT_EQ(call(u"Concatena", {u"x:", u"y\r\n", u""}), Variant::string(u"x:y\r\n"));
    // The quotient is cut towards zero: -7 / 2 is -3.5 and gives -3, not -4.
    EXPECT_EQ(call(u"Divide", {-7, 2}), Variant::int32(-3));
    EXPECT_EQ(yields, 0);
    EXPECT_EQ(servant->calls, 3);
}

TEST_F(LocalInvocation, AServantFailureReachesTheCallerAsRemoteException) {
    // The servant's own text, "Division by zero", travels inside the skeleton's line that names
    // the call with its arguments, and the stub puts its heading before it and its closing text
    // after it.
    expectStubError(
        [&] {
            call(u"Divide", {10, 0});
        },
        RemoteException,
        u"RemoteException description:\r\n"
        u"UnknownError calling Divide(10,0) in Tarn.CDynamicSkeleton.\r\n"
        u"Division by zero\r\n" +
            remoteText);
}

TEST_F(LocalInvocation, TenArgumentsAreServedAndElevenRefused) {
    EXPECT_EQ(call(u"Sum10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), Variant::int32(55));
    EXPECT_EQ(servant->calls, 1);
    // The text is compared unit by unit, spelling included, so a change of wording in the skeleton
    // must be made here too.
    expectStubError(
        [&] {
            call(u"Sum10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
        },
        RemoteException,
        u"RemoteException description:\r\nSum10(1,2,3,4,5,6,7,8,9,10,11)\r\n"
        u"CDynamicSkeleton can handle functions whit less then 11 args!\r\n" +
            remoteText);
    // Still 1 from the call with ten arguments: the refusal comes before the servant is reached.
    EXPECT_EQ(servant->calls, 1);
}

TEST_F(LocalInvocation, CallsThatDoNotFitTheServantAreAnsweredAsFailures) {
    const std::u16string start = u"RemoteException description:\r\nUnknownError calling ";
    const std::u16string end = u"\r\n" + remoteText;
    expectStubError([&] { call(u"Missing", {1}); }, RemoteException,
                    start +
                        u"Missing(1) in Tarn.CDynamicSkeleton.\r\n"
                        u"No method named Missing in the servant" +
                        end);
    // Method names are matched by exact case: GetSum exists, getsum does not.
    expectStubError(
        [&] {
            call(u"getsum", {1, 2});
        },
        RemoteException,
        start +
            u"getsum(1,2) in Tarn.CDynamicSkeleton.\r\n"
            u"No method named getsum in the servant" +
            end);
    // Arguments are numbered from 1 in the message, and their types are checked before the method
    // body runs, so the servant's count does not move.
    expectStubError(
        [&] {
            call(u"GetSum", {u"a", 2});
        },
        RemoteException,
        start +
            u"GetSum(a,2) in Tarn.CDynamicSkeleton.\r\n"
            u"Argument 1 of GetSum must be Int32, not String" +
            end);
    // The fixture keeps its own reference to the servant, so its call count can still be read
    // after the skeleton has let go of it.
    skeleton->setServant(nullptr);
    expectStubError(
        [&] {
            call(u"GetSum", {1, 2});
        },
        RemoteException,
        start + u"GetSum(1,2) in Tarn.CDynamicSkeleton.\r\nNo servant is set" + end);
    EXPECT_EQ(servant->calls, 0);
    EXPECT_EQ(yields, 0);
}

TEST_F(LocalInvocation, UnansweredCallsEndInTheTimeOutToTheMillisecond) {
    // A method without result, and a result of a kind that cannot be sent, get no answer.
    for (const std::u16string method : {u"hello", u"Short"}) {
        // Each round measures its wait from zero; without the reset the second would end at 20002
        // ms.
        now = {};
        const auto error = raised([&] { call(method, {}); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->Number(), TarnErrorNumberBase + TimeOutExpiredException);
        // Only the start is compared, because the rest of the InstanceID differs from call to
        // call.
        EXPECT_EQ(error->Description().rfind(u"Not found Result for Request:CProcedure|", 0), 0u);
        EXPECT_TRUE(error->Description().ends_with(u"\r\n" + timeOutText));
        // The default time-out is 10000 ms and must be exceeded, not just reached. The stub asks
        // for 10001 ms in one yield, the default onYield adds that to the clock, and the next pass
        // finds the wait over.
        EXPECT_EQ(now - std::chrono::steady_clock::time_point{}, 10001ms);
    }
    EXPECT_EQ(yields, 2); // one blocking yield per wait
    // Both methods did run; only their answers are absent.
    EXPECT_EQ(servant->calls, 2);
}

TEST_F(LocalInvocation, AResultWithoutTypedFormIsARemoteExceptionWithoutDescription) {
    // Unlike Short, which ends in the time-out, Real is answered, but as a failure without a text.
    // The stub therefore raises a different error number from the one for failures with a
    // description.
    expectStubError([&] { call(u"Real", {}); }, UnKnownRemoteException,
                    u"Remote Object generated Exception without description!");
}

TEST_F(LocalInvocation, ACallWithoutWaitingIsCollectedOnceByItsInstanceID) {
    const Variant id = stub->CallRemoteFunction(u"GetSum", false, {2, 3});
    ASSERT_EQ(id.kind(), VarType::String);
    const std::u16string& instanceID = *id.get_if<std::u16string>();
    EXPECT_EQ(instanceID.rfind(u"CProcedure|", 0), 0u);
    // The result is already stored, since the answer arrived while the call was being sent.
    // GetResult hands it over and removes it, so a second request finds nothing and returns null,
    // just as for an ID that was never used.
    EXPECT_TRUE(stub->IsResultArrived(instanceID));
    const auto result = stub->GetResult(instanceID);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->InstanceID(), instanceID);
    EXPECT_EQ(result->FunctionResult()->toVariant(), Variant::int32(5));
    EXPECT_FALSE(stub->IsResultArrived(instanceID));
    EXPECT_EQ(stub->GetResult(instanceID), nullptr);
    EXPECT_FALSE(stub->IsResultArrived(u"unknown"));
    EXPECT_EQ(stub->GetResult(u"unknown"), nullptr);
}

TEST_F(LocalInvocation, OutstandingResultsAreCollectedInAnyOrder) {
    // Enough calls for the store to grow several times while it holds their results.
    std::vector<std::u16string> ids;
    for (int32_t i = 0; i < 40; ++i)
        ids.push_back(*stub->CallRemoteFunction(u"GetSum", false, {i, 1}).get_if<std::u16string>());
    // Collected last to first, so a store that handed out results by order of arrival would fail:
    // call i asked for i + 1, so ids[39] must give 40. A time-out of 0 is enough because the
    // results are already there.
    for (int32_t i = 39; i >= 0; --i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stub->HoldResult(ids[static_cast<size_t>(i)], 0), Variant::int32(i + 1));
    }
    EXPECT_EQ(yields, 0);
}

TEST_F(LocalInvocation, ASecondResultUnderAStoredInstanceIDIsDropped) {
    // The ID has to belong to an outstanding call, otherwise the first result would be dropped as
    // well.
    const std::u16string id = unansweredCall();
    stub->msgArrived(resultFor(id, 1));
    stub->msgArrived(resultFor(id, 2));
    stub->msgArrived(TarnUtilities::CreateStrEnvelope(nullptr, u"stub", u"not a result"));
    EXPECT_EQ(stub->HoldResult(id, 0), Variant::int32(1));
    EXPECT_FALSE(stub->IsResultArrived(id));
    // The count is 1 for the second result alone. The text that cannot be read as a result is
    // ignored without being counted.
    EXPECT_EQ(stub->DroppedResultCount(), 1u);
}

TEST_F(LocalInvocation, ResultsOfCallsNeverMadeAreDroppedAndCounted) {
    // No call or wait has announced this ID, so the result is not stored. This keeps stray answers
    // from piling up in the store.
    stub->msgArrived(resultFor(u"never made", 1));
    EXPECT_FALSE(stub->IsResultArrived(u"never made"));
    EXPECT_EQ(stub->StoredResultCount(), 0u);
    EXPECT_EQ(stub->DroppedResultCount(), 1u);
}

TEST_F(LocalInvocation, CallsThatCannotBeWrittenOrSentFailBeforeAnythingIsSent) {
    expectStubError(
        [&] {
            call(u"GetSum", {1, Variant::real(2)});
        },
        VarTypeUnKnownException,
        u"Vb Data type Double of argument 2 not allowed in function "
        u"Tarn.CDynamicStub.CallRemoteFunction()\r\nUnknown Exception!");
    // An Int16 is refused too, even though its value would fit an Int32. The error number is the
    // same as for the Double, but the source is different.
    const auto refused = raised([&] { call(u"GetSum", {Variant::int16(1), 2}); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Number(), TarnErrorNumberBase + VarTypeUnKnownException);
    EXPECT_EQ(refused->Source(), u"Tarn.UnknownSource!");

    // No receiver has this name, so sending fails and the call raises at once instead of waiting
    // for an answer that cannot come.
    stub->setRemoteSkeletonID(u"nobody");
    expectStubError(
        [&] {
            call(u"GetSum", {1, 2});
        },
        UnKnownTarnException, u"Dispatcher couldn't Send message\r\nUnknown Exception!");

    // This stub was never registered with a dispatcher, so it has nothing to send through.
    const auto lone = std::make_shared<CDynamicStub>();
    lone->setRemoteSkeletonID(u"skel");
    expectStubError(
        [&] {
            lone->CallRemoteFunction(u"GetSum", true, {1, 2});
        },
        DispatcherNotFoundException, u"Dispatcher is not set!");
    EXPECT_EQ(servant->calls, 0);
}

TEST_F(LocalInvocation, AStubStartsWithEmptyIdentifiersAndTenSeconds) {
    const CDynamicStub fresh;
    EXPECT_EQ(fresh.StubID(), u"");
    EXPECT_EQ(fresh.getObjectID(), u"");
    EXPECT_EQ(fresh.RemoteSkeletonID(), u"");
    EXPECT_EQ(fresh.RemoteMsgManagerAddress(), u"");
    // The time-out test relies on this default when it expects a wait to end at 10001 ms.
    EXPECT_EQ(fresh.TimeOutMilliSeconds(), 10000);
    EXPECT_EQ(fresh.Dispatcher(), nullptr);
    const CDynamicSkeleton skeletonAtStart;
    EXPECT_EQ(skeletonAtStart.SkeletonID().rfind(u"CDynamicSkeleton|", 0), 0u);
    EXPECT_EQ(skeletonAtStart.Servant(), nullptr);
}

TEST_F(LocalInvocation, AStubDroppedDuringItsWaitLivesUntilTheWaitEnds) {
    // A raw pointer, so that the test does not itself keep the stub alive during the wait.
    CDynamicStub* const waiting = stub.get();
    onYield = [this](auto maxWait) {
        // Drops the dispatcher's reference and then the fixture's while CallRemoteFunction is
        // still running. The stub must hold itself until the wait ends, or the rest of the loop
        // would work on a destroyed object. UnRegister needs the pointer, so it comes before
        // reset().
        dispatcher->UnRegister(stub);
        stub.reset();
        now += maxWait;
    };
    const auto error = raised([&] { waiting->CallRemoteFunction(u"hello", true, {}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Number(), TarnErrorNumberBase + TimeOutExpiredException);
    EXPECT_EQ(stub, nullptr);
}

TEST_F(LocalInvocation, ANestedCallOnTheSameStubGetsItsOwnResult) {
    Variant inner;
    // The inner call is made while the outer one is still running in the servant, so the result 3
    // reaches the stub before the 7. Matching by InstanceID keeps them apart.
    servant->during = [&] { inner = call(u"GetSum", {1, 2}); };
    EXPECT_EQ(call(u"Nested", {7}), Variant::int32(7));
    EXPECT_EQ(inner, Variant::int32(3));
}

// The wait at its boundaries: each yield moves the clock on by `step`, and a result arrives
// when the clock reaches `arrival` (never when negative).
TEST_F(LocalInvocation, TheWaitTakesAResultUntilMoreThanTheTimeOutHasPassed) {
    const struct {
        int32_t timeOut;
        std::chrono::microseconds step, arrival;
        bool taken;
        std::chrono::microseconds end;
    } cases[] = {
        {0, 400us, -1us, false, 800us},  // 0.8 ms rounds to 1, more than 0
        {5, 1ms, 5ms, true, 5ms},        // exactly the time-out: still taken
        {5, 1ms, -1us, false, 6ms},      // one more millisecond: over
        {5, 1ms, 6ms, true, 6ms},        // the pass tests the store before the clock
        {5, 1ms, 7ms, false, 6ms},       // too late
        {5, 300us, -1us, false, 5700us}, // 5.4 ms rounds to 5, 5.7 ms to 6
        {-1, 1ms, -1us, false, 0us},     // negative: over at the first pass
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.timeOut << " ms, step " << c.step.count()
                                        << " us, arrival " << c.arrival.count() << " us");
        now = {};
        // Ignores the wait the stub asks for and moves by a fixed step. Arrival is tested for
        // equality, so it must be a multiple of step to happen at all; -1 us never matches. No
        // call was made under "ID", yet the result is stored, because HoldResult is waiting for
        // it.
        onYield = [&](auto) {
            now += c.step;
            if (now.time_since_epoch() == c.arrival)
                stub->msgArrived(resultFor(u"ID", 9));
        };
        const auto error = raised([&] { EXPECT_EQ(stub->HoldResult(u"ID", c.timeOut), 9); });
        EXPECT_EQ(!error, c.taken);
        if (error) {
            EXPECT_EQ(error->Description(), u"Not found Result for Request:ID\r\n" + timeOutText);
        }
        // With a time-out of 5 and steps of 300 us, 18 yields reach 5.4 ms, which rounds to 5 and
        // is not over; the 19th reaches 5.7 ms, which rounds to 6 and ends the wait.
        EXPECT_EQ(now.time_since_epoch(), c.end);
    }
}

TEST_F(LocalInvocation, AStoredResultIsTakenWithoutYieldingWhateverTheTimeOut) {
    for (const int32_t timeOut : {0, -5, 10000}) {
        const std::u16string id = unansweredCall();
        // The time-out doubles as the result's value, so each round can tell its own result from
        // another's. Even at -5 the store is looked at before the clock.
        stub->msgArrived(resultFor(id, timeOut));
        EXPECT_EQ(stub->HoldResult(id, timeOut), Variant::int32(timeOut));
    }
    EXPECT_EQ(yields, 0);
}

// A receiver that sends calls to the skeleton by hand and notes every answer. It keeps no
// envelope: a delivered envelope's trace route holds the dispatcher, which holds the caller.
struct Caller : IReceiver, ISender {
    struct Answer {
        std::u16string sender, receiver, message;
    };
    std::u16string getObjectID() const override { return u"caller"; }
    void msgArrived(const std::shared_ptr<CEnvelope>& Env) override {
        // Copies the texts out of the envelope, so the answers can be checked after it is gone.
        answers.push_back(
            {Env->Sender()->getObjectID(), Env->Receiver()->getObjectID(), Env->Message()});
    }
    std::vector<Answer> answers;
};

TEST_F(LocalInvocation, TheSkeletonAnswersTheCallerUnderTheCallsInstanceID) {
    const auto caller = std::make_shared<Caller>();
    dispatcher->Register(caller);
    const auto send = [&](const std::u16string& body) {
        dispatcher->Send(TarnUtilities::CreateStrEnvelope(caller, u"skel", body), u"");
    };
    // The header gives the InstanceID's length 13, the name's length 6 and the parameter count 2.
    // The ID and the name follow without separators, then each parameter as type, length and text.
    send(u"13:6:2:CProcedure|X1GetSumInt32:2:45Int32:2:15");
    // The lengths, not the colons, end the texts: an empty second argument and a colon inside the
    // third are both read correctly.
    send(u"13:9:3:CProcedure|X2ConcatenaString:1:aString:0:String:2:b:");
    send(u"13:5:0:CProcedure|X3hello"); // no result: no answer
    send(u"not a call");                // dropped
    ASSERT_EQ(caller->answers.size(), 2u);
    EXPECT_EQ(caller->answers[0].sender, u"skel");
    EXPECT_EQ(caller->answers[0].receiver, u"caller");
    // An answer has no parameter count: after the two lengths come the ID, the name, the digit 1
    // for a valid result, and the value as type, length and text.
    EXPECT_EQ(caller->answers[0].message, u"13:6:CProcedure|X1GetSum1Int32:2:60");
    EXPECT_EQ(caller->answers[1].message, u"13:9:CProcedure|X2Concatena1String:3:ab:");
    // The call to hello counts although it got no answer; the unreadable text never reached the
    // servant.
    EXPECT_EQ(servant->calls, 3);
}

// The servant's call may run anything, a change of the very envelope that carried the call
// included: the answer still names the call as it came.
TEST_F(LocalInvocation, TheAnswerNamesTheCallEvenWhenItsEnvelopeChangesDuringTheCall) {
    const auto caller = std::make_shared<Caller>();
    dispatcher->Register(caller);
    const auto envelope =
        TarnUtilities::CreateStrEnvelope(caller, u"skel", u"13:6:1:CProcedure|X1NestedInt32:1:7");
    // Replaces the message with a much longer text while the servant runs. A skeleton that still
    // read the ID or the name from the envelope would answer with the wrong text.
    servant->during = [&] { envelope->setMessage(std::u16string(1000, u'x')); };
    dispatcher->Send(envelope, u"");
    ASSERT_EQ(caller->answers.size(), 1u);
    EXPECT_EQ(caller->answers[0].message, u"13:6:CProcedure|X1Nested1Int32:1:7");
}

// Identifiers too long to live inside a string, changed after registering: each call goes to the
// skeleton the stub names at the time, and its answer finds the stub under its new name.
TEST_F(LocalInvocation, CallsFollowLongIdentifiersChangedBetweenThem) {
    const std::u16string first = u"CDynamicSkeleton|first skeleton of a long name";
    const std::u16string second = u"CDynamicSkeleton|second skeleton of a long name";
    const auto other = std::make_shared<Calculator>();
    const auto otherSkeleton = std::make_shared<CDynamicSkeleton>();
    otherSkeleton->setServant(other);
    dispatcher->Register(otherSkeleton);
    // The names change after registering, so the dispatcher must go by a receiver's present name
    // and not by the one it had when it was registered.
    skeleton->setSkeletonID(first);
    otherSkeleton->setSkeletonID(second);
    stub->setStubID(u"CDynamicStub|a stub of a long name");
    // The expected counts are running totals: the first skeleton's servant goes 1, 1, 2 and the
    // other's 0, 1, 1.
    for (const auto& [target, calls, otherCalls] :
         {std::tuple{first, 1, 0}, {second, 1, 1}, {first, 2, 1}}) {
        stub->setRemoteSkeletonID(target);
        EXPECT_EQ(call(u"GetSum", {45, 15}), Variant::int32(60));
        EXPECT_EQ(servant->calls, calls);
        EXPECT_EQ(other->calls, otherCalls);
    }
    EXPECT_EQ(yields, 0);
}

// A servant that calls its methods by name without a method table.
class WithoutTable : public IServant {
public:
    // Names other than ping, the describe request among them, raise the platform error that the
    // caller sees below as "Type mismatch".
    Variant InvokeMethod(std::u16string_view name, std::span<const Variant>) override {
        if (name == u"ping")
            return Variant(u"pong");
        raisePlatformError(TypeMismatchError, u"WithoutTable");
    }
};

TEST_F(LocalInvocation, AServantDescribesItselfThroughItsMethodTableOnly) {
    // The description is asked for like an ordinary call without arguments and comes back as a
    // String, which is then parsed.
    const Variant description = call(std::u16string(describeRequest), {});
    const auto methods = readMethodDescriptions(*description.get_if<std::u16string>());
    ASSERT_TRUE(methods);
    // Counts the methods in Calculator's table, so adding one there changes this number.
    ASSERT_EQ(methods->size(), 8u);
    EXPECT_EQ(methods->front(), (MethodDescription{u"GetSum", {u"Int32", u"Int32"}, u"Int32"}));
    // The request is answered from the table without running a method of the servant.
    EXPECT_EQ(servant->calls, 0);

    skeleton->setServant(std::make_shared<WithoutTable>());
    expectStubError([&] { call(std::u16string(describeRequest), {}); }, RemoteException,
                    u"RemoteException description:\r\n"
                    u"UnknownError calling ?describe() in Tarn.CDynamicSkeleton.\r\n"
                    u"Type mismatch\r\n" +
                        remoteText);
}

} // namespace
} // namespace tarn

// Remote calls that complete later: completion handlers, coroutines and the bounded store, in
// one process over a CLocalManager. The stub's clock is a fake one that only the tests move, so
// a call ends by its time-out exactly when a test says; the real event loop runs the turns in
// which handlers and coroutines are called.

#include "../support/patience.h"
#include "invocation_fixture.h"
#include "tarn/dispatcher.h"
#include "tarn/dynamic_skeleton.h"
#include "tarn/dynamic_stub.h"
#include "tarn/envelope.h"
#include "tarn/event_loop.h"
#include "tarn/function_result.h"
#include "tarn/local_manager.h"
#include "tarn/procedure.h"
#include "tarn/remote_call.h"
#include "tarn/typed_values.h"
#include "tarn/utilities.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn {
namespace {

using namespace std::chrono_literals;
using test::Calculator;
using test::raised;
using test::timeOutText;

// A receiver that takes calls and answers them only when a test says.
class HeldCalls : public IReceiver, public ISender {
public:
    std::u16string getObjectID() const override { return u"held"; }
    void msgArrived(const std::shared_ptr<CEnvelope>& Env) override { calls.push_back(Env); }

    // Answers the call `index` (from 0) with `value`, as a skeleton would.
    void answer(size_t index, int32_t value) {
        CProcedure call;
        ASSERT_TRUE(call.fromEnvelope(*calls.at(index)));
        CFunctionResult result;
        result.setInstanceID(call.InstanceID());
        result.setFunctionName(call.Name());
        result.setIsValid(true);
        result.setFunctionResult(std::make_shared<CInt32Value>(value));
        calls.at(index)->Replay(result.toMsgEnvelope(), nullptr);
    }

    std::vector<std::shared_ptr<CEnvelope>> calls;
};

// What the handlers of a test were called with, by call.
struct Completions {
    CompletionHandler handler(size_t call) {
        if (results.size() <= call)
            results.resize(call + 1);
        return [this, call](const CallResult& result) { results[call].push_back(result); };
    }
    size_t count(size_t call) const { return call < results.size() ? results[call].size() : 0; }
    std::vector<std::vector<CallResult>> results;
};

class AsyncInvocation : public ::testing::Test, protected test::InProcessPair {
protected:
    void SetUp() override {
        stub->setClock([this] { return now; });
        // Only the tests of the time-out end calls by it.
        stub->setTimeOutMilliSeconds(static_cast<int32_t>(test::kPatience.count()));
        stub->setOnLateResult([this](const std::shared_ptr<CFunctionResult>& result) {
            late.push_back(result->InstanceID());
        });
        dispatcher->Register(held);
    }
    void TearDown() override {
        loop::setYieldHook({});
        held->calls.clear(); // their trace routes hold the dispatcher, which holds `held`
    }

    PendingCall callAsync(const std::u16string& method, const std::vector<Variant>& arguments,
                          size_t call, const std::u16string& skeletonID = u"skel") {
        stub->setRemoteSkeletonID(skeletonID);
        return stub->CallRemoteFunctionAsync(method, arguments, done.handler(call));
    }

    // A call whose in-process answer is queued for the turn after it, as that of every call
    // made before it is: once its handler has run, theirs would have run too.
    void runTurnOfACallMadeNow() {
        bool probed = false;
        stub->setRemoteSkeletonID(u"skel");
        stub->CallRemoteFunctionAsync(u"GetSum", {0, 0}, [&](const CallResult&) { probed = true; });
        ASSERT_TRUE(test::waitFor([&] { return probed; }));
    }

    std::shared_ptr<HeldCalls> held = std::make_shared<HeldCalls>();

    std::chrono::steady_clock::time_point now{};
    Completions done;
    std::vector<std::u16string> late;
};

TEST_F(AsyncInvocation, AnAnswerInsideTheSendReachesTheHandlerInALaterTurnOnce) {
    bool returned = false;
    const PendingCall call =
        stub->CallRemoteFunctionAsync(u"GetSum", {45, 15}, [&](const CallResult& result) {
            EXPECT_TRUE(returned);
            done.handler(0)(result);
        });
    returned = true;
    EXPECT_EQ(servant->calls, 1); // answered inside the send
    EXPECT_EQ(done.count(0), 0u);
    EXPECT_TRUE(call.IsPending());
    ASSERT_TRUE(test::waitFor([&] { return done.count(0) == 1; }));
    EXPECT_EQ(done.results[0][0].value(), Variant::int32(60));
    EXPECT_FALSE(call.IsPending());
    runTurnOfACallMadeNow();
    EXPECT_EQ(done.count(0), 1u);
    EXPECT_EQ(stub->StoredResultCount(), 0u);
    EXPECT_TRUE(late.empty());
}

TEST_F(AsyncInvocation, AFailedCallGivesTheHandlerTheErrorHoldResultRaises) {
    const struct {
        std::u16string method;
        std::vector<Variant> arguments;
    } cases[] = {{u"Divide", {10, 0}},
                 {u"Real", {}},
                 {u"Missing", {1}},
                 {u"Sum10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(toUtf8(cases[i].method));
        const auto expected =
            raised([&] { stub->CallRemoteFunction(cases[i].method, true, cases[i].arguments); });
        ASSERT_TRUE(expected);
        callAsync(cases[i].method, cases[i].arguments, i);
        ASSERT_TRUE(test::waitFor([&] { return done.count(i) == 1; }));
        const Error* error = done.results[i][0].error();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->Number(), expected->Number());
        EXPECT_EQ(error->Source(), expected->Source());
        EXPECT_EQ(error->Description(), expected->Description());
        EXPECT_EQ(raised([&] { done.results[i][0].value(); })->Description(),
                  expected->Description());
    }
}

TEST_F(AsyncInvocation, ACallEndsInItsTimeOutOnceMoreThanItHasPassed) {
    stub->setTimeOutMilliSeconds(1000);
    const std::u16string id = callAsync(u"hello", {}, 0).InstanceID();
    now += 1000ms; // the time-out itself has passed, not more
    runTurnOfACallMadeNow();
    EXPECT_EQ(done.count(0), 0u);
    now += 1ms;
    runTurnOfACallMadeNow();
    ASSERT_EQ(done.count(0), 1u);
    const Error* error = done.results[0][0].error();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->Number(), TarnErrorNumberBase + TimeOutExpiredException);
    EXPECT_EQ(error->Description(), u"Not found Result for Request:" + id + u"\r\n" + timeOutText);
}

TEST_F(AsyncInvocation, AResultThatCameAtTheDeadlineIsStillTaken) {
    stub->setTimeOutMilliSeconds(-1); // over at once, unless the answer is there
    callAsync(u"GetSum", {1, 2}, 0);
    ASSERT_TRUE(test::waitFor([&] { return done.count(0) == 1; }));
    EXPECT_EQ(done.results[0][0].value(), Variant::int32(3));
}

TEST_F(AsyncInvocation, ACancelledCallNeverReachesItsHandlerAndItsAnswerIsDropped) {
    PendingCall beforeAnswer = callAsync(u"f", {}, 0, u"held");
    beforeAnswer.Cancel();
    EXPECT_FALSE(beforeAnswer.IsPending());
    held->answer(0, 7);
    PendingCall afterAnswer = callAsync(u"GetSum", {1, 2}, 1);
    afterAnswer.Cancel(); // its answer came inside the send; its handler waits for a turn
    runTurnOfACallMadeNow();
    EXPECT_EQ(done.count(0), 0u);
    EXPECT_EQ(done.count(1), 0u);
    EXPECT_EQ(late, std::vector{beforeAnswer.InstanceID()});
    EXPECT_EQ(stub->StoredResultCount(), 0u);
}

TEST_F(AsyncInvocation, ResultsForCallsThatEndedOrNeverWereMadeGoToTheHook) {
    // An answer that comes twice: the second is for a call that has completed.
    callAsync(u"f", {}, 0, u"held");
    held->answer(0, 1);
    held->answer(0, 1);
    // A call without waiting expects its result in the store.
    stub->setRemoteSkeletonID(u"skel");
    const Variant unwaited = stub->CallRemoteFunction(u"GetSum", false, {2, 2});
    // A waiting call that ends in its time-out; its answer comes after.
    stub->setRemoteSkeletonID(u"held");
    stub->setTimeOutMilliSeconds(10);
    loop::setYieldHook([this](std::chrono::milliseconds maxWait) { now += maxWait; });
    const auto timedOut = raised([&] { stub->CallRemoteFunction(u"g", true, {}); });
    ASSERT_TRUE(timedOut);
    held->answer(1, 2);
    // A result for a call that was never made.
    CFunctionResult stray;
    stray.setInstanceID(u"never made");
    stray.setIsValid(true);
    stray.setFunctionResult(std::make_shared<CInt32Value>(3));
    stub->msgArrived(TarnUtilities::CreateStrEnvelope(nullptr, u"stub", stray.toMsgEnvelope()));

    CProcedure timedOutCall;
    ASSERT_TRUE(timedOutCall.fromEnvelope(*held->calls.at(1)));
    CProcedure completedCall;
    ASSERT_TRUE(completedCall.fromEnvelope(*held->calls.at(0)));
    EXPECT_EQ(late, (std::vector<std::u16string>{completedCall.InstanceID(),
                                                 timedOutCall.InstanceID(), u"never made"}));
    // The store keeps what a caller may still take, and nothing of the async call or of the
    // call never made: those two are dropped.
    EXPECT_TRUE(stub->IsResultArrived(*unwaited.get_if<std::u16string>()));
    EXPECT_TRUE(stub->IsResultArrived(timedOutCall.InstanceID()));
    EXPECT_FALSE(stub->IsResultArrived(u"never made"));
    EXPECT_EQ(stub->StoredResultCount(), 2u);
    EXPECT_EQ(stub->DroppedResultCount(), 2u);
    ASSERT_TRUE(test::waitFor([&] { return done.count(0) == 1; }));
    EXPECT_EQ(done.results[0][0].value(), Variant::int32(1));
}

// A result that a wait took leaves nothing expected behind: the same result once more is late,
// and dropped.
TEST_F(AsyncInvocation, AResultTakenByAWaitIsExpectedNoMore) {
    stub->setRemoteSkeletonID(u"held");
    const Variant id = stub->CallRemoteFunction(u"f", false, {});
    loop::setYieldHook([this](std::chrono::milliseconds) {
        if (late.empty() && stub->StoredResultCount() == 0)
            held->answer(0, 7); // comes while HoldResult waits for it
    });
    EXPECT_EQ(stub->HoldResult(*id.get_if<std::u16string>(), 1000), Variant::int32(7));
    EXPECT_TRUE(late.empty());
    held->answer(0, 7);
    EXPECT_EQ(late, std::vector<std::u16string>{*id.get_if<std::u16string>()});
    EXPECT_EQ(stub->StoredResultCount(), 0u) << "a result handed out is not kept again";
    EXPECT_EQ(stub->DroppedResultCount(), 1u);
}

TEST_F(AsyncInvocation, TheStoreDropsResultsNobodyTakesByAgeAndByCountOldestFirst) {
    EXPECT_EQ(stub->ResultStoreMaxAge(), 5min);
    EXPECT_EQ(stub->ResultStoreMaxCount(), 10000u);
    stub->setResultStoreMaxAge(1000ms);
    stub->setResultStoreMaxCount(3);
    std::vector<std::u16string> ids;
    for (int i = 0; i < 4; ++i) {
        ids.push_back(*stub->CallRemoteFunction(u"GetSum", false, {i, 0}).get_if<std::u16string>());
        now += 400ms;
    }
    // Four arrived at 0, 400, 800 and 1200 ms: the first went when the fourth came.
    EXPECT_EQ(stub->StoredResultCount(), 3u);
    EXPECT_FALSE(stub->IsResultArrived(ids[0]));
    // At 1600 ms the second (400 ms) is 1200 ms old, the third exactly 1000 ms.
    EXPECT_FALSE(stub->IsResultArrived(ids[1]));
    EXPECT_TRUE(stub->IsResultArrived(ids[2]));
    EXPECT_EQ(stub->GetResult(ids[1]), nullptr);
    EXPECT_EQ(stub->StoredResultCount(), 2u);
    const auto third = stub->GetResult(ids[2]);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->FunctionResult()->toVariant(), Variant::int32(2));
    EXPECT_TRUE(late.empty()); // these calls had not ended
}

TEST_F(AsyncInvocation, AHandlerThatThrowsStopsNeitherTheLoopNorTheOtherCalls) {
    stub->CallRemoteFunctionAsync(u"GetSum", {1, 1}, [](const CallResult&) {
        TarnUtilities::RaiseTarnException(UnKnownTarnException, u"handler");
    });
    stub->CallRemoteFunctionAsync(u"GetSum", {2, 2},
                                  [](const CallResult&) { throw std::runtime_error("handler"); });
    callAsync(u"GetSum", {3, 3}, 0);
    // The errors are dropped in the turn that ran the handlers, as the loop drops what
    // escapes a receiver; the handler after them ran in the same turn.
    ASSERT_TRUE(test::waitFor([&] { return done.count(0) == 1; }));
    EXPECT_EQ(done.results[0][0].value(), Variant::int32(6));
    callAsync(u"GetSum", {4, 4}, 1);
    ASSERT_TRUE(test::waitFor([&] { return done.count(1) == 1; }));
}

Task<int32_t> sumOf(std::shared_ptr<CDynamicStub> stub, int32_t a, int32_t b) {
    // g++ 12 cannot hold a braced list inside a co_await expression: the call comes first.
    auto call = stub->AwaitRemoteFunction(u"GetSum", {a, b});
    const Variant sum = co_await call;
    co_return *sum.get_if<int32_t>();
}

Task<int32_t> chain(std::shared_ptr<CDynamicStub> stub, int32_t divisor) {
    const int32_t first = co_await sumOf(stub, 1, 2);
    auto secondCall = stub->AwaitRemoteFunction(u"GetSum", {first, 3});
    const Variant second = co_await secondCall;
    auto thirdCall = stub->AwaitRemoteFunction(u"Divide", {*second.get_if<int32_t>(), divisor});
    const Variant third = co_await thirdCall;
    co_return *third.get_if<int32_t>();
}

TEST_F(AsyncInvocation, ACoroutineChainsThreeCallsAndRaisesTheirErrors) {
    Task<int32_t> task = chain(stub, 2);
    task.start();
    EXPECT_FALSE(task.done()); // it waits for a turn of the loop, not inside the call
    ASSERT_TRUE(test::waitFor([&] { return task.done(); }));
    EXPECT_EQ(task.get(), 3);
    EXPECT_EQ(servant->calls, 3);

    const auto expected = raised([&] { stub->CallRemoteFunction(u"Divide", true, {6, 0}); });
    Task<int32_t> failing = chain(stub, 0);
    failing.start();
    ASSERT_TRUE(test::waitFor([&] { return failing.done(); }));
    const auto error = raised([&] { failing.get(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Number(), TarnErrorNumberBase + RemoteException);
    EXPECT_EQ(error->Description(), expected->Description());
}

// Holds the stub by reference, as a window's coroutine uses the window's stub: the window may
// drop it meanwhile.
Task<> waitForHeld(CDynamicStub& stub, std::optional<Variant>& value, std::optional<Error>& error) {
    stub.setRemoteSkeletonID(u"held");
    try {
        value = co_await stub.AwaitRemoteFunction(u"f");
    } catch (const Error& raised) {
        error = raised;
    }
}

TEST_F(AsyncInvocation, ACoroutineWhoseStubGoesResumesWithAnErrorAndAHandlerNeverRuns) {
    std::optional<Variant> value;
    std::optional<Error> error;
    Task<> task = waitForHeld(*stub, value, error);
    task.start();
    callAsync(u"f", {}, 0, u"held");
    ASSERT_EQ(held->calls.size(), 2u);
    held->calls.clear(); // the calls' envelopes share their sender, the stub
    dispatcher->UnRegister(stub);
    std::weak_ptr<CDynamicStub> gone = stub;
    stub.reset();
    ASSERT_TRUE(gone.expired());
    ASSERT_TRUE(test::waitFor([&] { return task.done(); }));
    EXPECT_FALSE(value);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Number(), TarnErrorNumberBase + UnKnownTarnException);
    // The handler's completion would have been queued with the coroutine's.
    EXPECT_EQ(done.count(0), 0u);
}

TEST_F(AsyncInvocation, ATaskDestroyedWhileItWaitsCancelsItsCall) {
    std::optional<Variant> value;
    std::optional<Error> error;
    {
        Task<> task = waitForHeld(*stub, value, error);
        task.start();
    }
    ASSERT_EQ(held->calls.size(), 1u);
    held->answer(0, 1);
    runTurnOfACallMadeNow();
    EXPECT_FALSE(value);
    EXPECT_FALSE(error);
    ASSERT_EQ(late.size(), 1u); // its answer went to the hook: the call had been cancelled
}

Task<int32_t> plusOne(Task<int32_t>& task) {
    co_return co_await task + 1;
}

// Whatever the order of start and co_await, the inner coroutine is resumed once, by the answer
// it waits for, and its result or error goes to the one that awaited it.
TEST_F(AsyncInvocation, ATaskStartedBeforeItIsAwaitedIsResumedOnce) {
    Task<int32_t> inner = sumOf(stub, 1, 2);
    inner.start();
    Task<int32_t> outer = plusOne(inner);
    outer.start();
    EXPECT_FALSE(outer.done());
    ASSERT_TRUE(test::waitFor([&] { return outer.done(); }));
    EXPECT_EQ(outer.get(), 4);
    EXPECT_EQ(servant->calls, 1);

    Task<int32_t> failing = chain(stub, 0);
    failing.start();
    Task<int32_t> outerOfFailing = plusOne(failing);
    outerOfFailing.start();
    ASSERT_TRUE(test::waitFor([&] { return outerOfFailing.done(); }));
    const auto error = raised([&] { outerOfFailing.get(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Number(), TarnErrorNumberBase + RemoteException);
}

TEST_F(AsyncInvocation, AnEndedTaskGivesItsResultToItsAwaiterAtOnce) {
    Task<int32_t> inner = sumOf(stub, 1, 2);
    inner.start();
    ASSERT_TRUE(test::waitFor([&] { return inner.done(); }));
    Task<int32_t> outer = plusOne(inner);
    outer.start();
    ASSERT_TRUE(outer.done());
    EXPECT_EQ(outer.get(), 4);
}

TEST_F(AsyncInvocation, MisusingATaskIsAClearError) {
    Task<int32_t> task = sumOf(stub, 1, 2);
    EXPECT_THROW(task.get(), std::logic_error); // not started
    task.start();
    EXPECT_THROW(task.start(), std::logic_error);
    EXPECT_THROW(task.get(), std::logic_error); // waiting
    ASSERT_TRUE(test::waitFor([&] { return task.done(); }));
    EXPECT_EQ(task.get(), 3);
    EXPECT_THROW(task.get(), std::logic_error); // taken

    Task<int32_t> awaited = sumOf(stub, 1, 2);
    Task<int32_t> first = plusOne(awaited);
    first.start();
    Task<int32_t> second = plusOne(awaited);
    second.start();
    ASSERT_TRUE(second.done());
    EXPECT_THROW(second.get(), std::logic_error);
    ASSERT_TRUE(test::waitFor([&] { return first.done(); }));
    EXPECT_EQ(first.get(), 4);

    Task<int32_t> moved = std::move(first);
    EXPECT_THROW(first.start(), std::logic_error);
}

// Either side may go first; the sanitizers see a resumption of a freed coroutine.
TEST_F(AsyncInvocation, ATaskOrItsAwaiterDestroyedWhileItWaitsIsNeverResumed) {
    Task<int32_t> inner = sumOf(stub, 1, 2);
    inner.start();
    {
        Task<int32_t> outer = plusOne(inner);
        outer.start();
    }
    ASSERT_TRUE(test::waitFor([&] { return inner.done(); }));
    EXPECT_EQ(inner.get(), 3);

    std::optional<Task<int32_t>> awaited = sumOf(stub, 1, 2);
    Task<int32_t> outer = plusOne(*awaited);
    outer.start();
    awaited.reset();
    runTurnOfACallMadeNow();
    EXPECT_FALSE(outer.done());
}

Task<> clickHandler(std::shared_ptr<CDynamicStub> stub, std::vector<int32_t>& shown) {
    shown.push_back(co_await sumOf(stub, 20, 22));
    auto failing = stub->AwaitRemoteFunction(u"Divide", {1, 0});
    co_await failing; // raises; the error is dropped
    shown.push_back(-1);
}

TEST_F(AsyncInvocation, ADetachedTaskRunsToItsEndAndFreesItself) {
    std::vector<int32_t> shown;
    clickHandler(stub, shown).detach();
    runTurnOfACallMadeNow();
    runTurnOfACallMadeNow();
    EXPECT_EQ(shown, std::vector<int32_t>{42});
    EXPECT_EQ(servant->calls, 2 + 2); // its two calls and the two that waited for their turns
}

// Every call ends in its time-out and its answer comes after: whatever the number of calls,
// the stub keeps no more than its bounds.
TEST_F(AsyncInvocation, LateAnswersOfTimedOutCallsKeepTheStoreWithinItsBounds) {
    constexpr size_t bound = 50;
    constexpr int rounds = 100;
    constexpr int callsPerRound = 40;
    stub->setResultStoreMaxCount(bound);
    stub->setTimeOutMilliSeconds(10);
    loop::setYieldHook([this](std::chrono::milliseconds maxWait) { now += maxWait; });
    size_t answered = 0;
    for (int round = 0; round < rounds; ++round) {
        held->calls.clear();
        for (int i = 0; i < callsPerRound; ++i)
            callAsync(u"f", {}, 0, u"held");
        stub->setRemoteSkeletonID(u"held");
        ASSERT_TRUE(raised([&] { stub->CallRemoteFunction(u"g", true, {}); }));
        now += 11ms;
        runTurnOfACallMadeNow(); // the async calls end in their time-out here
        for (size_t call = 0; call < held->calls.size(); ++call)
            held->answer(call, 0);
        answered += held->calls.size();
        ASSERT_LE(stub->StoredResultCount(), bound);
    }
    EXPECT_EQ(late.size(), answered);
    EXPECT_EQ(done.count(0), static_cast<size_t>(rounds * callsPerRound));
    EXPECT_EQ(stub->StoredResultCount(), bound); // the late answers of the waiting calls
}

} // namespace
} // namespace tarn

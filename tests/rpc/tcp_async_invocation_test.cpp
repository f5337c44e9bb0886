// Remote calls that complete later, between two processes over loopback TCP: this process calls
// the Calculator that rpc_server serves, with completion handlers and with coroutines.

#include "../routing/tcp_test_support.h"
#include "invocation_fixture.h"
#include "tarn/dispatcher.h"
#include "tarn/dynamic_stub.h"
#include "tarn/event_loop.h"
#include "tarn/remote_call.h"
#include "tarn/tcp_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tarn {
namespace {

using namespace std::chrono_literals;
using test::raised;

// Each test gets its own server process and a client made of a manager, a dispatcher and a stub.
// Calls go from the stub through the dispatcher and the manager to the skeleton in the other
// process, and their answers come back the same way while the test runs the event loop. Handlers
// and coroutines therefore make progress on this thread, inside the waits.
class TcpAsyncInvocation : public ::testing::Test {
protected:
    void SetUp() override {
        // The server prints its port after it has begun to listen, so once the line is here a
        // connection can be made.
        const auto port = server.readLine();
        ASSERT_TRUE(port) << "the server did not start";
        manager->setPort(0);
        manager->setDispatcher(dispatcher);
        dispatcher->setMsgManager(manager);
        stub->setStubID(u"stub");
        // Must equal the ID the server gives its skeleton.
        stub->setRemoteSkeletonID(u"skel");
        serverAddress = test::loopbackAddress(std::stoi(*port));
        stub->setRemoteMsgManagerAddress(serverAddress);
        // Only the tests of the time-out itself wait less.
        stub->setTimeOutMilliSeconds(static_cast<int32_t>(test::kPatience.count()));
        stub->setDispatcher(dispatcher);
        // Registered last, when the IDs, the address and the dispatcher are set.
        dispatcher->Register(stub);
    }
    // Also runs after the test that has destroyed this manager itself, so Destroy is then called a
    // second time.
    void TearDown() override { manager->Destroy(); }

    // Declared first, so the process starts before the client objects are made and its handle is
    // destroyed after them.
    test::ChildProcess server{{TARN_RPC_SERVER}};
    // Kept for the test that sets up a second stub to the same server.
    std::u16string serverAddress;
    std::shared_ptr<CTcpManager> manager = std::make_shared<CTcpManager>();
    std::shared_ptr<CSinchronusAndSequentialDispatcher> dispatcher =
        std::make_shared<CSinchronusAndSequentialDispatcher>();
    std::shared_ptr<CDynamicStub> stub = std::make_shared<CDynamicStub>();
};

// The stub is taken by value: the coroutine's copy keeps it alive while the coroutine is
// suspended, which a reference would not do.
Task<std::u16string> greet(std::shared_ptr<CDynamicStub> stub) {
    auto joined = stub->AwaitRemoteFunction(u"Concatena", {u"a", u"b", u"c"});
    const Variant text = co_await joined;
    // This call goes out after the first answer has come, so the two calls of the coroutine are
    // never in flight together.
    auto sum = stub->AwaitRemoteFunction(u"GetSum", {40, 2});
    const Variant value = co_await sum;
    // Relies on a String and an Int32 having come back: "abc" and 42 give "abc42".
    co_return *text.get_if<std::u16string>() + decimal(*value.get_if<int32_t>());
}

TEST_F(TcpAsyncInvocation, HandlersAndCoroutinesGetTheResultsAndErrorsOfTheirCalls) {
    std::vector<CallResult> results;
    // Holds a reference to results, so the vector has to outlive the pending calls.
    const auto record = [&](const CallResult& result) { results.push_back(result); };
    stub->CallRemoteFunctionAsync(u"GetSum", {45, 15}, record);
    stub->CallRemoteFunctionAsync(u"Divide", {10, 0}, record);
    Task<std::u16string> task = greet(stub);
    // Nothing awaits this task, so it is started by hand; the loop then carries it on.
    task.start();
    ASSERT_TRUE(test::waitFor([&] { return results.size() == 2 && task.done(); }));
    // Results are stored in order of completion, and the checks expect the sum, which was called
    // first, at index 0.
    EXPECT_EQ(results[0].value(), Variant::int32(60));
    // The same division made as a waiting call supplies the expected error, so both ways of
    // calling must report a failure alike.
    const auto expected = raised([&] { stub->CallRemoteFunction(u"Divide", true, {10, 0}); });
    ASSERT_TRUE(expected);
    ASSERT_NE(results[1].error(), nullptr);
    EXPECT_EQ(results[1].error()->Number(), expected->Number());
    EXPECT_EQ(results[1].error()->Description(), expected->Description());
    EXPECT_EQ(task.get(), u"abc42");
}

TEST_F(TcpAsyncInvocation, AThousandCallsInFlightEachCompleteOnceWithTheirOwnResult) {
    constexpr int32_t count = 1000;
    // One list per call, so that a second completion or an answer given to the wrong call shows
    // up.
    std::vector<std::vector<Variant>> results(count);
    int completed = 0;
    for (int32_t i = 0; i < count; ++i) {
        // The index is captured by value because the loop changes it before the handlers run; call
        // 7 must store 1000007 in list 7.
        stub->CallRemoteFunctionAsync(u"GetSum", {i, 1000000}, [&, i](const CallResult& result) {
            results[i].push_back(result.value());
            ++completed;
        });
    }
    ASSERT_TRUE(test::waitFor([&] { return completed == count; }));
    // A later call's answer comes after every earlier one on the connection.
    ASSERT_EQ(stub->CallRemoteFunction(u"GetSum", true, {0, 0}), Variant::int32(0));
    // Checked again after the waiting call, when a surplus completion would have been counted.
    EXPECT_EQ(completed, count);
    for (int32_t i = 0; i < count; ++i) {
        ASSERT_EQ(results[i].size(), 1u) << i;
        EXPECT_EQ(results[i][0], Variant::int32(i + 1000000)) << i;
    }
}

TEST_F(TcpAsyncInvocation, ACallThatIsNeverAnsweredEndsInItsTimeOut) {
    // Replaces the long time-out of the fixture before the call is made.
    stub->setTimeOutMilliSeconds(200);
    std::vector<CallResult> results;
    const auto start = std::chrono::steady_clock::now();
    // This method gives no result, so no answer is sent and the time-out is what completes the
    // call.
    stub->CallRemoteFunctionAsync(u"hello", {},
                                  [&](const CallResult& result) { results.push_back(result); });
    ASSERT_TRUE(test::waitFor([&] { return !results.empty(); }));
    // The clock was read before the call, so the measured time cannot be shorter than the
    // time-out.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    ASSERT_NE(results[0].error(), nullptr);
    EXPECT_EQ(results[0].error()->Number(), TarnErrorNumberBase + TimeOutExpiredException);
}

TEST_F(TcpAsyncInvocation, CallsPendingWhenTheirManagerOrStubGoesEndCleanly) {
    // The manager goes: the answers cannot come back, the calls end in their time-out.
    stub->setTimeOutMilliSeconds(200);
    std::vector<CallResult> results;
    for (int i = 0; i < 10; ++i)
        stub->CallRemoteFunctionAsync(u"GetSum", {i, i},
                                      [&](const CallResult& result) { results.push_back(result); });
    // The loop has not run since the calls were made, so none of their answers has been handled
    // yet.
    manager->Destroy();
    // The handlers still run without a manager, so the time-outs depend on the loop alone.
    ASSERT_TRUE(test::waitFor([&] { return results.size() == 10; }));
    for (const auto& result : results) {
        ASSERT_NE(result.error(), nullptr);
        EXPECT_EQ(result.error()->Number(), TarnErrorNumberBase + TimeOutExpiredException);
    }

    // The stub goes while its calls are on their way: no handler runs, the answers are dropped.
    const auto other = std::make_shared<CTcpManager>();
    other->setPort(0);
    other->setDispatcher(dispatcher);
    // The stub sends through its dispatcher, so this moves its next calls to the new manager
    // without touching the stub.
    dispatcher->setMsgManager(other);
    int called = 0;
    for (int i = 0; i < 10; ++i)
        stub->CallRemoteFunctionAsync(u"GetSum", {i, i}, [&](const CallResult&) { ++called; });
    // Has to come before the reset, as the stub is registered with the dispatcher.
    dispatcher->UnRegister(stub);
    const std::weak_ptr<CDynamicStub> gone = stub;
    stub.reset();
    // Shows that neither the dispatcher nor the ten pending calls keep the stub alive.
    EXPECT_TRUE(gone.expired());
    // The answer of a later call comes after theirs on the same connection.
    const auto later = std::make_shared<CDynamicStub>();
    later->setStubID(u"later");
    later->setRemoteSkeletonID(u"skel");
    later->setRemoteMsgManagerAddress(serverAddress);
    later->setTimeOutMilliSeconds(static_cast<int32_t>(test::kPatience.count()));
    later->setDispatcher(dispatcher);
    dispatcher->Register(later);
    EXPECT_EQ(later->CallRemoteFunction(u"GetSum", true, {1, 1}), Variant::int32(2));
    // Gives a handler that might already be queued its chance to run before the count is checked.
    test::runReadyTurns();
    EXPECT_EQ(called, 0);
    // The fixture destroys just its own manager, so this one is ended here.
    other->Destroy();
}

} // namespace
} // namespace tarn

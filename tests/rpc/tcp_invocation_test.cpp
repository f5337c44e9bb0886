// Remote invocation between two TCP managers on loopback ports the kernel chooses, driven by the
// real event loop of this thread: the stub's wait yields to it, and so do the calls nested inside a
// wait.

#include "../routing/tcp_test_support.h"
#include "invocation_fixture.h"
#include "tarn/dispatcher.h"
#include "tarn/dynamic_skeleton.h"
#include "tarn/dynamic_stub.h"
#include "tarn/event_loop.h"
#include "tarn/function_result.h"
#include "tarn/tcp_manager.h"
#include "tarn/typed_values.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tarn {
namespace {

using namespace std::chrono_literals;
using test::Calculator;
using test::expectStubError;
using test::raised;
using test::remoteText;

// A TCP manager on 127.0.0.1 with its dispatcher. Its port is the kernel's choice: the one
// it listens on, or a fresh one for each connection it opens without listening.
struct Endpoint {
    Endpoint() {
        manager->setPort(0);
        manager->setDispatcher(dispatcher);
        dispatcher->setMsgManager(manager);
    }
    ~Endpoint() { manager->Destroy(); }
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    std::shared_ptr<CTcpManager> manager = std::make_shared<CTcpManager>();
    std::shared_ptr<CSinchronusAndSequentialDispatcher> dispatcher =
        std::make_shared<CSinchronusAndSequentialDispatcher>();
};

class TcpInvocation : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.manager->StartListenForMessages());
        skeleton->setSkeletonID(u"skel");
        skeleton->setServant(servant);
        server.dispatcher->Register(skeleton);
        stub = addStub(u"stub");
    }
    void TearDown() override { loop::setYieldHook({}); }

    std::shared_ptr<CDynamicStub> addStub(const std::u16string& id) {
        auto added = std::make_shared<CDynamicStub>();
        added->setStubID(id);
        added->setRemoteSkeletonID(u"skel");
        added->setRemoteMsgManagerAddress(server.manager->getAddress());
        // Only the tests of the time-out itself wait less.
        added->setTimeOutMilliSeconds(static_cast<int32_t>(test::kPatience.count()));
        added->setDispatcher(client.dispatcher);
        client.dispatcher->Register(added);
        return added;
    }

    Variant call(const std::u16string& method, const std::vector<Variant>& arguments) {
        return stub->CallRemoteFunction(method, true, arguments);
    }

    Endpoint server;
    Endpoint client;
    std::shared_ptr<Calculator> servant = std::make_shared<Calculator>();
    std::shared_ptr<CDynamicSkeleton> skeleton = std::make_shared<CDynamicSkeleton>();
    std::shared_ptr<CDynamicStub> stub;
};

TEST_F(TcpInvocation, CallsReturnTheirResults) {
    EXPECT_EQ(call(u"GetSum", {45, 15}), Variant::int32(60));
    EXPECT_EQ(call(u"Concatena", {u"a:b", u"\r\n", u"\u00e9"}), Variant::string(u"a:b\r\n\u00e9"));
    EXPECT_EQ(call(u"Sum10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), Variant::int32(55));
    EXPECT_EQ(servant->calls, 3);
}

TEST_F(TcpInvocation, FailuresReachTheCallerAsRemoteExceptions) {
    const std::u16string start = u"RemoteException description:\r\n";
    expectStubError(
        [&] {
            call(u"Divide", {10, 0});
        },
        RemoteException,
        start +
            u"UnknownError calling Divide(10,0) in Tarn.CDynamicSkeleton.\r\n"
            u"Division by zero\r\n" +
            remoteText);
    expectStubError(
        [&] {
            call(u"Sum10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
        },
        RemoteException,
        start +
            u"Sum10(1,2,3,4,5,6,7,8,9,10,11)\r\n"
            u"CDynamicSkeleton can handle functions whit less then 11 args!\r\n" +
            remoteText);
    expectStubError([&] { call(u"Missing", {}); }, RemoteException,
                    start +
                        u"UnknownError calling Missing() in Tarn.CDynamicSkeleton.\r\n"
                        u"No method named Missing in the servant\r\n" +
                        remoteText);
}

TEST_F(TcpInvocation, AMethodWithoutResultEndsInTheTimeOut) {
    stub->setTimeOutMilliSeconds(200);
    const auto start = std::chrono::steady_clock::now();
    const auto error = raised([&] { call(u"hello", {}); });
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Number(), TarnErrorNumberBase + TimeOutExpiredException);
    EXPECT_EQ(servant->calls, 1);
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, test::kPatience);
}

TEST_F(TcpInvocation, ACallWithoutWaitingIsCollectedOnceItArrives) {
    const Variant id = stub->CallRemoteFunction(u"GetSum", false, {2, 3});
    const std::u16string& instanceID = *id.get_if<std::u16string>();
    EXPECT_FALSE(stub->IsResultArrived(instanceID)); // still on its way
    ASSERT_TRUE(test::waitFor([&] { return stub->IsResultArrived(instanceID); }));
    const auto result = stub->GetResult(instanceID);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->FunctionResult()->toVariant(), Variant::int32(5));
    EXPECT_EQ(stub->GetResult(instanceID), nullptr);
}

TEST_F(TcpInvocation, ACallNestedInAWaitCompletesFirstAndTheOuterGetsItsOwnResult) {
    const auto other = addStub(u"other");
    const std::u16string outer =
        *stub->CallRemoteFunction(u"GetSum", false, {40, 2}).get_if<std::u16string>();
    Variant inner;
    bool outerArrivedFirst = false;
    bool nested = false;
    // The first yield of the outer wait handles a click that makes a second call; the later
    // ones run the loop.
    loop::setYieldHook([&](std::chrono::milliseconds maxWait) {
        if (nested) {
            loop::runOnce(maxWait);
            return;
        }
        nested = true;
        inner = other->CallRemoteFunction(u"Concatena", true, {u"x", u"y", u"z"});
        // Both calls went out on one connection, so the outer answer came back first and
        // waited in its stub while the inner call went on waiting for its own.
        outerArrivedFirst = stub->IsResultArrived(outer);
    });
    EXPECT_EQ(stub->HoldResult(outer, 5000), Variant::int32(42));
    EXPECT_TRUE(nested);
    EXPECT_EQ(inner, Variant::string(u"xyz"));
    EXPECT_TRUE(outerArrivedFirst);
}

} // namespace
} // namespace tarn

// A three-node cluster on this machine: a caller on node 1, a pool of two on node 3. Node 3's
// server goes away and the pool members carry on from the other nodes; then a member goes
// away and the other answers every call. A call may end in its time-out while the cluster
// changes, never with a wrong result.

#include "../rpc/invocation_fixture.h"
#include "nats_test_support.h"
#include "tarn/dynamic_skeleton.h"
#include "tarn/dynamic_stub.h"

#include <gtest/gtest.h>

namespace tarn::test {
namespace {

using namespace std::chrono_literals;

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

struct Member : Node {
    explicit Member(const std::string& url) : Node(CNatsManager::UniqueName(u"calc")) {
        OnEvents();
        manager->Connect(optionsFor({url}));
        skeleton->setSkeletonID(u"skel");
        skeleton->setServant(servant);
        dispatcher->Register(skeleton);
        manager->JoinPool(u"calc");
    }
    void OnEvents() {
        told = manager->OnConnectionEvent(
            [this](NatsConnectionEvent event) { events.push_back(event); });
    }
    std::shared_ptr<Calculator> servant = std::make_shared<Calculator>();
    std::shared_ptr<CDynamicSkeleton> skeleton = std::make_shared<CDynamicSkeleton>();
    std::vector<NatsConnectionEvent> events;
    Subscription told;
};

class Cluster : public ::testing::Test {
protected:
    Cluster() {
        stub->setStubID(u"stub");
        stub->setRemoteSkeletonID(u"skel");
        stub->setRemoteMsgManagerAddress(u"calc");
        stub->setDispatcher(caller.dispatcher);
        caller.dispatcher->Register(stub);
    }

    // Calls GetSum(a, 1) with a short time-out: the sum, or none after a time-out. Any other
    // error, and any wrong sum, fails the test.
    std::optional<int32_t> call(int32_t a) {
        stub->setTimeOutMilliSeconds(2000);
        try {
            const Variant result = stub->CallRemoteFunction(u"GetSum", true, {a, 1});
            EXPECT_EQ(result, Variant::int32(a + 1));
            return a + 1;
        } catch (const Error& error) {
            EXPECT_EQ(error.Number(), TarnErrorNumberBase + TimeOutExpiredException)
                << toUtf8(error.Description());
            ++timeOuts;
            return std::nullopt;
        }
    }

    // Calls until `wanted` calls in a row are answered; at most 100 calls.
    bool answeredInARow(int wanted) {
        int inARow = 0;
        for (int i = 0; i < 100 && inARow < wanted; ++i)
            inARow = call(i) ? inARow + 1 : 0;
        return inARow == wanted;
    }

    NatsServer node1{{{}, "tarn", {}}};
    NatsServer node2{{{}, "tarn", {node1.routeUrl()}}};
    NatsServer node3{{{}, "tarn", {node1.routeUrl(), node2.routeUrl()}}};
    Node caller{u"caller", {node1.url()}};
    std::shared_ptr<CDynamicStub> stub = std::make_shared<CDynamicStub>();
    int timeOuts = 0;
};

TEST_F(Cluster, ThePoolSurvivesTheLossOfItsServerAndOfAMember) {
    // The members learn the other nodes from node 3 once its routes stand.
    ASSERT_TRUE(waitFor([&] { return occurrences(node3.log(), "Route connection created") >= 2; }));
    Member first(node3.url());
    Member second(node3.url());
    ASSERT_TRUE(answeredInARow(5));

    node3.stop();
    for (Member* member : {&first, &second})
        ASSERT_TRUE(waitFor([&] {
            return member->manager->State() == NatsConnectionState::Connected &&
                   !member->events.empty() &&
                   member->events.back() == NatsConnectionEvent::Reconnected;
        }));
    EXPECT_EQ(first.events,
              (std::vector{NatsConnectionEvent::Connected, NatsConnectionEvent::Reconnecting,
                           NatsConnectionEvent::Reconnected}));
    ASSERT_TRUE(answeredInARow(10));

    first.manager->Destroy(0ms);
    const int firstCalls = first.servant->calls;
    ASSERT_TRUE(answeredInARow(10));
    EXPECT_EQ(first.servant->calls, firstCalls);
    RecordProperty("time_outs", timeOuts);
}

} // namespace
} // namespace tarn::test

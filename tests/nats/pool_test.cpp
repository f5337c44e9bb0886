// Servant pools: several managers serve one name, each envelope reaches exactly one member, and
// the members answer from names of their own.

#include "../rpc/invocation_fixture.h"
#include "nats_test_support.h"
#include "tarn/dynamic_skeleton.h"
#include "tarn/dynamic_stub.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace tarn::test {
namespace {

// A member of the pool "calc" under a private name, with a calculator behind a skeleton.
struct Member : Node {
    explicit Member(const std::string& url) : Node(CNatsManager::UniqueName(u"calc"), {url}) {
        skeleton->setSkeletonID(u"skel");
        skeleton->setServant(servant);
        dispatcher->Register(skeleton);
        manager->JoinPool(u"calc");
    }
    std::shared_ptr<Calculator> servant = std::make_shared<Calculator>();
    std::shared_ptr<CDynamicSkeleton> skeleton = std::make_shared<CDynamicSkeleton>();
};

class Pool : public ::testing::Test {
protected:
    // Each stub has an identifier of its own, so that its results reach it.
    std::shared_ptr<CDynamicStub> stubTo(const std::u16string& address) {
        auto stub = std::make_shared<CDynamicStub>();
        stub->setStubID(u"stub" + decimal(++stubs));
        stub->setRemoteSkeletonID(u"skel");
        stub->setRemoteMsgManagerAddress(address);
        stub->setTimeOutMilliSeconds(static_cast<int32_t>(kPatience.count()));
        stub->setDispatcher(caller.dispatcher);
        caller.dispatcher->Register(stub);
        return stub;
    }

    int stubs = 0;
    NatsServer server;
    Node caller{u"caller", {server.url()}};
    Member first{server.url()};
    Member second{server.url()};
};

TEST_F(Pool, MembersHaveNamesOfTheirOwn) {
    EXPECT_NE(first.manager->getAddress(), second.manager->getAddress());
    EXPECT_EQ(first.manager->getAddress().rfind(u"calc.", 0), 0u);
    EXPECT_TRUE(CNatsManager::IsValidName(first.manager->getAddress()));
}

TEST_F(Pool, EachEnvelopeReachesExactlyOneMemberWhichAnswersFromItsOwnName) {
    const auto answer = [](const std::shared_ptr<CEnvelope>& Env) { Env->Replay(Env->Message()); };
    first.receiver->onArrival = answer;
    second.receiver->onArrival = answer;
    constexpr int kCount = 40;
    for (int i = 0; i < kCount; ++i)
        ASSERT_TRUE(caller.send(u"calc", decimal(i)));
    ASSERT_TRUE(waitFor([&] { return caller.receiver->arrivals.size() == kCount; }));
    runReadyTurns();

    EXPECT_EQ(caller.receiver->arrivals.size(), size_t{kCount});
    EXPECT_EQ(first.receiver->arrivals.size() + second.receiver->arrivals.size(), size_t{kCount});
    EXPECT_FALSE(first.receiver->arrivals.empty());
    EXPECT_FALSE(second.receiver->arrivals.empty());
    std::set<std::u16string> answered;
    for (const auto& arrival : caller.receiver->arrivals) {
        answered.insert(arrival.message);
        EXPECT_TRUE(arrival.from == first.manager->getAddress() ||
                    arrival.from == second.manager->getAddress())
            << toUtf8(arrival.from);
    }
    EXPECT_EQ(answered.size(), size_t{kCount});
}

TEST_F(Pool, AMemberThatLeavesStopsReceivingAndTheOtherTakesTheLoad) {
    const auto stub = stubTo(u"calc");
    first.manager->LeavePool(u"calc");
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(stub->CallRemoteFunction(u"GetSum", true, {i, 1}), Variant::int32(i + 1));
    EXPECT_EQ(first.servant->calls, 0);
    EXPECT_EQ(second.servant->calls, 10);
    // The member that left keeps its own name.
    const auto direct = stubTo(first.manager->getAddress());
    EXPECT_EQ(direct->CallRemoteFunction(u"GetSum", true, {2, 3}), Variant::int32(5));
    EXPECT_EQ(first.servant->calls, 1);
}

// A name outside a pool is one manager's, as a TCP port is one listener's; a pool and a name of
// the same name do not mix. A name that its manager gave up can be taken again.
TEST_F(Pool, ANameHasOneManagerAndAPoolAndAPlainNameDoNotMix) {
    const struct {
        std::u16string name;
        bool pool;
        std::u16string reason;
    } cases[] = {
        {u"caller", false, u"\"caller\" is served by another manager already"},
        {u"caller", true, u"\"caller\" is served by another manager already"},
        {u"calc", false, u"\"calc\" is served by a pool"},
    };
    for (const auto& row : cases) {
        Node taker(row.pool ? CNatsManager::UniqueName(row.name) : row.name);
        const auto error = raised([&] {
            taker.manager->Connect(optionsFor({server.url()}));
            if (row.pool)
                taker.manager->JoinPool(row.name);
        });
        ASSERT_TRUE(error) << toUtf8(row.name) << " pool " << row.pool;
        EXPECT_NE(error->Description().find(row.reason), std::u16string::npos)
            << toUtf8(error->Description());
    }
    const auto stub = stubTo(u"calc");
    EXPECT_EQ(stub->CallRemoteFunction(u"GetSum", true, {1, 2}), Variant::int32(3));

    caller.manager->Destroy();
    Node again(u"caller", {server.url()});
    EXPECT_EQ(again.manager->State(), NatsConnectionState::Connected);
}

// Envelopes that reached a member but were not delivered when it leaves are dropped, not
// delivered afterwards.
TEST_F(Pool, WhatReachedAMemberBeforeItLeftIsDroppedNotDelivered) {
    second.manager->LeavePool(u"calc");
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(caller.send(u"calc", decimal(i)));
    ASSERT_TRUE(caller.manager->Flush(kPatience));
    // The member's client reads them while the loop, which delivers, does not run.
    ASSERT_TRUE(first.manager->Flush(kPatience));
    first.manager->LeavePool(u"calc");

    ASSERT_TRUE(caller.send(first.manager->getAddress(), u"probe"));
    ASSERT_TRUE(waitFor([&] { return !first.receiver->arrivals.empty(); }));
    runReadyTurns();
    ASSERT_EQ(first.receiver->arrivals.size(), 1u);
    EXPECT_EQ(first.receiver->arrivals[0].message, u"probe");
    EXPECT_TRUE(second.receiver->arrivals.empty());
}

// LeavePool waits for the server in a nested turn of the loop, as a stub's call does: the
// thread's other sockets are served meanwhile. Here one of them wakes the frozen server, which
// a wait outside the loop would leave frozen until its limit.
TEST_F(Pool, LeavingServesTheThreadsOtherSocketsWhileItWaits) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    bool served = false;
    loop::DescriptorWatch watch(pipeEnds[0], loop::Readable, [&](unsigned) {
        char byte;
        served = read(pipeEnds[0], &byte, 1) == 1;
        server.resume();
    });
    ASSERT_EQ(write(pipeEnds[1], "x", 1), 1);

    server.pause();
    const auto start = std::chrono::steady_clock::now();
    first.manager->LeavePool(u"calc");
    EXPECT_TRUE(served);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    watch = {};
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

TEST_F(Pool, AMemberThatIsDestroyedLeavesThePoolToTheOthers) {
    const auto stub = stubTo(u"calc");
    second.manager->Destroy();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(stub->CallRemoteFunction(u"GetSum", true, {i, i}), Variant::int32(2 * i));
    EXPECT_EQ(first.servant->calls, 10);
}

// While the manager's thread waits for the server it takes nothing, and what comes for the pools
// meanwhile waits up to the inbox limit: the rest is dropped, counted and reported, and what was
// kept is delivered afterwards.
TEST(PoolInbox, WhatComesBeyondTheLimitWhileTheThreadWaitsIsDroppedAndReported) {
    NatsServer server;
    Node sender{u"sender", {server.url()}};
    Node member{u"member"};
    NatsConnectOptions options = optionsFor({server.url()});
    options.inboxLimitBytes = 4096;
    member.manager->Connect(options);
    member.manager->JoinPool(u"flood");
    std::vector<std::u16string> errors;
    const auto told =
        member.manager->OnError([&](const std::u16string& text) { errors.push_back(text); });

    constexpr size_t kCount = 200;
    const std::u16string message(100, u'x');
    const size_t payloadBytes = std::string_view("3:3:100:recrec").size() + message.size();
    const size_t kept = options.inboxLimitBytes / payloadBytes;
    for (size_t i = 0; i < kCount; ++i)
        ASSERT_TRUE(sender.send(u"flood", message));
    ASSERT_TRUE(sender.manager->Flush(kPatience));
    // The client reads the flood during each Flush and hands it on to the inbox.
    for (int i = 0; i < 1000 && member.manager->DroppedForFullInbox() < kCount - kept; ++i)
        ASSERT_TRUE(member.manager->Flush(kPatience));
    EXPECT_EQ(member.manager->DroppedForFullInbox(), kCount - kept);
    EXPECT_TRUE(member.receiver->arrivals.empty());

    ASSERT_TRUE(waitFor([&] { return !errors.empty(); }));
    runReadyTurns();
    EXPECT_EQ(member.receiver->arrivals.size(), kept);
    EXPECT_NE(errors[0].find(decimal(static_cast<long long>(kCount - kept)) + u" messages"),
              std::u16string::npos)
        << toUtf8(errors[0]);
}

// Messages taken from the inbox in one batch still count against its limit until they are
// delivered: a receiver that waits inside the first delivery of a batch leaves room only for
// what the limit holds beyond the rest of that batch.
TEST(PoolInbox, WhatWasTakenButNotDeliveredYetStillCountsAgainstTheLimit) {
    NatsServer server;
    Node sender{u"sender", {server.url()}};
    Node member{u"member"};
    NatsConnectOptions options = optionsFor({server.url()});
    options.inboxLimitBytes = 4096;
    member.manager->Connect(options);
    member.manager->JoinPool(u"flood");

    const std::u16string message(100, u'x');
    const size_t payloadBytes = std::string_view("3:3:100:recrec").size() + message.size();
    const size_t kept = options.inboxLimitBytes / payloadBytes;
    constexpr size_t kBatch = 20;
    constexpr size_t kFlood = 200;
    bool flooded = false;
    member.receiver->onArrival = [&](const std::shared_ptr<CEnvelope>&) {
        if (std::exchange(flooded, true))
            return;
        for (size_t i = 0; i < kFlood; ++i)
            ASSERT_TRUE(sender.send(u"flood", message));
        ASSERT_TRUE(sender.manager->Flush(kPatience));
        const size_t room = kept - (kBatch - 1);
        for (int i = 0; i < 1000 && member.manager->DroppedForFullInbox() < kFlood - room; ++i)
            ASSERT_TRUE(member.manager->Flush(kPatience));
    };
    for (size_t i = 0; i < kBatch; ++i)
        ASSERT_TRUE(sender.send(u"flood", message));
    ASSERT_TRUE(sender.manager->Flush(kPatience));
    // Read into the inbox while the loop does not run, so that one turn takes them together.
    for (int i = 0; i < 1000 && !flooded; ++i) {
        ASSERT_TRUE(member.manager->Flush(kPatience));
        runReadyTurns();
    }
    ASSERT_TRUE(flooded);
    runReadyTurns();
    EXPECT_EQ(member.manager->DroppedForFullInbox(), kFlood - (kept - (kBatch - 1)));
    EXPECT_EQ(member.receiver->arrivals.size(), kept + 1);
}

} // namespace
} // namespace tarn::test

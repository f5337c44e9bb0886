// Durable names: envelopes stored by the server until a member of the name's pool has taken
// them, delivered at least once, in order of storage, and moved aside when nobody can take them.

#include "../rpc/invocation_fixture.h"
#include "nats_test_support.h"
#include "tarn/dynamic_skeleton.h"
#include "tarn/dynamic_stub.h"
#include "tarn/error.h"
#include "tarn/text.h"

#include <gtest/gtest.h>

#include <nats/nats.h>

#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

namespace tarn::test {
namespace {

std::u16string numbered(int i) {
    return u"m" + decimal(i);
}

int numberOf(const std::u16string& message) {
    return std::stoi(toUtf8(message.substr(1)));
}

// A JetStream server with its store in a folder of the test's own.
struct DurableServer {
    TemporaryDirectory store;
    NatsServer server{{{"-js", "-sd", store.file("js")}, {}, {}}};
};

// A member of the durable pool `name` in this process.
struct Member : Node {
    Member(const std::u16string& name, const std::string& url, DurablePoolOptions options = {})
        : Node(CNatsManager::UniqueName(name), {url}) {
        manager->JoinDurablePool(name, options);
    }
};

// A member of the durable pool `name` in a process of its own, killed with SIGKILL.
class MemberProcess {
public:
    MemberProcess(const std::string& url, const std::string& name, const std::string& file,
                  int redeliveryMilliseconds)
        : file_(file) {
        pid_ = fork();
        if (pid_ == 0) {
            const std::string wait = std::to_string(redeliveryMilliseconds);
            execl(DURABLE_MEMBER_PROGRAM, DURABLE_MEMBER_PROGRAM, url.c_str(), name.c_str(),
                  file.c_str(), wait.c_str(), nullptr);
            _exit(127);
        }
    }
    ~MemberProcess() { kill(); }
    MemberProcess(const MemberProcess&) = delete;
    MemberProcess& operator=(const MemberProcess&) = delete;

    void kill() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::vector<std::u16string> received() const {
        std::ifstream in(file_);
        std::vector<std::u16string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(fromUtf8(line));
        return lines;
    }

private:
    std::string file_;
    pid_t pid_ = -1;
};

class DurableNames : public ::testing::Test {
protected:
    // Sends `count` numbered envelopes to `name`, each reported stored, over a connection
    // that never drops: a reset loses what the socket held either way.
    void sendStored(const std::u16string& name, int count, int from = 0) {
        int stored = 0;
        bool dropped = false;
        const Subscription watch =
            sender.manager->OnConnectionEvent([&](NatsConnectionEvent event) {
                dropped = dropped || event == NatsConnectionEvent::Reconnecting;
            });
        std::vector<std::u16string> failures;
        sender.manager->OnDurableSent = [&](const std::shared_ptr<CEnvelope>&,
                                            const std::u16string& failure) {
            if (failure.empty())
                ++stored;
            else
                failures.push_back(failure);
        };
        for (int i = from; i < from + count; ++i)
            ASSERT_TRUE(sender.send(name, numbered(i))) << toUtf8(sender.manager->LastError());
        ASSERT_TRUE(waitFor([&] { return stored + failures.size() == size_t(count); }));
        sender.manager->OnDurableSent = nullptr;
        EXPECT_FALSE(dropped);
        ASSERT_TRUE(failures.empty()) << toUtf8(failures.front());
    }

    DurableServer js;
    Node sender{u"sender", {js.server.url()}};
};

TEST_F(DurableNames, StoredWhileNoMemberIsUpThenSharedByThePoolInOrder) {
    sender.manager->DeclareDurable(u"work");
    constexpr int kCount = 10000;
    sendStored(u"work", kCount);
    EXPECT_EQ(sender.manager->DurableStateOf(u"work").stored, uint64_t(kCount));

    Member first(u"work", js.server.url());
    Member second(u"work", js.server.url());
    ASSERT_TRUE(waitFor([&] {
        return first.receiver->arrivals.size() + second.receiver->arrivals.size() >= kCount;
    }));
    std::set<int> seen;
    for (const Member* member : {&first, &second}) {
        int last = -1;
        for (const Arrival& arrival : member->receiver->arrivals) {
            const int number = numberOf(arrival.message);
            EXPECT_GT(number, last) << "out of order";
            last = number;
            EXPECT_TRUE(seen.insert(number).second) << "twice: " << number;
            EXPECT_EQ(arrival.from, u"sender"); // answers find the sender
        }
    }
    EXPECT_EQ(seen.size(), size_t(kCount));
    ASSERT_TRUE(waitFor([&] { return sender.manager->DurableStateOf(u"work").stored == 0; }));
}

TEST_F(DurableNames, ABoundedSendReturnsOnceStoredAndTellsTheServersRefusal) {
    DurableLimits limits;
    limits.maxEnvelopes = 1;
    sender.manager->DeclareDurable(u"tiny", limits);
    sender.manager->DeclareDurable(u"tiny", limits); // idempotent
    EXPECT_TRUE(sender.send(u"tiny", u"first"));
    EXPECT_EQ(sender.manager->DurableStateOf(u"tiny").stored, 1u);
    EXPECT_FALSE(sender.send(u"tiny", u"second"));
    EXPECT_NE(sender.manager->LastError().find(u"maximum messages"), std::u16string::npos)
        << toUtf8(sender.manager->LastError());

    // Another process that declares the name with other limits is told why it may not.
    Node other(u"other", {js.server.url()});
    try {
        other.manager->DeclareDurable(u"tiny");
        ADD_FAILURE() << "declared with other limits";
    } catch (const Error& error) {
        EXPECT_NE(toUtf8(error.Description()).find("different configuration"), std::string::npos)
            << toUtf8(error.Description());
    }
}

TEST(DurableNamesWithoutJetStream, DeclaringFailsWithTheServersReason) {
    NatsServer plain;
    Node sender(u"sender", {plain.url()});
    EXPECT_THROW(sender.manager->DeclareDurable(u"work"), Error);
}

TEST_F(DurableNames, AKilledMembersEnvelopesGoToAnotherAndNoneIsLost) {
    sender.manager->DeclareDurable(u"work");
    constexpr int kCount = 2000;
    sendStored(u"work", kCount);
    const std::string file = js.store.file("killed.txt");
    MemberProcess killed(js.server.url(), "work", file, 1000);
    ASSERT_TRUE(waitFor([&] { return killed.received().size() >= 300; }));
    killed.kill();
    const auto before = killed.received();

    DurablePoolOptions options;
    options.redeliveryWait = std::chrono::milliseconds(1000);
    Member survivor(u"work", js.server.url(), options);
    std::set<int> handled;
    for (const auto& message : before)
        handled.insert(numberOf(message));
    ASSERT_TRUE(waitFor([&] {
        for (const Arrival& arrival : survivor.receiver->arrivals)
            handled.insert(numberOf(arrival.message));
        survivor.receiver->arrivals.clear();
        return handled.size() == size_t(kCount);
    })) << handled.size();
    EXPECT_EQ(*handled.rbegin(), kCount - 1);
}

TEST_F(DurableNames, AnEnvelopeThatKeepsRaisingGoesToTheDeadLettersAndTheStreamGoesOn) {
    sender.manager->DeclareDurable(u"work");
    constexpr int kCount = 10;
    sendStored(u"work", kCount);
    DurablePoolOptions options;
    options.maxDeliveries = 3;
    options.redeliveryWait = std::chrono::milliseconds(100);
    Member member(u"work", js.server.url(), options);
    int attempts = 0;
    member.receiver->onArrival = [&](const std::shared_ptr<CEnvelope>& envelope) {
        if (envelope->Message() == numbered(4)) {
            ++attempts;
            throw std::runtime_error("refused");
        }
    };
    std::set<int> handled;
    ASSERT_TRUE(waitFor([&] {
        for (const Arrival& arrival : member.receiver->arrivals)
            if (arrival.message != numbered(4))
                handled.insert(numberOf(arrival.message));
        return handled.size() == kCount - 1 && sender.manager->DurableStateOf(u"work").dead == 1;
    }));
    EXPECT_EQ(attempts, options.maxDeliveries);

    // The dead letter is a durable name of its own, read as any other.
    Member reader(CNatsManager::DeadLetterName(u"work"), js.server.url());
    ASSERT_TRUE(waitFor([&] { return !reader.receiver->arrivals.empty(); }));
    EXPECT_EQ(reader.receiver->arrivals.front().message, numbered(4));
    EXPECT_EQ(reader.receiver->arrivals.front().from, u"sender");
    const DurableState state = sender.manager->DurableStateOf(u"work");
    EXPECT_EQ(state.stored, 0u);
    EXPECT_EQ(attempts, options.maxDeliveries); // never delivered to the pool again
}

TEST_F(DurableNames, APullRequestRefusedIsMadeAgainLaterEachTime) {
    sender.manager->DeclareDurable(u"work");
    Member member(u"work", js.server.url());
    // A stand-in for the consumer, which is removed, refuses every pull request as a server
    // does while its JetStream starts.
    natsConnection* connection = nullptr;
    ASSERT_EQ(natsConnection_ConnectTo(&connection, js.server.url().c_str()), NATS_OK);
    natsSubscription* standIn = nullptr;
    ASSERT_EQ(natsConnection_SubscribeSync(&standIn, connection, "$JS.API.CONSUMER.MSG.NEXT.>"),
              NATS_OK);
    ASSERT_EQ(natsConnection_Flush(connection), NATS_OK);
    natsMsg* removed = nullptr;
    // The name's stream and consumer, under the managers' subject prefix.
    ASSERT_EQ(natsConnection_RequestString(&removed, connection,
                                           "$JS.API.CONSUMER.DELETE.tarn~work.tarn~work", "", 5000),
              NATS_OK);
    natsMsg_Destroy(removed);
    std::vector<std::chrono::steady_clock::time_point> requests;
    const auto refuseAll = [&] {
        natsMsg* request = nullptr;
        while (natsSubscription_NextMsg(&request, standIn, 0) == NATS_OK) {
            requests.push_back(std::chrono::steady_clock::now());
            natsMsg* refusal = nullptr;
            natsMsg_Create(&refusal, natsMsg_GetReply(request), nullptr, nullptr, 0);
            natsMsgHeader_Set(refusal, "Status", "503");
            natsConnection_PublishMsg(connection, refusal);
            natsMsg_Destroy(refusal);
            natsMsg_Destroy(request);
        }
        return requests.size() >= 6;
    };
    ASSERT_TRUE(waitFor(refuseAll));
    // Each after a wait twice the one before, from 50 ms: 1.5 s at least for the last five.
    EXPECT_GE(requests.back() - requests.front(), std::chrono::seconds(1));
    natsSubscription_Destroy(standIn);
    natsConnection_Destroy(connection);
}

// A member of the durable pool "calc" that serves calls with a skeleton it may share.
struct Server : Node {
    Server(const std::string& url, const std::shared_ptr<CDynamicSkeleton>& skeleton,
           const DurablePoolOptions& options)
        : Node(CNatsManager::UniqueName(u"calc"), {url}) {
        dispatcher->Register(skeleton);
        manager->JoinDurablePool(u"calc", options);
    }
};

TEST_F(DurableNames, ACallWhoseMemberDiedAfterTheServantRanIsAnsweredFromTheWindow) {
    sender.manager->DeclareDurable(u"calc");
    const auto servant = std::make_shared<Calculator>();
    const auto skeleton = std::make_shared<CDynamicSkeleton>();
    skeleton->setSkeletonID(u"skel");
    skeleton->setServant(servant);
    skeleton->setAnsweredCallsWindow(16, std::chrono::minutes(1));
    DurablePoolOptions options;
    options.redeliveryWait = std::chrono::milliseconds(200);
    auto first = std::make_unique<Server>(js.server.url(), skeleton, options);
    std::unique_ptr<Server> second;
    // The member dies once the servant has run, before its answer or acknowledgement leaves.
    servant->during = [&] {
        if (second)
            return;
        first->manager->Destroy();
        second = std::make_unique<Server>(js.server.url(), skeleton, options);
    };

    const auto stub = std::make_shared<CDynamicStub>();
    stub->setStubID(u"stub");
    stub->setRemoteSkeletonID(u"skel");
    stub->setRemoteMsgManagerAddress(u"calc");
    stub->setTimeOutMilliSeconds(static_cast<int32_t>(kPatience.count()));
    stub->setDispatcher(sender.dispatcher);
    sender.dispatcher->Register(stub);
    EXPECT_EQ(stub->CallRemoteFunction(u"Nested", true, {7}), Variant::int32(7));
    EXPECT_EQ(servant->calls, 1);
    ASSERT_TRUE(second);
}

// The server, killed, keeps on disk more of its consumer's acknowledgements than of the removals
// they caused, or less: what it lost of the acknowledgements it delivers again, and what it lost
// of the removals it holds below the acknowledged floor, where nothing is delivered again.
TEST(DurableNamesAcrossARestart, NothingAcknowledgedComesAgainAndNothingStoredIsLost) {
    TemporaryDirectory store;
    const std::vector<std::string> arguments = {"-js", "-sd", store.file("js")};
    auto server = std::make_unique<NatsServer>(NatsServer::Options{arguments, {}, {}});
    const std::string url = server->url();
    Node sender(u"sender", {url});
    sender.manager->DeclareDurable(u"work");
    constexpr int kCount = 2000;
    int stored = 0;
    sender.manager->OnDurableSent = [&](const std::shared_ptr<CEnvelope>&,
                                        const std::u16string& failure) {
        EXPECT_EQ(failure, u"");
        ++stored;
    };
    for (int i = 0; i < kCount / 2; ++i)
        ASSERT_TRUE(sender.send(u"work", numbered(i)));
    ASSERT_TRUE(waitFor([&] { return stored == kCount / 2; }));

    DurablePoolOptions options;
    options.redeliveryWait = std::chrono::milliseconds(1000);
    Member member(u"work", url, options);
    std::map<int, int> deliveries;
    const auto count = [&] {
        for (const Arrival& arrival : member.receiver->arrivals)
            ++deliveries[numberOf(arrival.message)];
        member.receiver->arrivals.clear();
        return deliveries.size();
    };
    ASSERT_TRUE(waitFor([&] { return count() >= kCount / 4; }));

    // The same port and store: the managers reconnect by themselves.
    server->crash();
    std::vector<std::string> again = arguments;
    again.insert(again.end(), {"-p", std::to_string(server->port())});
    server = std::make_unique<NatsServer>(NatsServer::Options{again, {}, {}});
    for (int i = kCount / 2; i < kCount; ++i)
        ASSERT_TRUE(sender.send(u"work", numbered(i)));
    ASSERT_TRUE(waitFor([&] { return stored == kCount && count() == size_t(kCount); }))
        << stored << " stored, " << deliveries.size() << " handled";
    ASSERT_TRUE(waitFor([&] { return sender.manager->DurableStateOf(u"work").stored == 0; }));

    // Delivered again, an envelope whose acknowledgement the server lost is known by the member
    // that handled it.
    for (const auto& [number, times] : deliveries)
        EXPECT_EQ(times, 1) << number;
    sender.manager->OnDurableSent = nullptr;
}

TEST(DurableNamesInACluster, SendingAndReceivingGoOnWhenANodeIsKilled) {
    TemporaryDirectory stores;
    const auto node = [&](const std::string& name, std::vector<std::string> routes) {
        return NatsServer::Options{
            {"-js", "-sd", stores.file(name), "--server_name", name}, "tarn", std::move(routes)};
    };
    // A node with JetStream needs a route of its own: the first one only routes, with none.
    NatsServer hub({{}, "tarn", {}});
    NatsServer node1(node("n1", {hub.routeUrl()}));
    NatsServer node2(node("n2", {hub.routeUrl(), node1.routeUrl()}));
    NatsServer node3(node("n3", {hub.routeUrl(), node1.routeUrl(), node2.routeUrl()}));
    Node sender(u"sender", {node1.url()});
    // Room for the nodes left to choose a new leader for the stream.
    sender.manager->setDurableSendLimit(std::chrono::seconds(30));
    DurableLimits limits;
    limits.replicas = 3;
    // Refused until the nodes have chosen who leads JetStream.
    ASSERT_TRUE(waitFor([&] {
        try {
            sender.manager->DeclareDurable(u"work", limits);
            return true;
        } catch (const Error&) {
            return false;
        }
    }));
    Member member(u"work", node2.url());
    std::set<int> handled;
    const auto handledAll = [&](int count) {
        return waitFor([&] {
            for (const Arrival& arrival : member.receiver->arrivals)
                handled.insert(numberOf(arrival.message));
            member.receiver->arrivals.clear();
            return handled.size() == size_t(count);
        });
    };
    constexpr int kHalf = 200;
    for (int i = 0; i < kHalf; ++i)
        ASSERT_TRUE(sender.send(u"work", numbered(i))) << toUtf8(sender.manager->LastError());
    ASSERT_TRUE(handledAll(kHalf));

    // Two replicas of three still make a majority: the stream carries on without node 3.
    node3.crash();
    for (int i = kHalf; i < 2 * kHalf; ++i)
        ASSERT_TRUE(sender.send(u"work", numbered(i))) << toUtf8(sender.manager->LastError());
    ASSERT_TRUE(handledAll(2 * kHalf)) << handled.size();
}

} // namespace
} // namespace tarn::test

// The connection's life: the events a program can show, what Send does while the server in use
// is gone, Destroy's drain through a reconnection and bounded by its limit, and a connection
// the server ends itself.

#include "nats_test_support.h"
#include "tarn/text.h"

#include <gtest/gtest.h>

namespace tarn::test {
namespace {

TEST(NatsConnection, LosingTheServerIsReportedAndSendsAreBufferedUpToTheBound) {
    NatsServer server;
    Node node(u"node");
    std::vector<NatsConnectionEvent> events;
    const auto told = node.manager->OnConnectionEvent(
        [&](NatsConnectionEvent event) { events.push_back(event); });
    // A subscription let go hears nothing more.
    size_t heardByDropped = 0;
    auto dropped = node.manager->OnConnectionEvent([&](NatsConnectionEvent) { ++heardByDropped; });
    NatsConnectOptions options = optionsFor({server.url()});
    constexpr size_t kBound = 4096;
    options.reconnectBufferBytes = kBound;
    node.manager->Connect(options);
    ASSERT_EQ(events, std::vector{NatsConnectionEvent::Connected});
    dropped.reset();

    server.stop();
    ASSERT_TRUE(
        waitFor([&] { return node.manager->State() == NatsConnectionState::Reconnecting; }));
    EXPECT_EQ(events.back(), NatsConnectionEvent::Reconnecting);
    EXPECT_EQ(heardByDropped, 1u);

    // Each envelope takes more than 100 bytes of the buffer, so the bound ends the loop.
    const std::u16string message(100, u'm');
    size_t accepted = 0;
    while (accepted <= kBound / message.size() && node.send(u"elsewhere", message))
        ++accepted;
    EXPECT_GT(accepted, 0u);
    EXPECT_LE(accepted, kBound / message.size());
    EXPECT_NE(node.manager->LastError().find(u"full"), std::u16string::npos)
        << toUtf8(node.manager->LastError());

    // Nobody takes the buffer: Destroy gives up at its limit and says so.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(node.manager->Destroy(std::chrono::milliseconds(200)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPatience);
    EXPECT_NE(node.manager->LastError().find(u"drain"), std::u16string::npos)
        << toUtf8(node.manager->LastError());
    EXPECT_EQ(node.manager->State(), NatsConnectionState::NotConnected);
}

// A send's write in the next turn finds nothing left when a Flush wrote it already: the
// connection stays, where the client used to take the empty write for a lost connection.
TEST(NatsConnection, AFlushBeforeTheSendsTurnKeepsTheConnection) {
    NatsServer server;
    Node peer(u"peer", {server.url()});
    Node node(u"node", {server.url()});
    std::vector<NatsConnectionEvent> events;
    const auto told = node.manager->OnConnectionEvent(
        [&](NatsConnectionEvent event) { events.push_back(event); });
    ASSERT_TRUE(node.send(u"peer", u"first"));
    ASSERT_TRUE(node.manager->Flush(kPatience));
    runReadyTurns();
    ASSERT_TRUE(node.manager->Flush(kPatience));
    ASSERT_TRUE(node.send(u"peer", u"second"));
    ASSERT_TRUE(waitFor([&] { return peer.receiver->arrivals.size() == 2; }));
    runReadyTurns();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(node.manager->State(), NatsConnectionState::Connected);
}

// With nothing buffered there is nothing to wait for: each Destroy ends in a moment, far within
// half of the half second that one used to wait.
TEST(NatsConnection, DestroyWithNothingBufferedReturnsAtOnce) {
    NatsServer server;
    constexpr int kManagers = 8;
    std::vector<std::unique_ptr<Node>> nodes;
    for (int i = 0; i < kManagers; ++i)
        nodes.push_back(std::make_unique<Node>(u"node" + decimal(i), std::vector{server.url()}));
    const auto start = std::chrono::steady_clock::now();
    for (const auto& node : nodes)
        EXPECT_TRUE(node->manager->Destroy());
    EXPECT_LT(std::chrono::steady_clock::now() - start, kManagers * 250ms);
}

// The client gives up by itself when a server refuses its credentials twice while it
// reconnects, and reports "closed" before it lets go of the socket: a program that drops its
// manager on "closed" leaves nothing that the client still calls.
TEST(NatsConnection, AManagerDroppedWhenTheClientGivesUpByItselfLeavesNothingBehind) {
    TemporaryDirectory directory;
    const auto configuration = [&](const std::string& password) {
        const std::string file = directory.file(password + ".conf");
        std::ofstream(file) << "authorization { user: tarn, password: " << password << " }\n";
        return file;
    };
    NatsServer before({{"-c", configuration("before")}, {}, {}});
    auto node = std::make_unique<Node>(u"node");
    bool closed = false;
    const auto told = node->manager->OnConnectionEvent([&](NatsConnectionEvent event) {
        if (event == NatsConnectionEvent::Closed) {
            closed = true;
            node.reset();
        }
    });
    // Subscribed after the one that drops the manager: it still hears that the connection closed.
    bool alsoClosed = false;
    const auto alsoTold = node->manager->OnConnectionEvent(
        [&](NatsConnectionEvent event) { alsoClosed |= event == NatsConnectionEvent::Closed; });
    NatsConnectOptions options = optionsFor({before.url()});
    options.reconnectWait = std::chrono::milliseconds(1);
    options.security.user = "tarn";
    options.security.password = "before";
    node->manager->Connect(options);

    const std::string port = std::to_string(before.port());
    before.stop();
    NatsServer after({{"-c", configuration("after"), "-p", port}, {}, {}});
    ASSERT_TRUE(waitFor([&] { return closed; }));
    runReadyTurns();
    EXPECT_EQ(node, nullptr);
    EXPECT_TRUE(alsoClosed);
}

std::vector<std::u16string> messagesOf(const Recorder& receiver) {
    std::vector<std::u16string> messages;
    for (const auto& arrival : receiver.arrivals)
        messages.push_back(arrival.message);
    return messages;
}

TEST(NatsConnection, DestroyDrainsWhatWasBufferedWhileReconnectingOnceAnotherNodeAnswers) {
    NatsServer node1{{{}, "tarn", {}}};
    NatsServer node2{{{}, "tarn", {node1.routeUrl()}}};
    Node receiver(u"receiver", {node2.url()});
    // The sender learns node 2 from node 1, which tells its clients of the nodes it routes to.
    Node sender(u"sender", {node1.url()});
    // Once one envelope went across, the nodes' route carries the receiver's name; once node 1
    // answered the sender after that, the sender knows node 2.
    for (int i = 0; i < 100 && receiver.receiver->arrivals.empty(); ++i) {
        ASSERT_TRUE(sender.send(u"receiver", u"probe"));
        waitFor([&] { return !receiver.receiver->arrivals.empty(); }, 100ms);
    }
    ASSERT_FALSE(receiver.receiver->arrivals.empty());
    ASSERT_TRUE(sender.manager->Flush(kPatience));
    receiver.receiver->arrivals.clear();

    // Node 2 answers nothing while node 1 goes away, so the sender cannot reconnect yet.
    node2.pause();
    node1.stop();
    ASSERT_TRUE(
        waitFor([&] { return sender.manager->State() == NatsConnectionState::Reconnecting; }));
    const std::vector<std::u16string> buffered = {u"one", u"two", u"three"};
    for (const auto& message : buffered)
        ASSERT_TRUE(sender.send(u"receiver", message));

    node2.resume();
    EXPECT_TRUE(sender.manager->Destroy(kPatience)) << toUtf8(sender.manager->LastError());
    EXPECT_TRUE(waitFor([&] { return receiver.receiver->arrivals.size() >= buffered.size(); }));
    runReadyTurns();
    EXPECT_EQ(messagesOf(*receiver.receiver), buffered);
}

// The server ends the connection of a reader that takes too long to read. The reader is told,
// connects again by itself, and receives what is sent afterwards; what it had received before
// does not come again.
TEST(NatsConnection, AConnectionTheServerEndsIsReportedAndMadeAgainWithoutRepeats) {
    TemporaryDirectory directory;
    std::ofstream(directory.file("server.conf")) << "max_payload: 32768\nmax_pending: 65536\n";
    NatsServer server({{"-c", directory.file("server.conf")}, {}, {}});
    Node reader(u"reader", {server.url()});
    std::vector<NatsConnectionEvent> events;
    const auto told = reader.manager->OnConnectionEvent(
        [&](NatsConnectionEvent event) { events.push_back(event); });
    Node writer(u"writer", {server.url()});
    ASSERT_TRUE(writer.send(u"reader", u"before"));
    ASSERT_TRUE(waitFor([&] { return reader.receiver->arrivals.size() == 1; }));

    // The loop does not run while the writer's flush waits, so the reader reads nothing and the
    // server's buffer for it overflows.
    const std::u16string bulk(16 * 1024, u'b');
    bool ended = false;
    for (int i = 0; i < 4096 && !ended; ++i) {
        ASSERT_TRUE(writer.send(u"reader", decimal(i) + u":" + bulk));
        if (i % 64 == 63) {
            ASSERT_TRUE(writer.manager->Flush(kPatience));
            ended = server.log().find("Slow Consumer") != std::string::npos;
        }
    }
    ASSERT_TRUE(ended) << server.log();

    ASSERT_TRUE(waitFor([&] {
        return std::find(events.begin(), events.end(), NatsConnectionEvent::Reconnected) !=
               events.end();
    }));
    EXPECT_EQ(events.front(), NatsConnectionEvent::Reconnecting);
    EXPECT_EQ(reader.manager->State(), NatsConnectionState::Connected);
    // Once the server has answered the reader, it knows the reader's name again.
    ASSERT_TRUE(reader.manager->Flush(kPatience));
    ASSERT_TRUE(writer.send(u"reader", u"after"));
    ASSERT_TRUE(waitFor([&] { return reader.receiver->arrivals.back().message == u"after"; }));
    runReadyTurns();

    // "before" first, then part of the bulk in the order sent, each once, then "after".
    const auto messages = messagesOf(*reader.receiver);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages.front(), u"before");
    EXPECT_EQ(messages.back(), u"after");
    long long previous = -1;
    for (size_t i = 1; i + 1 < messages.size(); ++i) {
        const auto colon = messages[i].find(u':');
        ASSERT_NE(colon, std::u16string::npos);
        const long long number = std::stoll(toUtf8(messages[i].substr(0, colon)));
        EXPECT_GT(number, previous);
        previous = number;
    }
}

} // namespace
} // namespace tarn::test

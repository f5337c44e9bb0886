// Exchanges on ports the tests choose, in a network namespace of their own: the console's TCP
// arrangement on its fixed ports 4501 and 5501, in one process and with the listening manager
// in another process (tcp_peer), and peers that come back on the port they had before.

#include "tcp_test_support.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

using namespace test;

TEST(TcpManagerFixedPorts, RequestAndReplyTravelOverOneConnection) {
    Node a(4501);
    Node b(5501);
    ASSERT_TRUE(a.manager->StartListenForMessages());
    a.receiver->onArrival = [](const std::shared_ptr<CEnvelope>& Env) {
        EXPECT_TRUE(Env->Replay(u"pong:" + Env->Message()));
    };

    ASSERT_TRUE(b.send(u"127.0.0.1:4501", u"ping"));
    ASSERT_TRUE(waitFor([&] { return b.arrived() == 1; }));
    ASSERT_EQ(a.arrived(), 1u);
    EXPECT_EQ(a.receiver->arrivals[0].remoteAddress, u"127.0.0.1:5501");
    EXPECT_EQ(a.receiver->arrivals[0].message, u"ping");
    EXPECT_EQ(a.receiver->arrivals[0].manager, a.manager.get());
    EXPECT_EQ(b.receiver->arrivals[0].remoteAddress, u"127.0.0.1:4501");
    EXPECT_EQ(b.receiver->arrivals[0].sender, u"R");
    EXPECT_EQ(b.receiver->arrivals[0].message, u"pong:ping");
    EXPECT_EQ(a.manager->getKnownManagerNumber(), 1);
    EXPECT_EQ(b.manager->getKnownManagerNumber(), 1);
    EXPECT_EQ(a.manager->ConnectionStatus(u"127.0.0.1:5501"), TcpConnectionStatus::Established);

    ASSERT_TRUE(b.send(u"127.0.0.1:4501", u"again"));
    ASSERT_TRUE(waitFor([&] { return b.arrived() == 2; }));
    EXPECT_EQ(b.receiver->arrivals[1].message, u"pong:again");
    EXPECT_EQ(a.manager->getKnownManagerNumber(), 1);
    EXPECT_EQ(b.manager->getKnownManagerNumber(), 1);
}

TEST(TcpManagerFixedPorts, ExchangeWithAManagerInAnotherProcess) {
    ChildProcess echo({TARN_TCP_PEER, "echo", "127.0.0.1", "4501"});
    ASSERT_EQ(echo.readLine(), "ready");
    Node b(5501, u"S");
    for (const std::u16string message : {u"ping", u"again"}) {
        const std::size_t before = b.arrived();
        ASSERT_TRUE(b.send(u"127.0.0.1:4501", message, u"Echo"));
        ASSERT_TRUE(waitFor([&] { return b.arrived() == before + 1; }));
        const auto& answer = b.receiver->arrivals.back();
        EXPECT_EQ(answer.sender, u"Echo");
        EXPECT_EQ(answer.remoteAddress, u"127.0.0.1:4501");
        EXPECT_EQ(answer.message, u"127.0.0.1:5501|" + message);
    }
    EXPECT_EQ(b.manager->getKnownManagerNumber(), 1);
    ASSERT_TRUE(b.send(u"127.0.0.1:4501", u"quit", u"Echo"));
    EXPECT_EQ(echo.wait(), 0);
}

// A peer manager that is destroyed and starts listening again on the same port: a failed
// connection stays by default, and is replaced on the next Send with RetryFailedConnections.
TEST(TcpManager, RestartedServerIsReachedAgainOnlyWithRetry) {
    for (const bool retry : {false, true}) {
        SCOPED_TRACE(retry ? "retry on" : "retry off");
        const int port = 6001;
        const auto address = loopbackAddress(port);
        Node client;
        client.manager->setRetryFailedConnections(retry);
        auto server = std::make_unique<Node>(port);
        ASSERT_TRUE(server->manager->StartListenForMessages());
        ASSERT_TRUE(client.send(address, u"before"));
        ASSERT_TRUE(waitFor([&] { return server->arrived() == 1; }));

        server = std::make_unique<Node>(port); // the old one is destroyed before this listens
        ASSERT_TRUE(server->manager->StartListenForMessages());
        ASSERT_TRUE(waitFor([&] {
            return client.manager->ConnectionStatus(address) == TcpConnectionStatus::Failed;
        }));
        ASSERT_EQ(client.send(address, u"after"), retry);
        if (retry) {
            ASSERT_TRUE(waitFor([&] { return server->arrived() == 1; }));
        } else {
            EXPECT_EQ(server->arrived(), 0u); // nothing was handed to a socket
        }
        EXPECT_EQ(client.manager->getKnownManagerNumber(), 1);
    }
}

// A peer that connects again from the address of a connection that has ended takes its place,
// whatever RetryFailedConnections says: an accepted connection is forgotten once it ends, and
// one the manager opened stays only as a record that a newcomer replaces.
TEST(TcpManager, AReconnectionTakesThePlaceOfAConnectionThatEnded) {
    const int peerPort = 6002;
    const auto key = loopbackAddress(peerPort);
    const struct {
        const char* name;
        bool accepted; // the kept connection came from the peer, else the manager opened it
        bool retry;
    } cases[] = {{"accepted, reset", true, false},
                 {"opened, refused", false, false},
                 {"opened, refused, retry on", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node a;
        a.manager->setRetryFailedConnections(c.retry);
        ASSERT_TRUE(a.manager->StartListenForMessages());
        if (c.accepted) {
            RawPeer peer(peerPort);
            ASSERT_TRUE(peer.connect(a.manager->getPort()));
            ASSERT_TRUE(peer.write("1:1:5:SRfirst\r\n"));
            ASSERT_TRUE(waitFor([&] { return a.arrived() == 1; }));
            peer.abort();
            ASSERT_TRUE(waitFor(
                [&] { return a.manager->ConnectionStatus(key) == TcpConnectionStatus::None; }));
        } else {
            ASSERT_TRUE(a.send(key, u"lost")); // nobody listens there
            ASSERT_TRUE(waitFor(
                [&] { return a.manager->ConnectionStatus(key) == TcpConnectionStatus::Failed; }));
        }
        a.receiver->arrivals.clear();

        RawPeer again(peerPort);
        ASSERT_TRUE(again.connect(a.manager->getPort()));
        ASSERT_TRUE(again.write("1:1:5:SRagain\r\n"));
        ASSERT_TRUE(waitFor([&] { return a.arrived() == 1; }));
        EXPECT_EQ(a.manager->ConnectionStatus(key), TcpConnectionStatus::Established);
        EXPECT_EQ(a.manager->getKnownManagerNumber(), 1);
    }
}

// While the connection kept under an address is live, a newcomer from that address is closed
// and the kept one goes on.
TEST(TcpManager, AReconnectionIsRefusedWhileTheKeptConnectionIsLive) {
    const int peerPort = 6003;
    const auto key = loopbackAddress(peerPort);
    Node a;
    RawPeer listener(peerPort); // the kernel completes the connection from its backlog
    ASSERT_TRUE(listener.listen());
    // Opened before the manager listens, the connection leaves from a port of the kernel's
    // choice, so the newcomer's connection to the listening port is another one.
    ASSERT_TRUE(a.send(key, u"out"));
    ASSERT_TRUE(waitFor(
        [&] { return a.manager->ConnectionStatus(key) == TcpConnectionStatus::Established; }));
    ASSERT_TRUE(a.manager->StartListenForMessages());

    RawPeer newcomer(peerPort);
    ASSERT_TRUE(newcomer.connect(a.manager->getPort()));
    ASSERT_TRUE(newcomer.write("1:1:7:SRrefused\r\n"));
    ASSERT_TRUE(waitFor([&] { return newcomer.closedByPeer(); }));
    EXPECT_EQ(a.arrived(), 0u);
    EXPECT_EQ(a.manager->ConnectionStatus(key), TcpConnectionStatus::Established);
    EXPECT_TRUE(a.send(key, u"still out"));
    EXPECT_EQ(a.manager->getKnownManagerNumber(), 1);
}

} // namespace
} // namespace tarn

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

// A peer that connects again from the address of a connection that died: the new connection
// is refused and closed by default, and takes the place of the dead one with the retry on.
TEST(TcpManager, ReconnectionUnderAKeptKeyIsRefusedUnlessRetrying) {
    for (const bool retry : {false, true}) {
        SCOPED_TRACE(retry ? "retry on" : "retry off");
        Node a;
        a.manager->setRetryFailedConnections(retry);
        ASSERT_TRUE(a.manager->StartListenForMessages());
        const int peerPort = 6002;
        const auto key = loopbackAddress(peerPort);
        RawPeer peer(peerPort);
        ASSERT_TRUE(peer.connect(a.manager->getPort()));
        ASSERT_TRUE(peer.write("1:1:5:SRfirst\r\n"));
        ASSERT_TRUE(waitFor([&] { return a.arrived() == 1; }));
        peer.abort();
        ASSERT_TRUE(waitFor(
            [&] { return a.manager->ConnectionStatus(key) == TcpConnectionStatus::Failed; }));

        RawPeer again(peerPort);
        ASSERT_TRUE(again.connect(a.manager->getPort()));
        ASSERT_TRUE(again.write("1:1:5:SRagain\r\n"));
        if (retry) {
            ASSERT_TRUE(waitFor([&] { return a.arrived() == 2; }));
            EXPECT_EQ(a.manager->ConnectionStatus(key), TcpConnectionStatus::Established);
        } else {
            ASSERT_TRUE(waitFor([&] { return again.closedByPeer(); }));
            EXPECT_EQ(a.arrived(), 1u);
            EXPECT_EQ(a.manager->ConnectionStatus(key), TcpConnectionStatus::Failed);
        }
        EXPECT_EQ(a.manager->getKnownManagerNumber(), 1);
    }
}

} // namespace
} // namespace tarn

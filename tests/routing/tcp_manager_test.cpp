// The TCP manager and its connection handlers over real loopback sockets, in one process.

#include "tcp_test_support.h"

#include "net/socket.h"
#include "routing/tcp_manager_slave.h"
#include "tarn/error.h"

#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <string>

namespace tarn {
namespace {

using namespace test;

const std::u16string kWrongState =
    u"Wrong protocol or connection state for the requested transaction or request.";

TEST(TcpManager, AddressAndLocalDelivery) {
    auto manager = std::make_shared<CTcpManager>();
    EXPECT_EQ(manager->getAddress(), u"127.0.0.1:5230");
    int changes = 0;
    const auto subscription = manager->OnAddressChange([&changes] { ++changes; });
    EXPECT_TRUE(manager->setPort(4501).isEmpty());
    EXPECT_EQ(manager->getAddress(), u"127.0.0.1:4501");
    EXPECT_EQ(changes, 1);
    EXPECT_THROW(manager->setLocalIpAddress(u"10.0.0.300"), Error);
    EXPECT_EQ(manager->getAddress(), u"127.0.0.1:4501");
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(manager->setLocalIpAddress(u"10.0.0.3").isEmpty());
    EXPECT_EQ(manager->getAddress(), u"10.0.0.3:4501");
    EXPECT_EQ(changes, 2);

    auto envelope = TarnUtilities::CreateStrEnvelope(std::make_shared<Named>(u"S"), u"R", u"m");
    EXPECT_FALSE(manager->Send(envelope, u"")) << "no dispatcher yet";
    EXPECT_EQ(envelope->TraceRoute()->RemoteMsgManagerAddress(), u"10.0.0.3:4501");
    EXPECT_THROW(manager->Send(nullptr, u""), Error);

    manager->setPort(65536);
    try {
        manager->StartListenForMessages();
        ADD_FAILURE() << "a port beyond 65535 was taken";
    } catch (const Error& error) {
        EXPECT_EQ(error.Number(), 6);
        EXPECT_EQ(error.Description(), u"Overflow");
    }
}

TEST(TcpManager, DeliversLocallyToItsOwnOrTheEmptyAddress) {
    Node node(freePort());
    for (const std::u16string& address : {std::u16string(), node.manager->getAddress()}) {
        EXPECT_TRUE(node.send(address, u"here"));
    }
    ASSERT_EQ(node.arrived(), 2u);
    for (const auto& arrival : node.receiver->arrivals) {
        EXPECT_EQ(arrival.remoteAddress, node.manager->getAddress());
        EXPECT_EQ(arrival.manager, node.manager.get());
    }
    EXPECT_FALSE(node.send(u"", u"nobody", u"Nobody"));
    EXPECT_EQ(node.manager->getKnownManagerNumber(), 0);
}

TEST(TcpManager, DestroyLeavesNoAddressAndRunsOnce) {
    Node node(freePort());
    ASSERT_TRUE(node.manager->StartListenForMessages());
    node.manager->Destroy();
    node.manager->Destroy();
    EXPECT_EQ(node.manager->Dispatcher(), nullptr);
    EXPECT_EQ(node.manager->getKnownManagerNumber(), 0);
    EXPECT_THROW(node.manager->getAddress(), Error);
    EXPECT_THROW(node.send(u"", u"m"), Error);
    EXPECT_THROW(node.manager->StartListenForMessages(), Error);
}

TEST(TcpManager, EnvelopesSentWhileConnectingArriveInOrder) {
    Node a(freePort());
    Node b(freePort());
    ASSERT_TRUE(a.manager->StartListenForMessages());
    const auto address = a.manager->getAddress();
    ASSERT_TRUE(b.send(address, u"first"));
    EXPECT_EQ(b.manager->ConnectionStatus(address), TcpConnectionStatus::Pending);
    ASSERT_TRUE(b.send(address, u"second"));
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(b.send(address, decimal(i)));
    }
    ASSERT_TRUE(waitFor([&] { return a.arrived() == 102; }));
    EXPECT_EQ(a.receiver->arrivals[0].message, u"first");
    EXPECT_EQ(a.receiver->arrivals[1].message, u"second");
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(a.receiver->arrivals[2 + i].message, decimal(i));
    }
}

TEST(TcpManager, TextsTravelOneBytePerCharacter) {
    Node a(freePort());
    Node b(freePort());
    ASSERT_TRUE(a.manager->StartListenForMessages());
    const std::u16string message = u"caff\u00e8 \u20ac 1:2:3\r\nnext line";
    ASSERT_TRUE(b.send(a.manager->getAddress(), message));
    ASSERT_TRUE(waitFor([&] { return a.arrived() == 1; }));
    EXPECT_EQ(a.receiver->arrivals[0].message, message);
}

TEST(TcpManager, RefusedConnectionMakesLaterSendsFail) {
    Node b(freePort());
    const auto nobody = loopbackAddress(freePort());
    EXPECT_TRUE(b.send(nobody, u"lost"));
    ASSERT_TRUE(waitFor(
        [&] { return b.manager->ConnectionStatus(nobody) == TcpConnectionStatus::Failed; }));
    EXPECT_FALSE(b.send(nobody, u"refused"));
    EXPECT_FALSE(b.send(nobody, u"refused again"));
    EXPECT_EQ(b.manager->getKnownManagerNumber(), 1);
    EXPECT_EQ(b.manager->LastError(), u"") << "only a failed opening sets the manager's text";
}

TEST(TcpManagerSlave, TextsOfARefusedConnection) {
    auto manager = std::make_shared<CTcpManager>();
    manager->setPort(freePort());
    auto slave = std::make_shared<CTcpManagerSlave>();
    ASSERT_TRUE(slave->StartConnecting(loopbackAddress(freePort()), manager));
    const auto envelope =
        TarnUtilities::CreateStrEnvelope(std::make_shared<Named>(u"S"), u"R", u"m");
    EXPECT_TRUE(slave->SendTCPMessage(*envelope));
    const std::u16string refused = u"Socket.OnError 10061\r\nConnection refused.";
    ASSERT_TRUE(waitFor([&] { return slave->LastError() == refused; }));
    EXPECT_FALSE(slave->SendTCPMessage(*envelope));
    EXPECT_EQ(slave->LastError(), u"Errore in SendTCPMessage:\r\n" + kWrongState);

    EXPECT_FALSE(slave->SendTCPMessage(CEnvelope())) << "an envelope without sender";
    EXPECT_EQ(slave->LastError(), u"Errore in SendTCPMessage:\r\n" + kWrongState);
}

TEST(TcpManager, AddressThatCannotBeOpenedFailsAtOnce) {
    Node b(freePort());
    const std::u16string reason =
        u"Errore non previsto in StartConnecting\r\n10.0.0.1 non allowed for CEnvelope string "
        u"description!";
    auto slave = std::make_shared<CTcpManagerSlave>();
    EXPECT_FALSE(slave->StartConnecting(u"10.0.0.1", b.manager));
    EXPECT_EQ(slave->LastError(), reason);
    EXPECT_EQ(slave->ConnectionSocket(), nullptr);

    EXPECT_FALSE(b.send(u"10.0.0.1", u"m"));
    EXPECT_EQ(b.manager->LastError(), u"Error in Send:\r\n" + reason);
    EXPECT_EQ(b.manager->getKnownManagerNumber(), 0);
    EXPECT_EQ(b.manager->ConnectionStatus(u"10.0.0.1"), TcpConnectionStatus::None);
}

TEST(TcpManager, StopListeningKeepsAcceptedConnections) {
    Node a(freePort());
    Node b(freePort());
    ASSERT_TRUE(a.manager->StartListenForMessages());
    a.receiver->onArrival = [](const std::shared_ptr<CEnvelope>& Env) { Env->Replay(u"back"); };
    ASSERT_TRUE(b.send(a.manager->getAddress(), u"one"));
    ASSERT_TRUE(waitFor([&] { return b.arrived() == 1; }));

    a.manager->StopListenForMessages();
    ASSERT_TRUE(b.send(a.manager->getAddress(), u"two"));
    ASSERT_TRUE(waitFor([&] { return b.arrived() == 2; }));
    EXPECT_EQ(a.receiver->arrivals[1].message, u"two");
    EXPECT_TRUE(a.send(b.manager->getAddress(), u"from a"));
    ASSERT_TRUE(waitFor([&] { return b.arrived() == 3; }));
    EXPECT_EQ(b.receiver->arrivals[2].message, u"from a");

    Node c(freePort());
    EXPECT_TRUE(c.send(a.manager->getAddress(), u"too late"));
    ASSERT_TRUE(waitFor([&] {
        return c.manager->ConnectionStatus(a.manager->getAddress()) == TcpConnectionStatus::Failed;
    }));
}

TEST(TcpManager, StartListeningAgainListensAfresh) {
    Node a(freePort());
    ASSERT_TRUE(a.manager->StartListenForMessages());
    ASSERT_TRUE(a.manager->StartListenForMessages());
    Node b(freePort());
    ASSERT_TRUE(b.send(a.manager->getAddress(), u"heard"));
    ASSERT_TRUE(waitFor([&] { return a.arrived() == 1; }));
}

// A plain socket for the tests that play a peer byte by byte.
class RawPeer {
public:
    explicit RawPeer(int localPort = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const auto local = loopback(localPort);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    }
    ~RawPeer() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool connect(int port) {
        const auto remote = loopback(port);
        return ::connect(fd_, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0;
    }
    bool listen() { return ::listen(fd_, 5) == 0; }
    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Ends the connection with a reset, as a peer that crashed does (and leaves no TIME_WAIT).
    void abort() {
        const linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd_);
        fd_ = -1;
    }
    // True once the other end has closed the connection.
    bool closedByPeer() const {
        pollfd p{fd_, POLLIN, 0};
        char byte;
        return ::poll(&p, 1, 0) == 1 && ::recv(fd_, &byte, 1, MSG_PEEK) == 0;
    }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        return address;
    }
    int fd_;
};

// What a peer may write, cut into small writes with the loop running between them: only the
// whole envelopes arrive, in order, and the connection goes on reading after bad text.
TEST(TcpManager, ReadsEnvelopesByTheirLengthsFromAnyPeer) {
    Node a(freePort());
    a.manager->setUnreadTextLimit(1000);
    ASSERT_TRUE(a.manager->StartListenForMessages());
    const std::string stream = "1:1:6:SRa\r\nb\r\n"             // CR LF inside a message
                               "hello, this is no envelope\r\n" // a line of letters
                               "1:1:2:SRok"                     // no line end after it
                               "\r\n\r\n\n\r"                   // stray line ends
                               "99999999999999999999:1:1:x\r\n" // a 20-digit length
                               "0:0:2147483648:" +              // 2 GiB announced
                               std::string(5000, 'z') +
                               "\r\n1:1:" + std::to_string(900) + ":SR" +
                               std::string(900, 'm') + // fits the limit
                               "\r\n1:1:4:SRlast\r\n";
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, stream.size()}) {
        SCOPED_TRACE(testing::Message() << "writes of " << piece << " bytes");
        a.receiver->arrivals.clear();
        RawPeer peer;
        ASSERT_TRUE(peer.connect(a.manager->getPort()));
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            peer.write(std::string_view(stream).substr(at, piece));
            loop::runOnce(0ms);
        }
        ASSERT_TRUE(waitFor([&] { return a.arrived() == 4; }));
        EXPECT_EQ(a.receiver->arrivals[0].message, u"a\r\nb\r\n");
        EXPECT_EQ(a.receiver->arrivals[1].message, u"ok");
        EXPECT_EQ(a.receiver->arrivals[2].message, std::u16string(900, u'm'));
        EXPECT_EQ(a.receiver->arrivals[3].message, u"last");
        runFor(50ms);
        EXPECT_EQ(a.arrived(), 4u);
    }
}

TEST(TcpManager, AReceiverErrorDoesNotHoldBackTheEnvelopesAfterIt) {
    Node a(freePort());
    Node b(freePort());
    ASSERT_TRUE(a.manager->StartListenForMessages());
    a.receiver->onArrival = [](const std::shared_ptr<CEnvelope>& Env) {
        if (Env->Message() == u"bad") {
            throw Error(1, u"test", u"receiver failed");
        }
    };
    // Sent while connecting, the three go out in one write and arrive in one read.
    for (const auto* message : {u"bad", u"good", u"better"}) {
        ASSERT_TRUE(b.send(a.manager->getAddress(), message));
    }
    ASSERT_TRUE(waitFor([&] { return a.arrived() == 3; }));
    EXPECT_EQ(a.receiver->arrivals[2].message, u"better");
}

// A receiver that gives control back to the loop inside a delivery: what arrives meanwhile is
// delivered inside it, and the envelope being delivered is not read a second time.
TEST(TcpManager, AReceiverThatWaitsInsideADeliveryGetsWhatArrivesOnce) {
    Node a(freePort());
    Node b(freePort());
    ASSERT_TRUE(a.manager->StartListenForMessages());
    const auto address = a.manager->getAddress();
    bool waited = false;
    a.receiver->onArrival = [&](const std::shared_ptr<CEnvelope>& Env) {
        if (Env->Message() == u"first") {
            Env->Replay(u"go on");
            waited = waitFor([&] { return a.arrived() == 2; });
        }
    };
    b.receiver->onArrival = [&](const std::shared_ptr<CEnvelope>&) { b.send(address, u"second"); };
    ASSERT_TRUE(b.send(address, u"first"));
    ASSERT_TRUE(waitFor([&] { return waited; }));
    runFor(50ms);
    ASSERT_EQ(a.arrived(), 2u);
    EXPECT_EQ(a.receiver->arrivals[0].message, u"first");
    EXPECT_EQ(a.receiver->arrivals[1].message, u"second");
}

TEST(TcpManager, ReceiverMayDestroyTheManagerInsideADelivery) {
    Node a(freePort());
    Node b(freePort());
    ASSERT_TRUE(a.manager->StartListenForMessages());
    const auto address = a.manager->getAddress();
    a.receiver->onArrival = [&a](const std::shared_ptr<CEnvelope>&) {
        a.manager->Destroy();
        a.manager.reset(); // the application lets its manager go as well
    };
    for (const auto* message : {u"first", u"dropped", u"dropped too"}) {
        ASSERT_TRUE(b.send(address, message));
    }
    ASSERT_TRUE(waitFor([&] { return a.arrived() > 0; }));
    ASSERT_TRUE(waitFor(
        [&] { return b.manager->ConnectionStatus(address) == TcpConnectionStatus::Failed; }));
    EXPECT_EQ(a.arrived(), 1u);
}

// A peer manager that is destroyed and starts listening again on the same port: a failed
// connection stays by default, and is replaced on the next Send with RetryFailedConnections.
TEST(TcpManager, RestartedServerIsReachedAgainOnlyWithRetry) {
    for (const bool retry : {false, true}) {
        SCOPED_TRACE(retry ? "retry on" : "retry off");
        const int port = freePort();
        const auto address = loopbackAddress(port);
        Node client(freePort());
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
        EXPECT_EQ(client.send(address, u"after"), retry);
        runFor(100ms);
        EXPECT_EQ(server->arrived(), retry ? 1u : 0u);
        EXPECT_EQ(client.manager->getKnownManagerNumber(), 1);
    }
}

// A peer that connects again from the address of a connection that died: the new connection
// is refused and closed by default, and takes the place of the dead one with the retry on.
TEST(TcpManager, ReconnectionUnderAKeptKeyIsRefusedUnlessRetrying) {
    for (const bool retry : {false, true}) {
        SCOPED_TRACE(retry ? "retry on" : "retry off");
        Node a(freePort());
        a.manager->setRetryFailedConnections(retry);
        ASSERT_TRUE(a.manager->StartListenForMessages());
        const int peerPort = freePort();
        const auto key = loopbackAddress(peerPort);
        RawPeer peer(peerPort);
        ASSERT_TRUE(peer.connect(a.manager->getPort()));
        peer.write("1:1:5:SRfirst\r\n");
        ASSERT_TRUE(waitFor([&] { return a.arrived() == 1; }));
        peer.abort();
        ASSERT_TRUE(waitFor(
            [&] { return a.manager->ConnectionStatus(key) == TcpConnectionStatus::Failed; }));

        RawPeer again(peerPort);
        ASSERT_TRUE(again.connect(a.manager->getPort()));
        again.write("1:1:5:SRagain\r\n");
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

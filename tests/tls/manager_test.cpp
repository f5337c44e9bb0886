// Two TCP managers over TLS: what works over a plain link works the same, and a handshake that
// is refused ends the connection with its reason and delivers nothing.

#include "../routing/tcp_test_support.h"
#include "certificates.h"
#include "openssl_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <cstring>

#include <string>
#include <unordered_set>
#include <vector>

namespace tarn::test {
namespace {

using ::testing::HasSubstr;

const Certificates& certificates() {
    return Certificates::get();
}

TlsSettings requiringClients(TlsSettings settings) {
    settings.peerCertificateRequired = true;
    return settings;
}

// A node that listens on a free port, its connections protected by `settings`.
struct TlsNode : Node {
    explicit TlsNode(const TlsSettings& settings) {
        manager->setByteLayers(makeTlsLayers(settings));
        manager->StartListenForMessages();
    }
    std::u16string address() const { return manager->getAddress(); }
};

TEST(TlsManagers, EnvelopesAndReplaysCrossAndEachSideKnowsTheOther) {
    TlsNode server(requiringClients(certificates().settings("server")));
    TlsNode client(certificates().settings("client"));
    server.receiver->onArrival = [&](const std::shared_ptr<CEnvelope>& request) {
        request->Replay(u"re: " + request->Message());
    };
    // Sent while the handshake is under way: it waits for it.
    ASSERT_TRUE(client.send(server.address(), u"ciao"));
    EXPECT_EQ(client.manager->ConnectionStatus(server.address()), TcpConnectionStatus::Pending);
    ASSERT_TRUE(waitFor([&] { return client.arrived() == 1; }));
    EXPECT_EQ(server.lastMessage(), u"ciao");
    EXPECT_EQ(client.lastMessage(), u"re: ciao");
    EXPECT_EQ(server.receiver->arrivals[0].remoteAddress, client.address());

    const PeerIdentity* seenByServer = server.manager->PeerIdentityOf(client.address());
    ASSERT_NE(seenByServer, nullptr);
    EXPECT_EQ(*seenByServer,
              (PeerIdentity{"tarn-client", {"client.tarn.test"}, {"tarn://client"}}));
    const PeerIdentity* seenByClient = client.manager->PeerIdentityOf(server.address());
    ASSERT_NE(seenByClient, nullptr);
    EXPECT_EQ(seenByClient->commonName, "tarn-server");
    EXPECT_EQ(server.manager->PeerIdentityOf(u"127.0.0.1:1"), nullptr);
}

TEST(TlsManagers, TheOpensslClientSendsAnEnvelopeAndReadsTheAnswer) {
    const auto& made = certificates();
    TlsNode server(requiringClients(made.settings("server")));
    server.receiver->onArrival = [](const std::shared_ptr<CEnvelope>& request) {
        request->Replay(u"re: " + request->Message());
    };
    Openssl client({"s_client", "-connect", toUtf8(server.address()), "-CAfile",
                    made.certificate("ca"), "-verify_return_error", "-cert",
                    made.certificate("client"), "-key", made.key("client"), "-quiet"});
    const auto serve = [] { loop::runOnce(5ms); };
    client.send("1:1:4:CRping\r\n");
    ASSERT_TRUE(client.prints("1:1:8:RCre: ping\r\n", serve)) << client.printed();
    ASSERT_EQ(server.arrived(), 1u);
    EXPECT_EQ(server.lastMessage(), u"ping");
    EXPECT_EQ(server.receiver->arrivals[0].sender, u"C");
}

TEST(TlsManagers, BigAndManyEnvelopesArriveWholeAndInOrder) {
    TlsNode server(certificates().settings("server"));
    TlsNode client(certificates().settings("client"));
    // Beyond a TLS record, the layer's buffers and the socket's flush threshold.
    std::u16string big(1 << 20, u'x');
    for (std::size_t i = 0; i < big.size(); i += 997)
        big[i] = static_cast<char16_t>(u'a' + i % 26);
    ASSERT_TRUE(client.send(server.address(), big));
    constexpr int kSmall = 2000;
    for (int i = 0; i < kSmall; ++i)
        ASSERT_TRUE(client.send(server.address(), decimal(i)));
    ASSERT_TRUE(waitFor([&] { return server.arrived() == kSmall + 1; }));
    EXPECT_TRUE(server.receiver->arrivals[0].message == big);
    for (int i = 0; i < kSmall; ++i)
        ASSERT_EQ(server.receiver->arrivals[static_cast<std::size_t>(i) + 1].message, decimal(i));
    EXPECT_TRUE(client.manager->WaitUntilWritten(kPatience));
    EXPECT_EQ(client.manager->UnsentBytes(), 0u);
}

TEST(TlsManagers, HalfCloseStillCarriesTheAnswers) {
    TlsNode server(certificates().settings("server"));
    TlsNode client(certificates().settings("client"));
    server.receiver->onArrival = [&](const std::shared_ptr<CEnvelope>& request) {
        request->Replay(u"answer");
    };
    ASSERT_TRUE(client.send(server.address(), u"question"));
    ASSERT_TRUE(waitFor([&] {
        return client.manager->ConnectionStatus(server.address()) ==
               TcpConnectionStatus::Established;
    }));
    client.manager->CloseConnection(server.address());
    ASSERT_TRUE(waitFor([&] { return client.arrived() == 1; }));
    EXPECT_EQ(client.lastMessage(), u"answer");
    ASSERT_TRUE(waitFor([&] {
        return client.manager->ConnectionStatus(server.address()) == TcpConnectionStatus::Failed;
    }));
}

// A manager that speaks TLS with `settings`, or plain text without them.
struct Side {
    std::optional<TlsSettings> settings;
};

TEST(TlsManagers, RefusedHandshakesEndTheConnectionWithTheirReason) {
    const auto& made = certificates();
    const auto trusting = [&](const std::string& name, const std::string& ca) {
        TlsSettings settings = made.settings(name);
        settings.trustedCa = made.certificate(ca);
        return settings;
    };
    const struct {
        const char* label;
        Side client;
        Side server;
        // What the opening manager's LastError and the listening one's ListenError say; empty
        // where that side has nothing to say (a plain one).
        std::string clientReason;
        std::string serverReason;
    } cases[] = {
        {"server from an untrusted CA",
         {trusting("client", "other-ca")},
         {made.settings("server")},
         "self-signed certificate in certificate chain",
         "tlsv1 alert unknown ca"},
        {"expired server certificate",
         {made.settings("client")},
         {made.settings("expired")},
         "certificate has expired",
         "sslv3 alert certificate expired"},
        {"server certificate for another name",
         {made.settings("client")},
         {made.settings("elsewhere")},
         "IP address mismatch",
         "sslv3 alert bad certificate"},
        {"no client certificate where one is required",
         {made.settings("")},
         {requiringClients(made.settings("server"))},
         "tlsv13 alert certificate required",
         "peer did not return a certificate"},
        {"client from an untrusted CA",
         {made.settings("stranger")},
         {made.settings("server")},
         "tlsv1 alert unknown ca",
         "unable to get local issuer certificate"},
        {"plain text to a TLS port", {}, {made.settings("server")}, "", "wrong version number"},
        {"TLS to a plain port", {made.settings("client")}, {}, "did not finish within", ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        Node server;
        Node client;
        for (auto [node, side] : {std::pair{&server, &row.server}, {&client, &row.client}}) {
            if (side->settings) {
                TlsSettings settings = *side->settings;
                settings.handshakeTimeLimit = 500ms;
                node->manager->setByteLayers(makeTlsLayers(settings));
            }
        }
        ASSERT_TRUE(server.manager->StartListenForMessages());
        const std::u16string address = server.manager->getAddress();
        ASSERT_TRUE(client.send(address, u"secret"));
        ASSERT_TRUE(waitFor([&] {
            return client.manager->ConnectionStatus(address) == TcpConnectionStatus::Failed &&
                   (row.serverReason.empty() || !server.manager->ListenError().empty());
        }));
        EXPECT_THAT(toUtf8(client.manager->LastError()), HasSubstr(row.clientReason));
        EXPECT_THAT(toUtf8(server.manager->ListenError()), HasSubstr(row.serverReason));
        runReadyTurns();
        EXPECT_EQ(server.arrived(), 0u);
        EXPECT_EQ(client.arrived(), 0u);
    }
}

// A connection to 127.0.0.1:port that plays a client which never finishes its handshake.
class Straggler {
public:
    explicit Straggler(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        connected_ =
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Straggler() { ::close(fd_); }
    Straggler(const Straggler&) = delete;
    Straggler& operator=(const Straggler&) = delete;

    bool connected() const { return connected_; }
    void write(std::string_view bytes) {
        ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // True once the other end has ended its side: what it wrote before (an alert) is read and
    // dropped.
    bool ended() {
        char bytes[512];
        for (;;) {
            const ssize_t got = ::recv(fd_, bytes, sizeof bytes, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                return true;
            if (got < 0)
                return false;
        }
    }
    void endSending() { ::shutdown(fd_, SHUT_WR); }
    // True once the connection is over on both sides, or was reset.
    bool closed() const {
        tcp_info info{};
        socklen_t length = sizeof info;
        return ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
               info.tcpi_state == TCP_CLOSE;
    }
    // The error the connection ended with, as a reset leaves it; 0 for a clean end.
    int error() const {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
        return error;
    }

private:
    int fd_;
    bool connected_ = false;
};

TEST(TlsManagers, ARefusedPeerThatSendsOnIsReadUntilItClosesRatherThanReset) {
    TlsNode server(certificates().settings("server"));
    Straggler peer(server.manager->getPort());
    ASSERT_TRUE(peer.connected());
    peer.write("GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(waitFor([&] { return peer.ended(); }));
    // What a peer sends before it has read why must not make the listener's close a reset,
    // which could destroy the reason before the peer read it.
    peer.write("sent before reading");
    peer.endSending();
    ASSERT_TRUE(waitFor([&] { return peer.closed(); }));
    EXPECT_EQ(peer.error(), 0) << std::strerror(peer.error());
}

TEST(TlsManagers, AFloodOfUnfinishedHandshakesIsClosedWhileOthersAreServed) {
    TlsSettings settings = certificates().settings("server");
    settings.handshakeTimeLimit = 1500ms;
    TlsNode server(settings);
    server.receiver->onArrival = [](const std::shared_ptr<CEnvelope>& request) {
        request->Replay(u"served");
    };
    const int port = server.manager->getPort();
    // Silence, garbage, and the start of a record whose rest never comes.
    const std::string_view openings[] = {"", "GET / HTTP/1.0\r\n\r\n",
                                         std::string_view("\x16\x03\x01\x40\x00\x01", 6)};
    std::vector<std::unique_ptr<Straggler>> flood;
    for (int i = 0; i < 1000; ++i) {
        flood.push_back(std::make_unique<Straggler>(port));
        ASSERT_TRUE(flood.back()->connected());
        flood.back()->write(openings[i % 3]);
    }
    TlsNode client(certificates().settings("client"));
    ASSERT_TRUE(client.send(server.address(), u"meanwhile"));
    ASSERT_TRUE(waitFor([&] { return client.arrived() == 1; }));
    EXPECT_EQ(client.lastMessage(), u"served");

    ASSERT_TRUE(waitFor([&] {
        return std::all_of(flood.begin(), flood.end(), [](auto& one) { return one->ended(); });
    }));
    EXPECT_EQ(server.arrived(), 1u);
    EXPECT_EQ(server.manager->getKnownManagerNumber(), 1) << "only the client's is kept";
    EXPECT_FALSE(server.manager->ListenError().empty());
}

} // namespace
} // namespace tarn::test

namespace tarn::test {
namespace {

TEST(TlsManagers, AnAllowListDropsCountsAndReportsTheEnvelopesOfOthers) {
    const auto& made = certificates();
    TlsNode server(made.settings("server"));
    // A URI of the client's certificate: any of its names will do.
    server.manager->setAcceptedIdentities(std::unordered_set<std::string>{"tarn://client"});
    std::vector<std::u16string> droppedFrom;
    const auto reports = server.manager->OnEnvelopeDropped(
        [&] { droppedFrom.push_back(server.manager->DroppedEnvelopeSource()); });
    TlsNode accepted(made.settings("client"));
    TlsNode unlisted(made.settings("elsewhere"));
    TlsNode anonymous(made.settings(""));
    for (TlsNode* client : {&unlisted, &accepted, &anonymous})
        ASSERT_TRUE(client->send(server.address(), client == &accepted ? u"in" : u"out"));
    ASSERT_TRUE(waitFor([&] { return server.arrived() == 1 && droppedFrom.size() == 2; }));
    EXPECT_EQ(server.lastMessage(), u"in");
    EXPECT_EQ(server.manager->DroppedEnvelopes(), 2u);
    EXPECT_THAT(droppedFrom,
                ::testing::UnorderedElementsAre(unlisted.address(), anonymous.address()));
    // The connections stay: a peer that is not accepted only loses its envelopes.
    EXPECT_EQ(server.manager->ConnectionStatus(unlisted.address()),
              TcpConnectionStatus::Established);

    // Without the list, every envelope is taken again.
    server.manager->setAcceptedIdentities(std::nullopt);
    ASSERT_TRUE(anonymous.send(server.address(), u"now in"));
    ASSERT_TRUE(waitFor([&] { return server.arrived() == 2; }));
    EXPECT_EQ(server.manager->DroppedEnvelopes(), 2u);
}

} // namespace
} // namespace tarn::test

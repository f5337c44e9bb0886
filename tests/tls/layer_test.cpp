// Two TLS layers against each other in memory: the handshake, the identities, plaintext in
// fragments, the end of a stream, and every way a connection is refused.

#include "certificates.h"
#include "layer_link.h"
#include "tls/tls_layer.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <chrono>
#include <functional>

namespace tarn::test {
namespace {

using namespace std::chrono_literals;

const Certificates& certificates() {
    return Certificates::get();
}

TlsSettings withClientCertificateRequired(TlsSettings settings) {
    settings.peerCertificateRequired = true;
    return settings;
}

Link link(const TlsSettings& client, const TlsSettings& server,
          std::string_view peerIp = "127.0.0.1") {
    Link joined;
    joined.client.layer = makeTlsLayers(client)->makeOpened(peerIp);
    joined.server.layer = makeTlsLayers(server)->makeAccepted();
    return joined;
}

// A client that speaks TLS 1.2 at most, which the settings cannot make.
std::unique_ptr<ByteLayer> tls12Client() {
    const tls::ContextPointer context(SSL_CTX_new(TLS_method()));
    SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_load_verify_file(context.get(), certificates().certificate("ca").c_str());
    return std::make_unique<tls::TlsLayer>(context.get(), tls::LayerRole{false, "127.0.0.1", 10s});
}

TEST(TlsLayers, TheHandshakeTellsEachSideWhoThePeerIs) {
    auto joined = link(certificates().settings("client"),
                       withClientCertificateRequired(certificates().settings("server")));
    EXPECT_FALSE(joined.client.layer->output().empty()) << "the client speaks first";
    joined.pump();
    ASSERT_EQ(joined.client.layer->state(), ByteLayerState::Established)
        << joined.client.layer->failure();
    ASSERT_EQ(joined.server.layer->state(), ByteLayerState::Established)
        << joined.server.layer->failure();
    ASSERT_NE(joined.server.layer->peerIdentity(), nullptr);
    EXPECT_EQ(*joined.server.layer->peerIdentity(),
              (PeerIdentity{"tarn-client", {"client.tarn.test"}, {"tarn://client"}}));
    ASSERT_NE(joined.client.layer->peerIdentity(), nullptr);
    EXPECT_EQ(*joined.client.layer->peerIdentity(),
              (PeerIdentity{"tarn-server", {"server.tarn.test"}, {"tarn://server"}}));
}

TEST(TlsLayers, AClientWithoutACertificateIsAnonymousWhereNoneIsRequired) {
    auto joined = link(certificates().settings(""), certificates().settings("server"));
    joined.client.unsent = "anonymous";
    joined.pump();
    EXPECT_EQ(joined.server.layer->state(), ByteLayerState::Established);
    EXPECT_EQ(joined.server.layer->peerIdentity(), nullptr);
    EXPECT_EQ(joined.server.received, "anonymous");
}

TEST(TlsLayers, PlaintextCrossesBothWaysInAnyFragments) {
    std::string payload(3 * tls::Ring::kCapacity + 123, '\0');
    for (std::size_t index = 0; index < payload.size(); ++index)
        payload[index] = static_cast<char>(index * 7 % 251);
    for (const std::size_t fragment :
         {std::size_t{1}, std::size_t{5}, std::size_t{1500}, SIZE_MAX}) {
        SCOPED_TRACE("fragments of " + std::to_string(fragment));
        auto joined = link(certificates().settings("client"), certificates().settings("server"));
        joined.client.unsent = payload;
        joined.server.unsent = payload + "!";
        joined.pump(fragment);
        EXPECT_TRUE(joined.server.received == payload) << joined.server.received.size();
        EXPECT_TRUE(joined.client.received == payload + "!") << joined.client.received.size();
        EXPECT_EQ(joined.client.layer->pendingOutput(), 0u);
    }
}

TEST(TlsLayers, ALayerThatIsNotReadStopsTakingBytes) {
    auto joined = link(certificates().settings("client"), certificates().settings("server"));
    joined.pump();
    const std::string mebibyte(1 << 20, 'x');
    const std::size_t written = joined.client.layer->write(bytesOf(mebibyte));
    EXPECT_GT(written, 0u);
    EXPECT_LE(written, 2 * tls::Ring::kCapacity) << "the output is bounded";
    std::size_t received = 0;
    for (int step = 0; step < 100; ++step) {
        const std::size_t taken = joined.server.layer->receive(joined.client.layer->output());
        joined.client.layer->consumeOutput(taken);
        received += taken;
    }
    EXPECT_LE(received, tls::Ring::kCapacity) << "the input is bounded";
    // Once read, the rest flows as before.
    joined.client.unsent = mebibyte.substr(written);
    joined.pump();
    EXPECT_EQ(joined.server.received.size(), mebibyte.size());
}

TEST(TlsLayers, BuffersGivenBackBetweenAnyTwoStepsLoseNothing) {
    std::string payload(2 * tls::Ring::kCapacity + 77, '\0');
    for (std::size_t index = 0; index < payload.size(); ++index)
        payload[index] = static_cast<char>(index * 13 % 251);
    // One fragment of what `from` has for its socket goes to `to`; true when any was taken.
    const auto carryOne = [](End& from, End& to, std::size_t fragment) {
        const auto bytes = from.layer->output();
        const std::size_t taken = to.layer->receive(bytes.first(std::min(bytes.size(), fragment)));
        from.layer->consumeOutput(taken);
        return taken > 0;
    };
    for (const std::size_t fragment : {std::size_t{3}, std::size_t{1500}, SIZE_MAX}) {
        SCOPED_TRACE("fragments of " + std::to_string(fragment));
        auto joined = link(certificates().settings("client"), certificates().settings("server"));
        joined.pump();
        joined.client.unsent = payload;
        joined.server.unsent = payload + "!";
        bool moved = true;
        for (int step = 0; moved && step < 1'000'000; ++step) {
            moved = joined.client.writeAndRead() | joined.server.writeAndRead();
            moved |= carryOne(joined.client, joined.server, fragment);
            moved |= carryOne(joined.server, joined.client, fragment);
            joined.client.layer->releaseBuffers();
            joined.server.layer->releaseBuffers();
        }
        EXPECT_TRUE(joined.server.received == payload) << joined.server.received.size();
        EXPECT_TRUE(joined.client.received == payload + "!") << joined.client.received.size();
        // Quiet and given back, the connection goes on.
        joined.client.unsent = "again";
        joined.pump(fragment);
        EXPECT_TRUE(joined.server.received == payload + "again");
    }
}

TEST(TlsLayers, AStreamEndsCleanlyInEachDirectionOnItsOwn) {
    auto joined = link(certificates().settings("client"), certificates().settings("server"));
    joined.client.unsent = "last words";
    joined.pump();
    joined.client.layer->close();
    EXPECT_EQ(joined.client.layer->write(bytesOf("more")), 0u) << "nothing after the end";
    joined.pump();
    EXPECT_EQ(joined.server.received, "last words");
    EXPECT_TRUE(joined.server.layer->inputEnded());
    // The side that heard the end still answers.
    joined.server.unsent = "the answer";
    joined.pump();
    EXPECT_EQ(joined.client.received, "the answer");
    EXPECT_FALSE(joined.client.layer->inputEnded());
    joined.server.layer->close();
    joined.pump();
    joined.client.layer->peerClosed();
    joined.server.layer->peerClosed();
    joined.pump();
    EXPECT_TRUE(joined.client.layer->inputEnded());
    EXPECT_EQ(joined.client.layer->state(), ByteLayerState::Established);
    EXPECT_EQ(joined.server.layer->state(), ByteLayerState::Established);
}

TEST(TlsLayers, RefusedHandshakesSayWhyOnBothSidesAndDeliverNothing) {
    const auto& made = certificates();
    const auto trusting = [&](const std::string& name, const std::string& ca) {
        TlsSettings settings = made.settings(name);
        settings.trustedCa = made.certificate(ca);
        return settings;
    };
    const auto namedAs = [&](std::string name) {
        TlsSettings settings = made.settings("client");
        settings.serverName = std::move(name);
        return settings;
    };
    const auto opened = [](TlsSettings settings, std::string ip = "127.0.0.1") {
        return [settings, ip] { return makeTlsLayers(settings)->makeOpened(ip); };
    };
    const auto accepted = [](TlsSettings settings) {
        return [settings] { return makeTlsLayers(settings)->makeAccepted(); };
    };
    const struct {
        const char* label;
        std::function<std::unique_ptr<ByteLayer>()> client;
        std::function<std::unique_ptr<ByteLayer>()> server;
        std::string clientReason;
        std::string serverReason;
    } cases[] = {
        {"server from an untrusted CA", opened(trusting("client", "other-ca")),
         accepted(made.settings("server")), "self-signed certificate in certificate chain",
         "tlsv1 alert unknown ca"},
        {"expired server certificate", opened(made.settings("client")),
         accepted(made.settings("expired")), "certificate has expired",
         "sslv3 alert certificate expired"},
        {"server certificate for another name", opened(namedAs("elsewhere.tarn.test")),
         accepted(made.settings("server")), "hostname mismatch", "sslv3 alert bad certificate"},
        {"server certificate for another IP", opened(made.settings("client"), "127.0.0.2"),
         accepted(made.settings("server")), "IP address mismatch", "sslv3 alert bad certificate"},
        {"no client certificate where one is required", opened(made.settings("")),
         accepted(withClientCertificateRequired(made.settings("server"))),
         "tlsv13 alert certificate required", "peer did not return a certificate"},
        {"client from an untrusted CA", opened(made.settings("stranger")),
         accepted(made.settings("server")), "tlsv1 alert unknown ca",
         "unable to get local issuer certificate"},
        {"TLS 1.2 where it is not allowed", tls12Client, accepted(made.settings("server")),
         "tlsv1 alert protocol version", "unsupported protocol"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        Link joined;
        joined.client.layer = row.client();
        joined.server.layer = row.server();
        // A TLS 1.3 client may count its handshake done before the server has judged its
        // certificate: what it sends then must not arrive either.
        joined.client.unsent = "secret";
        joined.server.unsent = "secret";
        joined.pump();
        EXPECT_EQ(joined.client.layer->state(), ByteLayerState::Failed);
        EXPECT_EQ(joined.server.layer->state(), ByteLayerState::Failed);
        EXPECT_EQ(joined.client.layer->failure(), row.clientReason);
        EXPECT_EQ(joined.server.layer->failure(), row.serverReason);
        EXPECT_EQ(joined.client.received, "");
        EXPECT_EQ(joined.server.received, "");
        EXPECT_EQ(joined.server.layer->peerIdentity(), nullptr);
    }
}

TEST(TlsLayers, Tls12IsSpokenWhereAllowed) {
    TlsSettings server = certificates().settings("server");
    server.allowTls12 = true;
    Link joined;
    joined.client.layer = tls12Client();
    joined.server.layer = makeTlsLayers(server)->makeAccepted();
    joined.client.unsent = "over 1.2";
    joined.pump();
    EXPECT_EQ(joined.server.layer->state(), ByteLayerState::Established)
        << joined.server.layer->failure();
    EXPECT_EQ(joined.server.received, "over 1.2");
}

// The group of the key share a client offers first, as a server reads it from the client's
// first message (0 until one came).
int firstKeyShareGroup = 0;

int readKeyShare(SSL* ssl, int*, void*) {
    const unsigned char* share = nullptr;
    std::size_t length = 0;
    // The list's length, then the first entry's group.
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_key_share, &share, &length) == 1 && length >= 4)
        firstKeyShareGroup = share[2] << 8 | share[3];
    return SSL_CLIENT_HELLO_SUCCESS;
}

TEST(TlsLayers, AClientOffersAFastKeyExchangeWhateverTheSystemPutsFirst) {
    const tls::ContextPointer context(SSL_CTX_new(TLS_method()));
    SSL_CTX_set_client_hello_cb(context.get(), readKeyShare, nullptr);
    Link joined;
    joined.client.layer = makeTlsLayers(certificates().settings("client"))->makeOpened("127.0.0.1");
    joined.server.layer =
        std::make_unique<tls::TlsLayer>(context.get(), tls::LayerRole{true, {}, 10s});
    joined.pump();
    constexpr int x25519 = 0x001d;
    EXPECT_EQ(firstKeyShareGroup, x25519);
}

TEST(TlsLayers, GarbageAndCutStreamsFailTheLayer) {
    const std::string record(1, '\x16');
    const struct {
        const char* label;
        std::string bytes;
        bool thenEnd;
        std::string reason;
    } cases[] = {
        {"a plain envelope", "5:5:5:alphabravohello\r\n", false, "wrong version number"},
        {"an HTTP request", "GET / HTTP/1.1\r\n\r\n", false, "http request"},
        {"a record longer than any", record + "\x03\x03\xff\xff", false, "packet length too long"},
        {"half a record, then the end", record + "\x03\x01\x00\x40hello", true,
         "unexpected eof while reading"},
        {"nothing, then the end", "", true, "unexpected eof while reading"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        auto server = makeTlsLayers(certificates().settings("server"))->makeAccepted();
        server->receive(bytesOf(row.bytes));
        if (row.thenEnd)
            server->peerClosed();
        EXPECT_EQ(server->state(), ByteLayerState::Failed);
        EXPECT_EQ(server->failure(), row.reason);
        std::array<std::uint8_t, 64> room;
        EXPECT_EQ(server->read(room), 0u);
        EXPECT_EQ(server->receive(bytesOf("more")), 0u);
    }
}

TEST(TlsLayers, AStreamCutInsideARecordFailsWithoutItsBytes) {
    auto joined = link(certificates().settings("client"), certificates().settings("server"));
    joined.pump();
    ASSERT_EQ(joined.client.layer->write(bytesOf("cut short")), 9u);
    const auto record = joined.client.layer->output();
    ASSERT_EQ(joined.server.layer->receive(record.first(record.size() - 1)), record.size() - 1);
    joined.server.layer->peerClosed();
    joined.server.writeAndRead();
    EXPECT_EQ(joined.server.layer->state(), ByteLayerState::Failed);
    EXPECT_EQ(joined.server.layer->failure(), "unexpected eof while reading");
    EXPECT_EQ(joined.server.received, "");
}

TEST(TlsLayers, AHandshakeThatOutlastsItsLimitFails) {
    TlsSettings settings = certificates().settings("server");
    settings.handshakeTimeLimit = 250ms;
    const auto before = std::chrono::steady_clock::now();
    auto joined = link(certificates().settings("client"), settings);
    EXPECT_GE(joined.server.layer->handshakeDeadline(), before + 250ms);
    EXPECT_LE(joined.server.layer->handshakeDeadline(), std::chrono::steady_clock::now() + 250ms);
    joined.server.layer->handshakeExpired();
    EXPECT_EQ(joined.server.layer->state(), ByteLayerState::Failed);
    EXPECT_EQ(joined.server.layer->failure(), "the TLS handshake did not finish within 250 ms");
    // An established layer is past its limit for good.
    joined.client.layer = makeTlsLayers(certificates().settings("client"))->makeOpened("127.0.0.1");
    joined.server.layer = makeTlsLayers(settings)->makeAccepted();
    joined.pump();
    joined.server.layer->handshakeExpired();
    EXPECT_EQ(joined.server.layer->state(), ByteLayerState::Established);
}

TEST(TlsLayers, SettingsThatCannotBeUsedAreRefusedWithTheReason) {
    const auto& made = certificates();
    const auto changed = [&](const std::function<void(TlsSettings&)>& change) {
        TlsSettings settings = made.settings("server");
        change(settings);
        return settings;
    };
    const struct {
        const char* label;
        TlsSettings settings;
        std::string text;
    } cases[] = {
        {"a missing certificate file",
         changed([](TlsSettings& s) { s.certificateChainFile = "missing.pem"; }),
         "The certificate chain missing.pem cannot be used: No such file or directory"},
        {"a key of another certificate",
         changed([&](TlsSettings& s) { s.privateKeyFile = made.key("client"); }),
         "The private key " + made.key("client") + " cannot be used: key values mismatch"},
        {"a certificate without its key", changed([](TlsSettings& s) { s.privateKeyFile.clear(); }),
         "A certificate chain and a private key go together"},
        {"a missing CA file", changed([](TlsSettings& s) { s.trustedCa = "missing-ca.pem"; }),
         "The trusted CAs missing-ca.pem cannot be loaded: No such file or directory"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.label);
        try {
            makeTlsLayers(row.settings);
            ADD_FAILURE() << "accepted";
        } catch (const TlsSettingsError& error) {
            EXPECT_EQ(error.what(), row.text);
        }
    }
}

} // namespace
} // namespace tarn::test

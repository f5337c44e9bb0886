// TLS to the server: certificates made for this run with openssl; the server checks the
// client's certificate, the client checks the server's against its CA file.

#include "nats_test_support.h"
#include "tarn/error.h"
#include "tarn/text.h"

#include <gtest/gtest.h>

namespace tarn::test {
namespace {

// Each test gets certificates and a server of its own, because GoogleTest builds a new fixture
// object for every test.
class Tls : public ::testing::Test {
protected:
    void SetUp() override {
        // The authority comes first: signing the other two reads its ca.pem and ca.key.
        makeCertificate("ca", "", "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\n");
        // The address stands in the certificate as an IP entry, which is what TLS host checks
        // compare when a client connects by address and not by name.
        makeCertificate("server", "ca", "subjectAltName=IP:127.0.0.1\n");
        makeCertificate("client", "ca", "extendedKeyUsage=clientAuth\n");
        // An ASSERT inside makeCertificate returns from that helper only, so SetUp has to look for
        // a failure itself before it starts a server on files that may not exist.
        ASSERT_FALSE(HasFailure());
        server = std::make_unique<NatsServer>(
            NatsServer::Options{{"--tls", "--tlscert", file("server.pem"), "--tlskey",
                                 file("server.key"), "--tlscacert", file("ca.pem"), "--tlsverify"},
                                {},
                                {}});
    }

    std::string file(const std::string& name) const { return directory.file(name); }

    // A key and a certificate `name`, signed by `issuer` (by itself without one).
    void makeCertificate(const std::string& name, const std::string& issuer,
                         const std::string& extensions) {
        // The stream is a temporary, closed at the end of this statement, so the extensions are on
        // disk before openssl reads them.
        std::ofstream(file(name + ".ext")) << extensions;
        // -nodes leaves the key unencrypted; otherwise openssl would want a passphrase for it.
        ASSERT_EQ(run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", file(name + ".key"),
                       "-out", file(name + ".csr"), "-subj", "/CN=tarn-test-" + name}),
                  0);
        std::vector<std::string> sign = {"openssl",
                                         "x509",
                                         "-req",
                                         "-days",
                                         "1",
                                         "-in",
                                         file(name + ".csr"),
                                         "-out",
                                         file(name + ".pem"),
                                         "-extfile",
                                         file(name + ".ext")};
        // Without an issuer the certificate is signed with its own key, which makes it a root.
        // With one, the issuer's .pem and .key must already exist, and -CAcreateserial creates the
        // serial number file if there is none.
        if (issuer.empty())
            sign.insert(sign.end(), {"-signkey", file(name + ".key")});
        else
            sign.insert(sign.end(), {"-CA", file(issuer + ".pem"), "-CAkey", file(issuer + ".key"),
                                     "-CAcreateserial"});
        ASSERT_EQ(run(sign), 0);
    }

    // The two flags are independent, so a test can leave out just the client's trust in the server
    // or just the client's own proof of identity.
    NatsConnectOptions options(bool withCa, bool withClientCertificate) const {
        NatsConnectOptions result = optionsFor({server->tlsUrl()});
        if (withCa)
            result.security.caFile = file("ca.pem");
        // The certificate and its key are set together, as the one cannot be used for the
        // handshake without the other.
        if (withClientCertificate) {
            result.security.certificateFile = file("client.pem");
            result.security.keyFile = file("client.key");
        }
        return result;
    }

    // Declared before the server and therefore destroyed after it, so the files outlive the server
    // object that was started with their paths.
    TemporaryDirectory directory;
    std::unique_ptr<NatsServer> server;
};

TEST_F(Tls, ClientsWithTheCaAndACertificateExchangeEnvelopes) {
    Node alpha(u"alpha");
    alpha.manager->Connect(options(true, true));
    Node beta(u"beta");
    beta.manager->Connect(options(true, true));
    // The first letter lies outside ASCII, so the comparison below also covers the encoding of the
    // text on its way.
    ASSERT_TRUE(alpha.send(u"beta", u"\u00fcber TLS"));
    ASSERT_TRUE(waitFor([&] { return !beta.receiver->arrivals.empty(); }));
    EXPECT_EQ(beta.receiver->arrivals[0].message, u"\u00fcber TLS");
}

TEST_F(Tls, ClientsWithoutTheCaOrWithoutACertificateAreRefused) {
    // Without the CA the client cannot trust the server and says so; without a certificate the
    // server hangs up in the handshake, which is said as such.
    const struct {
        bool withCa;
        bool withClientCertificate;
        std::u16string reason;
    } cases[] = {{false, true, u"SSL handshake error: 20:unable to get local issuer certificate"},
                 {true, false,
                  u"the server closed the connection during the handshake (a server that "
                  u"requires a client certificate closes it when none is given)"}};
    for (const auto& row : cases) {
        Node refused(u"refused");
        try {
            refused.manager->Connect(options(row.withCa, row.withClientCertificate));
            ADD_FAILURE() << "connected with CA " << row.withCa << ", certificate "
                          << row.withClientCertificate;
        } catch (const Error& error) {
            EXPECT_NE(error.Description().find(u"No NATS server accepted the connection"),
                      std::u16string::npos);
            EXPECT_NE(error.Description().find(row.reason), std::u16string::npos)
                << toUtf8(error.Description());
        }
        EXPECT_EQ(refused.manager->State(), NatsConnectionState::NotConnected);
    }
}

} // namespace
} // namespace tarn::test

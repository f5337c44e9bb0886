#include "tarn/tls.h"
#include "tls/tls_layer.h"

#include <openssl/err.h>

#include <filesystem>
#include <memory>
#include <string>

namespace tarn {

namespace {

using tls::ContextPointer;
using tls::LayerRole;
using tls::TlsLayer;

[[noreturn]] void refuse(const std::string& what) {
    const std::string reason = tls::takeErrorText();
    throw TlsSettingsError(reason.empty() ? what : what + ": " + reason);
}

ContextPointer makeContext(const TlsSettings& settings) {
    ERR_clear_error();
    ContextPointer context(SSL_CTX_new(TLS_method()));
    if (!context)
        refuse("No TLS context could be made");
    SSL_CTX* ctx = context.get();
    SSL_CTX_set_min_proto_version(ctx, settings.allowTls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // OpenSSL's own order of key exchange groups, whatever the system's configuration puts
    // first: its X25519 and P-256 take tens of microseconds, the generic code of P-384 and
    // P-521 milliseconds, on each side of every handshake.
    if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256:X448:P-521:P-384") != 1)
        refuse("The key exchange groups cannot be set");
    // The bytes handed to a layer are offered again after a write that blocked, but the
    // connection's buffer may have moved meanwhile. OpenSSL frees its record buffers whenever
    // they are empty: freed at once, a buffer is taken up again by the next connection that
    // reads or writes, where buffers kept until a connection is quiet would each stay resident,
    // one per connection busy meanwhile.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    // Connections are long-lived and never resumed: neither side keeps sessions, so a
    // handshake leaves nothing behind once its connection is gone.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    // OpenSSL takes all that waits in the ring at once, instead of each record's header and
    // body apart.
    SSL_CTX_set_read_ahead(ctx, 1);

    const bool withCertificate = !settings.certificateChainFile.empty();
    if (withCertificate != !settings.privateKeyFile.empty())
        throw TlsSettingsError("A certificate chain and a private key go together");
    if (withCertificate) {
        if (SSL_CTX_use_certificate_chain_file(ctx, settings.certificateChainFile.c_str()) != 1)
            refuse("The certificate chain " + settings.certificateChainFile + " cannot be used");
        if (SSL_CTX_use_PrivateKey_file(ctx, settings.privateKeyFile.c_str(), SSL_FILETYPE_PEM) !=
            1)
            refuse("The private key " + settings.privateKeyFile + " cannot be used");
    }

    const std::string& ca = settings.trustedCa;
    std::error_code ignored;
    const bool loaded = ca.empty() ? SSL_CTX_set_default_verify_paths(ctx) == 1
                        : std::filesystem::is_directory(ca, ignored)
                            ? SSL_CTX_load_verify_dir(ctx, ca.c_str()) == 1
                            : SSL_CTX_load_verify_file(ctx, ca.c_str()) == 1;
    if (!loaded)
        refuse("The trusted CAs " + (ca.empty() ? std::string("of the system") : ca) +
               " cannot be loaded");
    return context;
}

class TlsLayers final : public ByteLayerFactory {
public:
    explicit TlsLayers(const TlsSettings& settings)
        : context_(makeContext(settings)), serverName_(settings.serverName),
          handshakeTimeLimit_(settings.handshakeTimeLimit),
          acceptedVerification_(
              SSL_VERIFY_PEER |
              (settings.peerCertificateRequired ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0)) {}

    std::unique_ptr<ByteLayer> makeAccepted() override {
        return std::make_unique<TlsLayer>(
            context_.get(), LayerRole{true, {}, handshakeTimeLimit_, acceptedVerification_});
    }

    std::unique_ptr<ByteLayer> makeOpened(std::string_view peerIp) override {
        return std::make_unique<TlsLayer>(
            context_.get(), LayerRole{false, serverName_.empty() ? peerIp : serverName_,
                                      handshakeTimeLimit_, SSL_VERIFY_PEER});
    }

private:
    ContextPointer context_;
    std::string serverName_;
    std::chrono::milliseconds handshakeTimeLimit_;
    int acceptedVerification_;
};

} // namespace

std::shared_ptr<ByteLayerFactory> makeTlsLayers(const TlsSettings& settings) {
    return std::make_shared<TlsLayers>(settings);
}

} // namespace tarn

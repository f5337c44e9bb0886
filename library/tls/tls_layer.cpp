#include "tls/tls_layer.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace tarn::tls {

namespace {

// OpenSSL's own words for why a call failed: the verification result when a certificate was
// refused, otherwise the oldest error it queued.
std::string failureReason(const SSL* ssl) {
    const long verified = SSL_get_verify_result(ssl);
    std::string queued = takeErrorText();
    if (verified != X509_V_OK)
        return X509_verify_cert_error_string(verified);
    return queued.empty() ? "the TLS connection failed" : queued;
}

std::string utf8(const ASN1_STRING* text) {
    unsigned char* converted = nullptr;
    const int length = ASN1_STRING_to_UTF8(&converted, text);
    if (length < 0)
        return {};
    std::string result(reinterpret_cast<const char*>(converted), static_cast<size_t>(length));
    OPENSSL_free(converted);
    return result;
}

PeerIdentity identityOf(X509* certificate) {
    PeerIdentity identity;
    const X509_NAME* subject = X509_get_subject_name(certificate);
    if (const int entry = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); entry >= 0)
        identity.commonName = utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, entry)));
    const std::unique_ptr<GENERAL_NAMES, Freeing<GENERAL_NAMES_free>> names(
        static_cast<GENERAL_NAMES*>(
            X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr)));
    for (int index = 0; names && index < sk_GENERAL_NAME_num(names.get()); ++index) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), index);
        if (name->type == GEN_DNS)
            identity.dnsNames.push_back(utf8(name->d.dNSName));
        else if (name->type == GEN_URI)
            identity.uris.push_back(utf8(name->d.uniformResourceIdentifier));
    }
    return identity;
}

// Empties OpenSSL's queue of errors before a call whose result SSL_get_error is to judge,
// which a stale error would mislead. Looking costs far less than clearing, and the queue is
// nearly always empty.
void forgetErrors() {
    if (ERR_peek_error() != 0)
        ERR_clear_error();
}

} // namespace

std::string takeErrorText() {
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    if (error == 0)
        return {};
    if (ERR_SYSTEM_ERROR(error))
        return std::strerror(ERR_GET_REASON(error));
    const char* text = ERR_reason_error_string(error);
    return text ? text : std::to_string(error);
}

TlsLayer::TlsLayer(SSL_CTX* context, const LayerRole& role)
    : ssl_(SSL_new(context)), deadline_(std::chrono::steady_clock::now() + role.handshakeTimeLimit),
      handshakeTimeLimit_(role.handshakeTimeLimit) {
    if (!ssl_ || !makeRings())
        throw std::bad_alloc();
    SSL_set_app_data(ssl_.get(), this);
    SSL_set_info_callback(ssl_.get(), &TlsLayer::onInfo);
    SSL_set_verify(ssl_.get(), role.verification, nullptr);
    if (role.accepted) {
        SSL_set_accept_state(ssl_.get());
        return;
    }
    SSL_set_connect_state(ssl_.get());
    // An IP is matched against the certificate's IP names; anything else is a DNS name, which
    // also goes to the server as the name it is reached by.
    const std::string name(role.verifiedName);
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), name.c_str()) != 1 &&
        (SSL_set1_host(ssl_.get(), name.c_str()) != 1 ||
         SSL_set_tlsext_host_name(ssl_.get(), name.c_str()) != 1))
        throw std::bad_alloc();
    handshake();
}

std::size_t TlsLayer::receive(std::span<const std::uint8_t> bytes) {
    if (state_ == ByteLayerState::Failed || bytes.empty())
        return 0;
    const std::size_t room = BIO_ctrl_get_write_guarantee(network_.get());
    const int taken =
        BIO_write(network_.get(), bytes.data(), static_cast<int>(std::min(bytes.size(), room)));
    if (state_ == ByteLayerState::Handshaking)
        handshake();
    return taken > 0 ? static_cast<std::size_t>(taken) : 0;
}

std::size_t TlsLayer::read(std::span<std::uint8_t> room) {
    std::size_t total = 0;
    while (state_ == ByteLayerState::Established && !inputEnded_ && total < room.size() &&
           unread()) {
        std::size_t got = 0;
        forgetErrors();
        if (!succeeded(SSL_read_ex(ssl_.get(), room.data() + total, room.size() - total, &got)))
            break;
        total += got;
    }
    return total;
}

std::size_t TlsLayer::write(std::span<const std::uint8_t> plaintext) {
    std::size_t total = 0;
    while (state_ == ByteLayerState::Established && !closeRequested_ && total < plaintext.size()) {
        // Each call makes one record at most, of no more than the ring has room for, so that
        // what it takes is all written. Should a record still not fit, OpenSSL keeps what it
        // began, which the next call with the same bytes at the front completes.
        const std::size_t room = BIO_ctrl_get_write_guarantee(SSL_get_wbio(ssl_.get()));
        if (room <= kRecordOverhead)
            break;
        std::size_t written = 0;
        forgetErrors();
        if (!succeeded(SSL_write_ex(ssl_.get(), plaintext.data() + total,
                                    std::min(plaintext.size() - total, room - kRecordOverhead),
                                    &written)))
            break;
        total += written;
    }
    return total;
}

std::span<const std::uint8_t> TlsLayer::output() {
    char* bytes = nullptr;
    const int count = BIO_nread0(network_.get(), &bytes);
    if (count <= 0)
        return {};
    return {reinterpret_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(count)};
}

void TlsLayer::consumeOutput(std::size_t count) {
    char* bytes = nullptr;
    while (count > 0) {
        const int taken = BIO_nread(network_.get(), &bytes, static_cast<int>(count));
        if (taken <= 0)
            break;
        count -= static_cast<std::size_t>(taken);
    }
    if (state_ == ByteLayerState::Handshaking)
        handshake();
    else
        shutDown();
}

std::size_t TlsLayer::pendingOutput() const {
    return BIO_ctrl_pending(network_.get());
}

void TlsLayer::close() {
    closeRequested_ = true;
    shutDown();
}

bool TlsLayer::unread() const {
    return streamEnded_ || SSL_has_pending(ssl_.get()) == 1 ||
           BIO_ctrl_pending(SSL_get_rbio(ssl_.get())) > 0;
}

void TlsLayer::peerClosed() {
    // OpenSSL now reads the end of the stream after the bytes it holds, and judges it: the
    // peer's announcement of the end came first, or the stream was cut.
    BIO_shutdown_wr(network_.get());
    streamEnded_ = true;
    if (state_ == ByteLayerState::Handshaking)
        handshake();
}

void TlsLayer::handshakeExpired() {
    if (state_ == ByteLayerState::Handshaking)
        fail("the TLS handshake did not finish within " +
             std::to_string(handshakeTimeLimit_.count()) + " ms");
}

void TlsLayer::releaseBuffers() {
    // Only between records, with nothing waiting either way: OpenSSL keeps a record it has
    // begun in its buffers, and the rings are made anew empty.
    if (state_ != ByteLayerState::Established || streamEnded_ || closeRequested_ ||
        pendingOutput() > 0 || unread())
        return;
    SSL_free_buffers(ssl_.get());
    makeRings();
}

bool TlsLayer::makeRings() {
    // A ring takes memory at its first byte, not before.
    BIO* inner = nullptr;
    BIO* network = nullptr;
    if (BIO_new_bio_pair(&inner, kRingSize, &network, kRingSize) != 1)
        return false;
    SSL_set_bio(ssl_.get(), inner, inner);
    network_.reset(network);
    return true;
}

void TlsLayer::handshake() {
    forgetErrors();
    if (!succeeded(SSL_do_handshake(ssl_.get())))
        return;
    state_ = ByteLayerState::Established;
    // A certificate that reached this point was verified: a refused one ends the handshake.
    if (X509* certificate = SSL_get0_peer_certificate(ssl_.get()))
        peer_ = identityOf(certificate);
    shutDown();
}

void TlsLayer::shutDown() {
    if (!closeRequested_ || closeSent_ || state_ != ByteLayerState::Established)
        return;
    forgetErrors();
    const int result = SSL_shutdown(ssl_.get());
    // 0: the end is announced, the peer's is still to come.
    closeSent_ = result >= 0 || succeeded(result);
}

bool TlsLayer::succeeded(int result) {
    if (result == 1) {
        checkRefusal();
        return state_ != ByteLayerState::Failed;
    }
    switch (SSL_get_error(ssl_.get(), result)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
        checkRefusal();
        return false;
    case SSL_ERROR_ZERO_RETURN:
        inputEnded_ = true;
        return false;
    default:
        fail(failureReason(ssl_.get()));
        return false;
    }
}

void TlsLayer::checkRefusal() {
    if (renegotiationRefused_)
        fail(SSL_alert_desc_string_long(SSL_AD_NO_RENEGOTIATION));
}

void TlsLayer::fail(std::string reason) {
    if (state_ == ByteLayerState::Failed)
        return;
    state_ = ByteLayerState::Failed;
    failure_ = std::move(reason);
    peer_.reset();
}

void TlsLayer::onInfo(const SSL* ssl, int where, int value) {
    // With renegotiation switched off OpenSSL answers a peer's attempt with a warning and goes
    // on; a peer that tries is not one to keep talking to.
    if ((where & SSL_CB_WRITE_ALERT) != 0 && (value & 0xff) == SSL_AD_NO_RENEGOTIATION)
        static_cast<TlsLayer*>(SSL_get_app_data(ssl))->renegotiationRefused_ = true;
}

} // namespace tarn::tls

#include "tls/tls_layer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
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

Wire& wireOf(BIO* bio) {
    return *static_cast<Wire*>(BIO_get_data(bio));
}

int writeToWire(BIO* bio, const char* data, std::size_t length, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    Ring& outgoing = wireOf(bio).outgoing;
    *written = outgoing.write({reinterpret_cast<const std::uint8_t*>(data), length});
    if (*written > 0)
        return 1;
    if (outgoing.room() > 0)
        ERR_raise(ERR_LIB_SYS, ENOMEM);
    else
        BIO_set_retry_write(bio);
    return 0;
}

int readFromWire(BIO* bio, char* data, std::size_t length, std::size_t* got) {
    BIO_clear_retry_flags(bio);
    Wire& wire = wireOf(bio);
    *got = wire.incoming.read({reinterpret_cast<std::uint8_t*>(data), length});
    if (*got > 0)
        return 1;
    // Without the retry flag, and with BIO_eof true, an empty read is the end of the stream.
    if (!wire.ended)
        BIO_set_retry_read(bio);
    return 0;
}

long controlWire(BIO* bio, int command, long /*argument*/, void* /*pointer*/) {
    const Wire& wire = wireOf(bio);
    switch (command) {
    case BIO_CTRL_PENDING:
        return static_cast<long>(wire.incoming.size());
    case BIO_CTRL_WPENDING:
        return static_cast<long>(wire.outgoing.size());
    case BIO_CTRL_EOF:
        return wire.ended && wire.incoming.size() == 0 ? 1 : 0;
    case BIO_CTRL_FLUSH:
        return 1;
    default:
        return 0;
    }
}

int openWire(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// The BIO through which OpenSSL reads and writes a layer's Wire, made once.
const BIO_METHOD* wireMethod() {
    static const std::unique_ptr<BIO_METHOD, Freeing<BIO_meth_free>> method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarn wire");
        if (made != nullptr && (BIO_meth_set_write_ex(made, writeToWire) != 1 ||
                                BIO_meth_set_read_ex(made, readFromWire) != 1 ||
                                BIO_meth_set_ctrl(made, controlWire) != 1 ||
                                BIO_meth_set_create(made, openWire) != 1)) {
            BIO_meth_free(made);
            made = nullptr;
        }
        return std::unique_ptr<BIO_METHOD, Freeing<BIO_meth_free>>(made);
    }();
    return method.get();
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
    BIO* wire = ssl_ ? BIO_new(wireMethod()) : nullptr;
    if (wire == nullptr)
        throw std::bad_alloc();
    BIO_set_data(wire, &wire_);
    SSL_set_bio(ssl_.get(), wire, wire);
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
    const std::size_t taken = wire_.incoming.write(bytes);
    if (taken == 0 && wire_.incoming.room() > 0)
        fail(std::strerror(ENOMEM));
    else if (state_ == ByteLayerState::Handshaking)
        handshake();
    return taken;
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
        const std::size_t room = wire_.outgoing.room();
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
    return wire_.outgoing.front();
}

void TlsLayer::consumeOutput(std::size_t count) {
    wire_.outgoing.consume(count);
    if (state_ == ByteLayerState::Handshaking)
        handshake();
    else
        shutDown();
}

std::size_t TlsLayer::pendingOutput() const {
    return wire_.outgoing.size();
}

void TlsLayer::close() {
    closeRequested_ = true;
    shutDown();
}

bool TlsLayer::unread() const {
    return wire_.ended || SSL_has_pending(ssl_.get()) == 1 || wire_.incoming.size() > 0;
}

void TlsLayer::peerClosed() {
    // OpenSSL now reads the end of the stream after the bytes it holds, and judges it: the
    // peer's announcement of the end came first, or the stream was cut.
    wire_.ended = true;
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
    // begun in its buffers.
    if (state_ != ByteLayerState::Established || closeRequested_ || pendingOutput() > 0 || unread())
        return;
    SSL_free_buffers(ssl_.get());
    wire_.incoming.release();
    wire_.outgoing.release();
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

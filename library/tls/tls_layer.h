#pragma once

#include "tarn/byte_layer.h"
#include "tls/ring.h"

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarn::tls {

// OpenSSL objects owned by a std::unique_ptr.
template <auto Free> struct Freeing {
    template <class T> void operator()(T* object) const { Free(object); }
};
using ContextPointer = std::unique_ptr<SSL_CTX, Freeing<SSL_CTX_free>>;
using SslPointer = std::unique_ptr<SSL, Freeing<SSL_free>>;

// OpenSSL's words for the oldest error it queued on this thread (empty when none), which
// clears the queue.
std::string takeErrorText();

// What a layer needs to know of its connection's end.
struct LayerRole {
    bool accepted = false;
    // Opened connections: the DNS name or IP the server's certificate must carry.
    std::string_view verifiedName;
    std::chrono::milliseconds handshakeTimeLimit{};
    // SSL_VERIFY_* flags: what is asked of the peer's certificate.
    int verification = SSL_VERIFY_PEER;
};

// The bytes between OpenSSL and the connection: OpenSSL reads `incoming` and writes `outgoing`
// through a BIO of the layer's own, the connection fills one and drains the other.
struct Wire {
    Ring incoming;
    Ring outgoing;
    // The socket reached the end of the peer's stream: once `incoming` is empty, OpenSSL reads
    // the end.
    bool ended = false;
};

// One TLS connection over its Wire, whose rings bound what it holds beyond OpenSSL's own record
// buffers.
class TlsLayer final : public ByteLayer {
public:
    // More than a record adds to its plaintext in any cipher suite allowed.
    static constexpr std::size_t kRecordOverhead = 512;

    // Throws std::bad_alloc when OpenSSL cannot make the connection's objects.
    TlsLayer(SSL_CTX* context, const LayerRole& role);

    ByteLayerState state() const override { return state_; }
    const std::string& failure() const override { return failure_; }
    const PeerIdentity* peerIdentity() const override { return peer_ ? &*peer_ : nullptr; }
    std::size_t receive(std::span<const std::uint8_t> bytes) override;
    std::size_t read(std::span<std::uint8_t> room) override;
    bool inputEnded() const override { return inputEnded_; }
    std::size_t write(std::span<const std::uint8_t> plaintext) override;
    std::span<const std::uint8_t> output() override;
    void consumeOutput(std::size_t count) override;
    std::size_t pendingOutput() const override;
    void close() override;
    void peerClosed() override;
    std::chrono::steady_clock::time_point handshakeDeadline() const override { return deadline_; }
    void handshakeExpired() override;
    void releaseBuffers() override;

private:
    // Runs the handshake as far as the bytes at hand allow.
    void handshake();
    // Whether OpenSSL has bytes to read from: a record, part of one, or the end of the
    // stream. Without them a read would only say "would block", at a cost.
    bool unread() const;
    // Sends the announcement of the end once the handshake is over and there is room.
    void shutDown();
    // Looks at the result `result` of an SSL call: true when it succeeded; "would block" is
    // false and leaves the state as it is, a closed stream sets inputEnded_, anything else
    // fails the layer.
    bool succeeded(int result);
    // Also fails the layer when OpenSSL refused a renegotiation during the call.
    void checkRefusal();
    void fail(std::string reason);
    static void onInfo(const SSL* ssl, int where, int value);

    // Before ssl_, whose BIO reads and writes it until it goes.
    Wire wire_;
    SslPointer ssl_;
    ByteLayerState state_ = ByteLayerState::Handshaking;
    std::string failure_;
    std::optional<PeerIdentity> peer_;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::milliseconds handshakeTimeLimit_;
    bool inputEnded_ = false;
    bool closeRequested_ = false;
    bool closeSent_ = false;
    bool renegotiationRefused_ = false;
};

} // namespace tarn::tls

#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The byte layer: what a TCP connection puts between its socket and its envelope reader and
// writer when the link is to be protected (TLS, in libtarn-tls). A plain connection has no layer
// at all and moves its bytes as it always did.
//
// A layer does no I/O and knows no loop. The connection that owns it moves the bytes: what the
// socket read goes in through receive(), plaintext for the reader comes out of read(); plaintext
// to send goes in through write(), and output()/consumeOutput() hand the bytes for the socket
// over without copying. Every call returns at once; "would block" is a count of 0, "not yet",
// never an error. Each buffer inside is bounded: a layer that is not drained stops taking, and
// the connection keeps what was not taken where it already is (its socket's buffers), so a peer
// that sends faster than it is read is slowed down by the kernel as on a plain link.
//
// A layer belongs to one connection and is used on that connection's thread only. Its calls do
// not call back into the connection, so they may be made from inside any socket notification.

namespace tarn {

/// Where a layer's handshake stands.
enum class ByteLayerState {
    Handshaking, ///< Not yet established: nothing has been read or written for the application.
    Established, ///< The handshake is over; plaintext flows both ways.
    Failed,      ///< The handshake or a record failed, or the limit passed; see failure().
};

/// Who the peer proved to be: the subject's common name and subject alternative names of the
/// verified certificate it presented, as UTF-8.
struct PeerIdentity {
    std::string commonName;
    std::vector<std::string> dnsNames;
    std::vector<std::string> uris;

    /// Whether `matches` holds for one of its names: the common name, a DNS name or a URI.
    template <class Predicate> bool anyName(Predicate matches) const {
        return matches(commonName) || std::ranges::any_of(dnsNames, matches) ||
               std::ranges::any_of(uris, matches);
    }

    bool operator==(const PeerIdentity&) const = default;
};

/// One connection's protection; made by a ByteLayerFactory for that connection alone.
class ByteLayer {
public:
    virtual ~ByteLayer() = default;

    /// Where the handshake stands. Once Failed, a layer stays Failed: the connection stops
    /// reading, writes what output() still holds (the alert that tells the peer why), and
    /// closes. Nothing read() returned before that was from an unfinished handshake.
    virtual ByteLayerState state() const = 0;
    /// Why the layer failed, in the protection library's own words ("certificate has expired",
    /// "tlsv1 alert unknown ca", ...); empty while it has not.
    virtual const std::string& failure() const = 0;
    /// The peer's identity, once Established and only when the peer presented a certificate
    /// that was verified; none otherwise.
    virtual const PeerIdentity* peerIdentity() const = 0;

    /// Called with the unread bytes of the socket whenever some arrive, and again after read()
    /// made room. Takes from the front as many as it has room for and returns that count (0
    /// when full or Failed); the connection drops those from its socket's buffer and offers the
    /// rest again later. Advances the handshake, which may fill output() or fail the layer.
    virtual std::size_t receive(std::span<const std::uint8_t> bytes) = 0;
    /// Called by the connection for plaintext after each receive() and whenever its reader has
    /// room again. Copies up to `room.size()` bytes of plaintext into `room` and returns the
    /// count; 0 when none is ready yet, before the handshake is over, or after the end of the
    /// peer's stream (see inputEnded()). May put bytes in output() as well (answers the
    /// protocol owes the peer), and may fail the layer.
    virtual std::size_t read(std::span<std::uint8_t> room) = 0;
    /// True once the peer's stream has ended cleanly (it announced its end, or the socket
    /// reached the end of the stream with nothing unfinished) and read() has given out all
    /// before it: the connection treats this as the peer's end on a plain link.
    virtual bool inputEnded() const = 0;

    /// Called by the connection with the plaintext it has to send, oldest first. Takes from the
    /// front what fits and returns that count: 0 while Handshaking, Failed, after close(), or
    /// when output() is full. The bytes not taken must be offered again, at the front of the
    /// next call (more may follow them), once output() has been drained: a record of them may
    /// already be under way.
    virtual std::size_t write(std::span<const std::uint8_t> plaintext) = 0;
    /// The bytes waiting for the socket, in order: handshake messages, records, alerts. A part
    /// of what is waiting (see pendingOutput()), empty when nothing is; valid until the next
    /// call to the layer.
    virtual std::span<const std::uint8_t> output() = 0;
    /// Called when the socket took the first `count` bytes of output(); may continue a
    /// handshake that was waiting for room, so output() may then hold more.
    virtual void consumeOutput(std::size_t count) = 0;
    /// How many bytes wait for the socket in all. The layer has something to write even though
    /// the application has nothing while this is above 0: the connection keeps writing (and
    /// counts these bytes among those not yet sent) until it is 0.
    virtual std::size_t pendingOutput() const = 0;

    /// The application ends its sending side: the layer queues its announcement of the end in
    /// output() and takes no more plaintext. The connection shuts its socket's sending side once
    /// pendingOutput() is 0.
    virtual void close() = 0;
    /// The socket reached the end of the peer's stream (after every byte before it was
    /// offered to receive()). A stream that ends without the peer's announcement, or before the
    /// handshake is over, fails the layer; otherwise inputEnded() becomes true.
    virtual void peerClosed() = 0;

    /// When the handshake must be Established. The connection arms a timer for this moment and
    /// calls handshakeExpired() if the layer is still Handshaking then.
    virtual std::chrono::steady_clock::time_point handshakeDeadline() const = 0;
    /// The handshake did not finish in time: a Handshaking layer becomes Failed, saying so.
    virtual void handshakeExpired() = 0;

    /// The connection has moved no bytes for kQuietTime: the layer lets go of the buffers it
    /// keeps while busy and makes them again when bytes come, unless they hold bytes still.
    virtual void releaseBuffers() = 0;
    /// How long an Established connection moves no bytes before its layer is told it is quiet.
    static constexpr std::chrono::milliseconds kQuietTime{250};
};

/// Makes the layer of each connection of one manager. A manager is given its factory once,
/// when it is set up (the one call in which a protected manager differs from a plain one), and
/// shares it among its connections; the factory holds what they share (settings, keys).
class ByteLayerFactory {
public:
    virtual ~ByteLayerFactory() = default;

    /// A layer for a connection the manager accepted: it answers the peer's handshake.
    virtual std::unique_ptr<ByteLayer> makeAccepted() = 0;
    /// A layer for a connection the manager opened to the host `peerIp` (dotted text): its
    /// handshake starts at once, so output() holds the first message. The server's
    /// certificate must name `peerIp`, unless the factory was given the name to verify.
    virtual std::unique_ptr<ByteLayer> makeOpened(std::string_view peerIp) = 0;
};

} // namespace tarn

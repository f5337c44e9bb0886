#pragma once

#include "net/byte_buffer.h"
#include "tarn/address.h"
#include "tarn/byte_layer.h"
#include "tarn/error.h"
#include "tarn/variant.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct sockaddr_in;

namespace tarn::loop {
class Timer;
}

// CSocket wraps one non-blocking stream (TCP) or datagram (UDP) socket as an event-driven object.
// Operations start things and never wait; what happens later reaches the owner through the
// notification callbacks below, raised from inside the operation or the loop report that causes
// them. Always held by std::shared_ptr (the loop's registry observes it through a weak_ptr), and
// used only on the thread that made it.
//
// Re-entrancy: an owner may drop its last reference to the socket, or replace a callback, from
// inside any notification; the socket keeps itself alive until the running operation or report
// has returned.
//
// Sending: SendData appends to the send buffer. On a stream socket the bytes handed over during
// one turn of the event loop, or between two turns, are written together by one write report at
// the end of the turn (at once when the buffer passes kFlushThreshold), so OnSendProgress
// reports the combined write. OnSendComplete follows from a later write report, which is not
// queued at all while nobody subscribes to it. sendTexts, the way of the TCP manager, writes at
// once instead when it is the first send outside the turns since the last turn, nothing waits
// to be written on the thread, and the thread sent at most once between the turns it sent in
// last: a call's request leaves without waiting for a turn, the sends that follow it before the
// next turn still go out together, and a thread that pipelines its sends has them combined.
//
// Closing: when the peer ends its side of a connection, everything it sent is raised through
// OnDataArrival first; bytes still waiting then (the answers to it) are written as the peer
// takes them, and OnClose follows once they are all written, or could not be.
//
// Closing with manners: closeLingering lets the owner go at once while the connection still
// writes what waits, shuts its sending side and reads and drops until the peer closes, so that
// the kernel never answers the peer with a reset that would discard what it has not read yet.
//
// Protecting: a stream socket given a byte layer (setByteLayer) passes every byte through it.
// The buffers keep plaintext (what the owner reads and what it handed over), the layer turns it
// into what goes to the kernel and back; the handshake runs in the same reports, OnDataArrival
// is raised only for plaintext, and a layer that fails, or whose handshake does not finish by
// its deadline, ends the connection with OnError and the layer's reason as its description.
// The owner lets go of the socket then, which closes lingering (below) for kFailedLayerLinger
// at most, so that its layer's last words (the alert that says why) reach the peer.
//
// Listening: a connection that cannot be accepted for want of descriptors is taken with a
// spare descriptor the socket keeps and closed at once, so that it does not stay ready; OnError
// reports 10024 once, and again only after a connection was accepted in between.

namespace tarn {

// Connection states of a CSocket (values 1, 3, 4 and 5 are not used).
enum SocketState : int32_t {
    StateClosed = 0,
    StateListening = 2,
    StateConnecting = 6,
    StateConnected = 7,
    StateClosing = 8,
    StateError = 9,
};

// Protocol codes of a CSocket.
enum SocketProtocol : int32_t {
    ProtocolTcp = 0,
    ProtocolUdp = 1,
};

// The bytes waiting to be written in the sockets that count in it, kept as they change.
struct OutputTally {
    size_t bytes = 0;
};

class CSocket : public std::enable_shared_from_this<CSocket> {
public:
    // The code that marks an error whose number is not to be recorded in LastErrorCode.
    static constexpr int32_t kKeepErrorCode = -2147221504; // 0x80040000
    // A stream socket writes at once, not at the end of the loop turn, beyond this many bytes.
    static constexpr size_t kFlushThreshold = 64 * 1024;
    // How long a connection whose byte layer failed waits for its peer to close after it has
    // told why.
    static constexpr std::chrono::milliseconds kFailedLayerLinger{2'000};
    // What a send on a stream socket without a connection records.
    static constexpr std::u16string_view kWrongStateText =
        u"Wrong protocol or connection state for the requested transaction or request.";

    CSocket();
    ~CSocket();
    CSocket(const CSocket&) = delete;
    CSocket& operator=(const CSocket&) = delete;

    // Notifications, set by the owner. OnError's last argument may be changed by the handler,
    // which has no effect.
    std::function<void()> OnClose;
    std::function<void()> OnConnect;
    std::function<void(int32_t requestID)> OnConnectionRequest;
    std::function<void(int32_t bytesTotal)> OnDataArrival;
    std::function<void(int16_t Number, const std::u16string& Description, int32_t Scode,
                       const std::u16string& Source, const std::u16string& HelpFile,
                       int32_t HelpContext, bool& CancelDisplay)>
        OnError;
    std::function<void()> OnSendComplete;
    std::function<void(int32_t bytesSent, int32_t bytesRemaining)> OnSendProgress;

    // Operations, in the order of their slots.

    // True: errors are only recorded; False: they are also thrown.
    bool CatchErrors() const { return catchErrors_; }
    void setCatchErrors(bool value) { catchErrors_ = value; }
    // Takes over the connection `requestID` from OnConnectionRequest; always True.
    bool Accept(int32_t requestID);
    // A new socket that has taken over the connection `requestID`.
    std::shared_ptr<CSocket> AcceptNextConnection(int32_t requestID);
    // Binds LocalHost (replaced by `LocalHostDescription` when given); with `ReusePort` the
    // address and the port may be shared with other sockets that allow it too. Port 0 lets the
    // kernel choose, and LocalHost then holds the port it chose.
    bool Bind(std::shared_ptr<CRemoteHost> LocalHostDescription, bool ReusePort);
    int32_t BytesReceived() const { return bytesReceived_; }
    // Connected: shuts the sending side once the bytes handed over are written, and closes when
    // the peer does (then OnClose). Otherwise releases the handle at once, without notification.
    void CloseSocket();
    // Starts connecting to RemoteHost (replaced by `RemoteHostDescription` when given).
    bool Connect(std::shared_ptr<CRemoteHost> RemoteHostDescription);
    // Makes a new handle, releasing one still held: `af` 2 (IPv4), `st` 1 (stream) or 2
    // (datagram).
    bool Create(int32_t af, int32_t st);
    // Takes up to `maxLen` bytes (all when 0 or more than held) as a value of `kind`; False,
    // and `varData` untouched, when nothing is buffered.
    bool GetData(Variant& varData, VarType kind = VarType::String, int32_t maxLen = 0);
    bool IsBound() const { return isBound_; }
    bool IsCreated() const { return socketID_ != -1; }
    bool IsDataAvailable() const { return !unreadData().empty(); }
    bool IsOpen() const { return state_ != StateClosed; }
    const std::u16string& LastError() const { return lastError_; }
    int32_t LastErrorCode() const { return lastErrorCode_; }
    // Listens on the bound address (binding LocalHost with reuse first when not bound). Fails
    // like a port that is in use (10048) when another listener holds that address and port.
    bool Listen();
    const std::shared_ptr<CRemoteHost>& LocalHost() const { return localHost_; }
    // Binds LocalHost with reuse (port 0 first when `ResetLocalPort`) and connects to RemoteHost.
    bool OpenClientTCPConnection(bool ResetLocalPort);
    // A datagram socket bound to LocalHost with reuse.
    bool OpenClientUDPConnection();
    // Takes over the connected handle `requestID`; always True.
    bool OpenFromReqID(int32_t requestID);
    // Listens on LocalHost with reuse; see Listen.
    bool OpenServerConnection();
    // As GetData, but leaves the receive buffer as it is.
    void PeekData(Variant& varData, VarType kind = VarType::String, int32_t maxLen = 0);
    int32_t Protocol() const { return protocol_; }
    // Takes effect only while there is no handle.
    void setProtocol(int32_t value);
    const std::shared_ptr<CRemoteHost>& RemoteHost() const { return remoteHost_; }
    // Appends the bytes of `varData` (kinds as GetData) to the send buffer and sends them.
    bool SendData(const Variant& varData);
    // Appends the bytes of `head`, the Windows-1252 bytes of each text (as SendData of each
    // would) and the bytes of `tail`, and sends them (at once when nothing waits on the
    // thread, see above). Head and tail are framing that needs no encoding.
    bool sendTexts(std::string_view head, std::span<const std::u16string_view> texts,
                   std::string_view tail);
    int32_t SocketHandle() const { return socketID_; }
    int32_t SocketID() const { return socketID_; }
    int32_t State() const { return state_; }

    // The unread bytes of the receive buffer, without copying; valid until the next operation.
    std::span<const uint8_t> unreadData() const;
    // The bytes handed over that the kernel has not taken yet, with what a byte layer still
    // holds for it.
    size_t unsentBytes() const;
    // From now on the connection's bytes pass through `layer`: given to a stream socket before
    // it connects, or right after it took over an accepted connection. The layer's handshake
    // deadline is armed at once.
    void setByteLayer(std::unique_ptr<ByteLayer> layer);
    // The byte layer, none on a plain connection.
    const ByteLayer* byteLayer() const { return layer_.get(); }
    // A byte layer's handshake is not over yet.
    bool handshaking() const;
    // From now on the bytes waiting here count in `tally` too, until the socket goes.
    void countOutputIn(std::shared_ptr<OutputTally> tally);
    // Drops the first `count` unread bytes (at most all), as GetData would take them.
    void dropData(size_t count);
    // The unread bytes are to reach `count` (a message of known length; 0: nothing known): the
    // receive buffer grows to no more than that, and a receive takes no more than fills it, so
    // a large message is held in a buffer of its own size.
    void expectUnread(size_t count) { expectedUnread_ = count; }
    // Ends the connection for an owner that lets it go: the notifications are dropped, the
    // bytes handed over are still written (once the connection is made, if it is being made),
    // then the sending side is shut, and what arrives is read and dropped until the peer closes.
    // The thread keeps the socket meanwhile (see lingering.h), at most `bound`; a socket that
    // is not connected or connecting is released at once.
    void closeLingering(std::chrono::milliseconds bound);
    // The time of a lingering close is up: what the kernel holds is read, and the handle goes
    // with whatever is still unwritten.
    void abandonClose();
    // While paused, a connected stream socket takes nothing more from the kernel (no
    // OnDataArrival), so that a peer that sends faster than it is served slows down.
    void pauseReading(bool paused);

    // One readiness report of the loop for this socket's handle (event kinds of
    // socket_support.h); throws on whatever fails, the loop discards it.
    void PostSocketEvent(int32_t Event, int32_t ErrorCode);

private:
    // Appends with `append(ByteBuffer&)` to the send buffer and sends; at once outside a turn
    // when `atOnceOutsideTurns` and nothing waits on the thread. Defined and used in socket.cpp.
    template <class Append> bool send(const Append& append, bool atOnceOutsideTurns);
    bool takeData(Variant& varData, VarType kind, int32_t maxLen, bool peek);
    bool sendBufferedData();
    // The kernel (or the byte layer) took the first `count` bytes waiting.
    void written(size_t count);
    // Brings the output tally up to unsentBytes().
    void updateTally();
    // Ends the sending side once everything handed over is written (at once when nothing
    // waits).
    void endSendingOnceWritten();
    // Through the byte layer: the kernel's bytes go in, plaintext comes out into the receive
    // buffer (its count is returned), and what the layer answers goes out.
    int32_t recvThroughLayer();
    // Offers the layer the bytes it did not take yet.
    void feedLayer(std::span<const uint8_t> bytes);
    // Moves the plaintext the layer has ready into the receive buffer; returns its count.
    size_t takePlaintext();
    // Hands plaintext to the layer and the layer's output to the kernel while both take.
    // Returns false with errno set when the kernel refused for good.
    bool sendThroughLayer();
    // Bytes moved through an Established layer: it is told once the connection has been
    // quiet for ByteLayer::kQuietTime.
    void layerMoved();
    // Ends the connection when the layer has failed, closing lingering; true then (once).
    bool layerFailed();
    // The byte layer has failed: no plaintext goes or comes any more.
    bool layerBroken() const;
    // The bytes waiting that can still be written: what the layer holds for the kernel once
    // it has failed (its alert), otherwise all that is unsent.
    size_t bytesToWrite() const;
    bool sendStream();
    bool sendDatagrams();
    // Queues the write report that writes what is handed over until the loop turn ends.
    void scheduleFlush();
    // Everything handed over is written: queues the write report that raises OnSendComplete
    // in a later turn, unless a write report is queued already or nobody subscribes.
    void scheduleCompletion();
    void shutdownSending();
    // Releases the handle after the peer's end and raises OnClose.
    void finishClose();
    // Received bytes reach the owner, or are dropped while the connection closes lingering.
    void arrived();
    // Holds a descriptor in reserve for refuseForWantOfDescriptors, unless one is held.
    void keepSpareDescriptor();
    // Accepts a waiting connection with the spare descriptor's room and closes it at once.
    void refuseForWantOfDescriptors();
    // How many bytes one receive takes: the socket's receive buffer size, or what is still
    // missing of the message awaited (expectUnread) when that is less.
    size_t receiveChunk() const;
    int32_t recvDataToBuffer();
    void destroySocket();
    // Bytes handed over during this loop turn are not written yet: the kernel takes them before
    // the handle closes and sends them ahead of the end of the connection, as if they had been
    // written at once.
    void handOverBeforeClose();
    // LocalHost becomes the address the handle is bound to.
    void readLocalAddress();
    void readBufferSizes();
    void setRemoteHost(std::shared_ptr<CRemoteHost> host);
    void onRemoteHostChange();
    static void storeAddress(CRemoteHost& host, const sockaddr_in& address);

    // Recording of errors; the texts are documented with each operation.
    void reportError(const std::u16string& description, int32_t code);
    std::u16string setLastErrorCode(const std::u16string& text);
    void reportWithLastErrorCode(const std::u16string& text);
    void reportUnexpectedError(const std::u16string& procedure, const Error& failure);

    bool catchErrors_ = true;
    int32_t protocol_ = ProtocolTcp;
    int32_t state_ = StateClosed;
    int32_t bytesReceived_ = 0;
    ByteBuffer sendBuffer_;
    std::shared_ptr<OutputTally> outputTally_;
    // What outputTally_ counts of this socket.
    size_t tallied_ = 0;
    std::unique_ptr<ByteLayer> layer_;
    // The layer's handshake deadline while it is Handshaking; then the watch for a quiet
    // connection, set while bytes move through the layer.
    std::unique_ptr<loop::Timer> layerTimer_;
    // Bytes moved through the layer since layerTimer_ was set.
    bool layerBusy_ = false;
    // Bytes read from the kernel that the layer could not take yet (its output was full).
    ByteBuffer layerInput_;
    // The owner paused reading (pauseReading); reading also stops while layerInput_ holds bytes.
    bool readingPaused_ = false;
    // Sizes of the datagrams waiting in sendBuffer_, oldest first (datagram sockets only).
    std::deque<size_t> datagramSizes_;
    ByteBuffer receiveBuffer_;
    size_t expectedUnread_ = 0;
    int32_t receiveChunkSize_ = 0;
    int32_t maxDatagramSize_ = 0;
    bool isBound_ = false;
    bool sending_ = false;
    bool broadcast_ = false;
    bool writeReportQueued_ = false;
    // CloseSocket came while bytes were waiting: the sending side shuts once they are written.
    bool shutdownPending_ = false;
    // The peer ended its side while bytes were waiting: the handle closes once they are written.
    bool peerEnded_ = false;
    // A send failed for good: the bytes waiting can never be written.
    bool outputBroken_ = false;
    // Let go by its owner, the connection is closing (closeLingering).
    bool lingering_ = false;
    // Listening: the last accept failed for want of descriptors, and was reported.
    bool outOfDescriptors_ = false;
    int spareDescriptor_ = -1;
    int32_t socketID_ = -1;
    int32_t addressFamily_ = 2;
    int32_t socketType_ = 1;
    std::u16string lastError_;
    int32_t lastErrorCode_ = 0;
    int32_t protocolNumber_ = 6;
    std::shared_ptr<CRemoteHost> localHost_;
    std::shared_ptr<CRemoteHost> remoteHost_;
    Subscription remoteHostSubscription_;
};

} // namespace tarn

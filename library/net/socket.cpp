#include "net/socket.h"

#include "core/codepage.h"
#include "core/per_thread.h"
#include "loop/timers.h"
#include "loop/watches.h"
#include "net/lingering.h"
#include "net/listeners.h"
#include "net/socket_support.h"
#include "net/variant_bytes.h"
#include "tarn/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tarn {

using namespace socket_support;

namespace {

// Where the kernel's bytes for a layer pass through: the thread's connections share it, and it
// holds as much as a layer's ring.
struct ReceiveRoom {
    std::array<uint8_t, 64 * 1024> bytes;
};

// Calls a notification through a copy, so that the owner may replace or drop the callback, or
// the socket, while it runs.
template <class Callback, class... Args> void notify(const Callback& callback, Args&&... args) {
    // The copy is tested as it is made, so a callback that is not set is skipped; its arguments
    // have been evaluated by then all the same.
    if (Callback copy = callback)
        copy(std::forward<Args>(args)...);
}

sockaddr_in socketAddress(int32_t family, const CRemoteHost& host) {
    sockaddr_in address{};
    address.sin_family = static_cast<sa_family_t>(family);
    // Port and address come from the host in network order already, so bit_cast changes their type
    // and keeps their bits. Port 80 is the bytes 00 50, held here as 0x5000. An address of -1 has
    // the bits of INADDR_NONE, which Bind and Connect test for.
    address.sin_port = std::bit_cast<in_port_t>(host.PortToNetworkSpecs());
    address.sin_addr.s_addr = std::bit_cast<in_addr_t>(host.IP()->AsInetAddress());
    return address;
}

const sockaddr* asGeneric(const sockaddr_in& address) {
    return reinterpret_cast<const sockaddr*>(&address);
}

sockaddr* asGeneric(sockaddr_in& address) {
    return reinterpret_cast<sockaddr*>(&address);
}

} // namespace

// The remote host is set in the body, through setRemoteHost, because that call also subscribes to
// its address changes. The value InitWinsockService returns becomes the receive size for datagrams
// in readBufferSizes.
CSocket::CSocket()
    : maxDatagramSize_(InitWinsockService()), localHost_(std::make_shared<CRemoteHost>()) {
    setRemoteHost(std::make_shared<CRemoteHost>());
}

CSocket::~CSocket() {
    try {
        destroySocket();
    } catch (...) {
        // Nothing may leave a destructor; a failure here was recorded where it could be.
    }
    countOutputIn(nullptr); // what still waits goes with the socket
    CleanupWinsockService();
}

// The request ID is the descriptor that PostSocketEvent passed to OnConnectionRequest; from here
// on this socket owns it.
bool CSocket::Accept(int32_t requestID) {
    return OpenFromReqID(requestID);
}

// The socket must belong to a shared_ptr before OpenFromReqID runs, since registration receives
// weak_from_this(), which would be empty otherwise.
std::shared_ptr<CSocket> CSocket::AcceptNextConnection(int32_t requestID) {
    auto socket = std::make_shared<CSocket>();
    socket->OpenFromReqID(requestID);
    return socket;
}

bool CSocket::Bind(std::shared_ptr<CRemoteHost> LocalHostDescription, bool ReusePort) {
    if (socketID_ == -1 && !Create(AF_INET, SOCK_STREAM))
        return false;
    // A null description keeps the local host set before; the Open methods and Listen rely on
    // that.
    if (LocalHostDescription)
        localHost_ = std::move(LocalHostDescription);
    const sockaddr_in address = socketAddress(addressFamily_, *localHost_);
    if (address.sin_addr.s_addr == INADDR_NONE) {
        // -1 is no platform error. It is stored as the last socket error first because
        // reportWithLastErrorCode reads it back from there and picks the text for it.
        setLastSocketError(-1);
        reportWithLastErrorCode(u"Error in Bind::inet_addr");
        return false;
    }
    if (ReusePort) {
        // Both, so that an outgoing socket may leave from the port a listener of ours holds.
        const int on = 1;
        // The options have to be set before bind, where the kernel checks the port for conflicts.
        setsockopt(socketID_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(socketID_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    }
    if (::bind(socketID_, asGeneric(address), sizeof address) == 0) {
        isBound_ = true;
        if (localHost_->Port() == 0)
            readLocalAddress(); // the kernel chose the port
        return true;
    }
    recordErrno();
    reportWithLastErrorCode(u"Error in Bind");
    return false;
}

void CSocket::CloseSocket() {
    if (socketID_ == -1)
        return;
    try {
        if (state_ == StateConnected) {
            state_ = StateClosing;
            endSendingOnceWritten();
        } else {
            destroySocket();
            state_ = StateClosed;
        }
    } catch (const Error& failure) {
        reportUnexpectedError(u"CloseSocket", failure);
    }
}

bool CSocket::Connect(std::shared_ptr<CRemoteHost> RemoteHostDescription) {
    if (socketID_ == -1 && !Create(AF_INET, SOCK_STREAM))
        return false;
    if (RemoteHostDescription)
        setRemoteHost(std::move(RemoteHostDescription));
    const sockaddr_in address = socketAddress(addressFamily_, *remoteHost_);
    if (address.sin_addr.s_addr == INADDR_NONE) {
        setLastSocketError(-1);
        reportWithLastErrorCode(u"Error in Connect::inet_addr=INADDR_NONE");
        return false;
    }
    const bool started = ::connect(socketID_, asGeneric(address), sizeof address) == 0;
    if (protocol_ == ProtocolTcp && (started || errno == EINPROGRESS)) {
        state_ = StateConnecting;
        loop::watchAs(socketID_, loop::WatchAs::Connect);
    } else if (!started) {
        recordErrno();
        reportError(u"Error in Connect", kKeepErrorCode);
    }
    return true;
}

bool CSocket::Create(int32_t af, int32_t st) {
    // A handle still held would leak with its registration.
    destroySocket();
    addressFamily_ = af;
    socketType_ = st;
    protocol_ = st == SOCK_STREAM ? ProtocolTcp : ProtocolUdp;
    protocolNumber_ = st == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
    // Nothing needs starting here; the call only keeps the bookkeeping of the service.
    InitWinsockService();
    socketID_ = ::socket(af, st | SOCK_CLOEXEC, protocolNumber_);
    if (socketID_ == -1) {
        recordErrno();
        reportWithLastErrorCode(u"Errore in API Socket()");
        return false;
    }
    if (RegisterSocket(socketID_, weak_from_this())) {
        readBufferSizes();
        if (protocol_ == ProtocolUdp)
            loop::watchAs(socketID_, loop::WatchAs::Datagram);
        return true;
    }
    const int32_t error = lastSocketError();
    ::close(socketID_);
    socketID_ = -1;
    setLastSocketError(error);
    reportWithLastErrorCode(u"Errore in API RegisterSocket()");
    return false;
}

bool CSocket::GetData(Variant& varData, VarType kind, int32_t maxLen) {
    return takeData(varData, kind, maxLen, false);
}

bool CSocket::Listen() {
    if (socketID_ == -1 && !Create(AF_INET, SOCK_STREAM))
        return false;
    if (!isBound_ && !Bind(nullptr, true))
        return false;
    // Port reuse, which lets the outgoing sockets of this process leave from the port it
    // listens on, would also let a listener of another process join the port without an error,
    // and the kernel would split the connections between the two. So a port that another
    // listener holds counts as taken, as it does for any bound port.
    if (state_ != StateListening && anotherListenerHolds(socketID_)) {
        setLastSocketError(WSAEADDRINUSE);
        reportWithLastErrorCode(u"Error in Listen");
        return false;
    }
    // A backlog of 5 was the largest the old socket interface allowed. Here the largest is
    // SOMAXCONN; a short queue would not refuse a burst of connections but drop their requests,
    // and the peers' retries would stall them for seconds.
    if (::listen(socketID_, SOMAXCONN) != 0) {
        recordErrno();
        reportWithLastErrorCode(u"Error in Listen");
        return false;
    }
    state_ = StateListening;
    keepSpareDescriptor();
    loop::watchAs(socketID_, loop::WatchAs::Accept);
    return true;
}

bool CSocket::OpenClientTCPConnection(bool ResetLocalPort) {
    // CloseSocket merely begins the closing of a connected socket. Create then destroys the handle
    // still held, and handOverBeforeClose offers its unsent bytes to the kernel once more on the
    // way.
    if (IsOpen())
        CloseSocket();
    // Bind stores the port the kernel chose in localHost_. Without this reset the next connection
    // would ask for that same port again; with 0 the kernel chooses a new one.
    if (ResetLocalPort)
        localHost_->setPort(0);
    return Create(AF_INET, SOCK_STREAM) && Bind(nullptr, true) && Connect(nullptr);
}

bool CSocket::OpenClientUDPConnection() {
    if (IsOpen())
        CloseSocket();
    // No Connect is needed here: sendDatagrams names the remote address with each datagram.
    return Create(AF_INET, SOCK_DGRAM) && Bind(nullptr, true);
}

bool CSocket::OpenFromReqID(int32_t requestID) {
    if (socketID_ != requestID)
        destroySocket();
    socketID_ = requestID;
    readLocalAddress();
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getpeername(socketID_, asGeneric(address), &length) == 0)
        storeAddress(*remoteHost_, address);
    int type = 0;
    length = sizeof type;
    if (getsockopt(socketID_, SOL_SOCKET, SO_TYPE, &type, &length) == 0) {
        socketType_ = type;
        protocol_ = type == SOCK_STREAM ? ProtocolTcp : ProtocolUdp;
    }
    readBufferSizes();
    if (RegisterSocket(socketID_, weak_from_this())) {
        state_ = StateConnected;
        loop::watchAs(socketID_, protocol_ == ProtocolTcp ? loop::WatchAs::Connected
                                                          : loop::WatchAs::Datagram);
    }
    return true;
}

bool CSocket::OpenServerConnection() {
    if (IsOpen())
        CloseSocket();
    return Create(AF_INET, SOCK_STREAM) && Bind(nullptr, true) && Listen();
}

void CSocket::PeekData(Variant& varData, VarType kind, int32_t maxLen) {
    takeData(varData, kind, maxLen, true);
}

// With a handle open the call does nothing: protocol_ selects between the stream and datagram
// calls and has to fit the handle's type.
void CSocket::setProtocol(int32_t value) {
    if (socketID_ == -1)
        protocol_ = value;
}

template <class Append> bool CSocket::send(const Append& append, bool atOnceOutsideTurns) {
    // A write raises notifications, inside which the owner may drop the socket: the socket
    // keeps itself from there on. A send that only appends raises none and pays nothing.
    std::shared_ptr<CSocket> self;
    const auto writeNow = [this, &self] {
        self = weak_from_this().lock();
        return sendBufferedData();
    };
    if (protocol_ == ProtocolTcp && socketID_ == -1) {
        reportError(std::u16string(kWrongStateText), kKeepErrorCode);
        return false;
    }
    if (protocol_ != ProtocolTcp && socketID_ == -1 && !Create(AF_INET, SOCK_DGRAM))
        return false;
    try {
        const size_t before = sendBuffer_.size();
        append(sendBuffer_);
        updateTally();
        sending_ = true;
        if (protocol_ != ProtocolTcp) {
            datagramSizes_.push_back(sendBuffer_.size() - before);
            return writeNow();
        }
        const bool atOnce =
            atOnceOutsideTurns && loop::writeOutsideTurns(before == 0 && !writeReportQueued_);
        if (atOnce || sendBuffer_.size() >= kFlushThreshold)
            return writeNow();
        scheduleFlush();
        return true;
    } catch (const Error& failure) {
        if (lastSocketError() == WSAENOTSOCK)
            reportError(std::u16string(kWrongStateText) + u"\r\n" + failure.Description(),
                        kKeepErrorCode);
        else
            reportUnexpectedError(u"SendData", failure);
        return false;
    }
}

// Below the flush threshold a TCP send returns before anything is written, so true means queued,
// not sent. Later failures show up in the last error or as an exception from the write report.
bool CSocket::SendData(const Variant& varData) {
    return send([&varData](ByteBuffer& buffer) { appendBytes(buffer, varData); }, false);
}

bool CSocket::sendTexts(std::string_view head, std::span<const std::u16string_view> texts,
                        std::string_view tail) {
    return send(
        [head, texts, tail](ByteBuffer& buffer) {
            // One unit takes one byte, so the lengths add up directly: a head of 4, texts of 3 and
            // 5 and a tail of 2 need 14 bytes.
            size_t total = head.size() + tail.size();
            for (const std::u16string_view text : texts)
                total += text.size();
            // The room is taken in one piece because another prepare could move the storage and
            // leave this pointer dangling. Head and tail are copied as they are; the texts alone
            // pass through the codepage.
            uint8_t* room = buffer.prepare(total);
            room = std::copy(head.begin(), head.end(), room);
            for (const std::u16string_view text : texts) {
                codepage::toWindows1252(text, room);
                room += text.size();
            }
            std::copy(tail.begin(), tail.end(), room);
            buffer.commit(total);
        },
        true);
}

// The span points into receiveBuffer_ and holds until that buffer next changes: a receive may move
// the bytes, and dropData or GetData may release them.
std::span<const uint8_t> CSocket::unreadData() const {
    return receiveBuffer_.view();
}

void CSocket::dropData(size_t count) {
    receiveBuffer_.consume(count);
    bytesReceived_ = static_cast<int32_t>(receiveBuffer_.size());
}

void CSocket::pauseReading(bool paused) {
    readingPaused_ = paused;
    if (socketID_ != -1)
        loop::pauseReading(socketID_, paused || !layerInput_.empty());
}

size_t CSocket::unsentBytes() const {
    return sendBuffer_.size() + (layer_ ? layer_->pendingOutput() : 0);
}

void CSocket::setByteLayer(std::unique_ptr<ByteLayer> layer) {
    layer_ = std::move(layer);
    layerTimer_ = std::make_unique<loop::Timer>([this] {
        const auto self = shared_from_this();
        if (handshaking()) {
            layer_->handshakeExpired();
            layerFailed();
        } else if (std::exchange(layerBusy_, false)) {
            layerTimer_->setAt(std::chrono::steady_clock::now() + ByteLayer::kQuietTime);
        } else {
            layer_->releaseBuffers();
        }
    });
    layerTimer_->setAt(layer_->handshakeDeadline());
    updateTally(); // an opened connection's first handshake message waits already
}

bool CSocket::handshaking() const {
    return layer_ && layer_->state() == ByteLayerState::Handshaking;
}

void CSocket::PostSocketEvent(int32_t Event, int32_t ErrorCode) {
    const auto self = weak_from_this().lock();
    try {
        if (ErrorCode != 0) {
            state_ = StateError;
            destroySocket();
            bool cancelDisplay = false;
            notify(OnError, static_cast<int16_t>(ErrorCode), GetErrorDescription(ErrorCode), 0,
                   std::u16string(), std::u16string(), 0, cancelDisplay);
            return;
        }
        switch (Event) {
        case SocketEventRead: {
            const int32_t received = recvDataToBuffer();
            bytesReceived_ += received;
            if (received > 0)
                arrived();
            break;
        }
        case SocketEventWrite:
            writeReportQueued_ = false;
            if (unsentBytes() > 0) {
                sendBufferedData();
            } else if (sending_) {
                sending_ = false;
                notify(OnSendComplete);
            }
            if (layer_ && !layerInput_.empty() && layer_->pendingOutput() == 0) {
                // The layer's output held up what had arrived; it has gone now.
                const ByteBuffer held = std::exchange(layerInput_, ByteBuffer());
                const size_t before = receiveBuffer_.size();
                feedLayer(held.view());
                pauseReading(readingPaused_);
                sendStream();
                if (!layerFailed() && receiveBuffer_.size() > before)
                    arrived();
            }
            if (peerEnded_ && (bytesToWrite() == 0 || outputBroken_))
                finishClose();
            break;
        case SocketEventAccept: {
            // A descriptor freed since the spare was last used goes to the spare first.
            keepSpareDescriptor();
            const int handle = ::accept4(socketID_, nullptr, nullptr, SOCK_CLOEXEC);
            if (handle == -1 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break; // another turn of the loop took the connection already
            if (handle == -1 && (errno == EMFILE || errno == ENFILE)) {
                refuseForWantOfDescriptors();
                break;
            }
            if (handle != -1)
                outOfDescriptors_ = false;
            if (!OnConnectionRequest) {
                // Nobody would ever take the connection over.
                if (handle != -1)
                    ::close(handle);
                break;
            }
            notify(OnConnectionRequest, static_cast<int32_t>(handle));
            break;
        }
        case SocketEventConnect:
            readLocalAddress();
            state_ = StateConnected;
            if (lingering_) {
                state_ = StateClosing;
                endSendingOnceWritten();
            }
            notify(OnConnect);
            break;
        case SocketEventClose:
            while (recvDataToBuffer() > 0)
                arrived();
            if (layer_ && socketID_ != -1 && !layerBroken()) {
                // The layer judges the end: announced by the peer, or a cut stream.
                layer_->peerClosed();
                const size_t plaintext = takePlaintext();
                sendStream();
                if (layerFailed())
                    break;
                if (plaintext > 0)
                    arrived();
                // This side's end answers the peer's, after what is still to be written, so
                // that the peer sees a clean close rather than a cut stream.
                if (socketID_ != -1 && !layerFailed()) {
                    shutdownPending_ = true;
                    sendStream();
                }
            }
            if (socketID_ != -1 && bytesToWrite() > 0) {
                // The peer may have ended only its sending side and still read: the answers
                // to what it sent are written before the connection closes, by the write
                // reports that follow.
                peerEnded_ = true;
                sendBufferedData();
                break;
            }
            finishClose();
            break;
        default:
            break;
        }
    } catch (const Error& failure) {
        throw Error(failure.Number(), u"CSocket.PostSocketEvent", failure.Description());
    }
}

bool CSocket::takeData(Variant& varData, VarType kind, int32_t maxLen, bool peek) {
    if (receiveBuffer_.empty())
        return false;
    const auto held = receiveBuffer_.view();
    const size_t count = maxLen > 0 && static_cast<size_t>(maxLen) <= held.size()
                             ? static_cast<size_t>(maxLen)
                             : held.size();
    deliverBytes(varData, kind, held.first(count));
    if (!peek)
        receiveBuffer_.consume(count);
    bytesReceived_ = static_cast<int32_t>(receiveBuffer_.size());
    return true;
}

void CSocket::countOutputIn(std::shared_ptr<OutputTally> tally) {
    if (outputTally_)
        outputTally_->bytes -= tallied_;
    outputTally_ = std::move(tally);
    tallied_ = 0;
    updateTally();
}

void CSocket::updateTally() {
    if (!outputTally_)
        return;
    const size_t now = unsentBytes();
    outputTally_->bytes = outputTally_->bytes - tallied_ + now;
    tallied_ = now;
}

void CSocket::written(size_t count) {
    sendBuffer_.consume(count);
    updateTally();
}

bool CSocket::sendBufferedData() {
    sending_ = true;
    return protocol_ == ProtocolTcp ? sendStream() : sendDatagrams();
}

bool CSocket::sendStream() {
    // Writing before the connection is made could take its pending error from the connect
    // report; the write report that follows the connection sends instead.
    if (state_ == StateConnecting || socketID_ == -1 ||
        (unsentBytes() == 0 && !(layer_ && shutdownPending_)))
        return true;
    const size_t before = sendBuffer_.size();
    bool accepted = true;
    if (layer_) {
        accepted = sendThroughLayer();
        if (layerFailed())
            return true;
    } else {
        const auto pending = sendBuffer_.view();
        const ssize_t sent = ::send(socketID_, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (sent >= 0) {
            written(static_cast<size_t>(sent));
        } else if (recordErrno() == WSAEWOULDBLOCK) {
            loop::wantWrite(socketID_);
            return true;
        } else {
            accepted = false;
        }
    }
    if (!accepted) {
        // The bytes left can never go; after the peer's end that write report closes.
        const int32_t error = layer_ ? recordErrno() : lastSocketError();
        outputBroken_ = true;
        if (peerEnded_)
            scheduleFlush();
        reportError(GetErrorDescription(error), kKeepErrorCode);
        return true;
    }
    const size_t sent = before - sendBuffer_.size();
    if (peerEnded_ && unsentBytes() == 0)
        scheduleFlush(); // that write report closes the connection
    if (layer_ ? layer_->pendingOutput() > 0 : !sendBuffer_.empty()) {
        loop::wantWrite(socketID_);
    } else if (bytesToWrite() == 0) {
        if (unsentBytes() == 0)
            scheduleCompletion();
        if (shutdownPending_ && !handshaking()) {
            shutdownPending_ = false;
            shutdownSending();
        }
    }
    notify(OnSendProgress, static_cast<int32_t>(sent), static_cast<int32_t>(unsentBytes()));
    return true;
}

bool CSocket::sendThroughLayer() {
    for (;;) {
        if (!sendBuffer_.empty())
            written(layer_->write(sendBuffer_.view()));
        if (shutdownPending_ && sendBuffer_.empty())
            layer_->close();
        const auto output = layer_->output();
        if (output.empty())
            break;
        // A part of what waits: the kernel holds it for the rest, which follows at once,
        // rather than send it alone and hold the rest until the peer acknowledges it.
        const int more = output.size() < layer_->pendingOutput() ? MSG_MORE : 0;
        const ssize_t sent = ::send(socketID_, output.data(), output.size(), MSG_NOSIGNAL | more);
        if (sent < 0) {
            const bool wouldBlock = errno == EAGAIN || errno == EWOULDBLOCK;
            updateTally();
            return wouldBlock;
        }
        layer_->consumeOutput(static_cast<size_t>(sent));
    }
    updateTally();
    if (!handshaking())
        layerMoved();
    return true;
}

void CSocket::layerMoved() {
    layerBusy_ = true;
    if (!layerTimer_->isSet())
        layerTimer_->setAt(std::chrono::steady_clock::now() + ByteLayer::kQuietTime);
}

int32_t CSocket::recvThroughLayer() {
    const size_t before = receiveBuffer_.size();
    const bool wasHandshaking = handshaking();
    // The kernel's bytes pass through the thread's ReceiveRoom on their way into the layer, so
    // that the socket keeps no buffer of them; a receive takes no more than a plain one would.
    // The layer takes them, or layerInput_ keeps them, before anything else runs.
    ReceiveRoom* room = PerThread<ReceiveRoom>::get();
    if (!room)
        return 0; // the thread is ending: its connections are not read any more
    std::array<uint8_t, 64 * 1024>& bytes = room->bytes;
    auto budget = static_cast<size_t>(std::max(receiveChunkSize_, 1));
    while (layerInput_.empty() && budget > 0 && layer_->state() != ByteLayerState::Failed) {
        const ssize_t received = ::recv(socketID_, bytes.data(), std::min(bytes.size(), budget), 0);
        if (received < 0) {
            if (const int32_t error = recordErrno(); error != WSAEWOULDBLOCK)
                reportError(GetErrorDescription(error), kKeepErrorCode);
            break;
        }
        if (received == 0)
            break;
        budget -= std::min(budget, static_cast<size_t>(received));
        feedLayer({bytes.data(), static_cast<size_t>(received)});
        // Less than asked for is all the kernel had: another receive would only say so.
        if (static_cast<size_t>(received) < bytes.size())
            break;
    }
    if (!layerInput_.empty())
        pauseReading(readingPaused_); // until the layer's output has gone
    if (!handshaking()) {
        if (wasHandshaking)
            layerTimer_->cancel(); // the deadline was met
        layerMoved();
    }
    // The layer's answers, and the plaintext that waited for the handshake.
    sendStream();
    if (layerFailed())
        return 0;
    return static_cast<int32_t>(receiveBuffer_.size() - before);
}

void CSocket::feedLayer(std::span<const uint8_t> bytes) {
    while (!bytes.empty() && layer_->state() != ByteLayerState::Failed) {
        const size_t taken = layer_->receive(bytes);
        bytes = bytes.subspan(taken);
        if (takePlaintext() > 0 || taken > 0)
            continue;
        // Only output that the kernel has not taken can hold the layer up.
        const auto output = layer_->output();
        const ssize_t sent =
            output.empty() ? -1 : ::send(socketID_, output.data(), output.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            layerInput_.append(bytes);
            return;
        }
        layer_->consumeOutput(static_cast<size_t>(sent));
    }
}

size_t CSocket::takePlaintext() {
    // The plaintext is taken in the pieces of a plain receive, so that the receive buffer grows
    // as on a plain link: once, to the size of the message awaited.
    size_t total = 0;
    for (;;) {
        const size_t chunk = receiveChunk();
        uint8_t* room = receiveBuffer_.prepare(chunk, expectedUnread_);
        const size_t got = layer_->read({room, chunk});
        receiveBuffer_.commit(got);
        total += got;
        if (got < chunk)
            return total;
    }
}

bool CSocket::layerFailed() {
    if (!layerBroken() || socketID_ == -1 || lingering_)
        return false;
    const std::u16string reason = fromUtf8(layer_->failure());
    lastError_ = reason;
    lastErrorCode_ = WSAECONNABORTED;
    layerInput_.clear();
    const auto onError = OnError;
    // The connection closes with manners: the alert that says why goes out, then the end of
    // the sending side, and what the peer sends meanwhile is read and dropped until it closes.
    // A close with the peer's bytes unread would be a reset, which can destroy the alert
    // before the peer has read it.
    closeLingering(kFailedLayerLinger);
    bool cancelDisplay = false;
    notify(onError, static_cast<int16_t>(WSAECONNABORTED), reason, 0, std::u16string(),
           std::u16string(), 0, cancelDisplay);
    return true;
}

bool CSocket::layerBroken() const {
    return layer_ && layer_->state() == ByteLayerState::Failed;
}

size_t CSocket::bytesToWrite() const {
    return layerBroken() ? layer_->pendingOutput() : unsentBytes();
}

void CSocket::endSendingOnceWritten() {
    if (layer_ || !sendBuffer_.empty()) {
        shutdownPending_ = true;
        sendStream();
    } else {
        shutdownSending();
    }
}

bool CSocket::sendDatagrams() {
    while (!datagramSizes_.empty() && socketID_ != -1) {
        const size_t size = datagramSizes_.front();
        const sockaddr_in address = socketAddress(addressFamily_, *remoteHost_);
        const ssize_t sent = ::sendto(socketID_, sendBuffer_.view().data(), size, MSG_NOSIGNAL,
                                      asGeneric(address), sizeof address);
        if (sent < 0 && recordErrno() == WSAEWOULDBLOCK) {
            loop::wantWrite(socketID_);
            return true;
        }
        // A datagram the platform refuses now would be refused again: it goes, so that the
        // datagrams behind it are not held up.
        written(size);
        datagramSizes_.pop_front();
        if (sendBuffer_.empty())
            scheduleCompletion();
        if (sent < 0)
            reportError(GetErrorDescription(lastSocketError()), kKeepErrorCode);
        else
            notify(OnSendProgress, static_cast<int32_t>(sent),
                   static_cast<int32_t>(sendBuffer_.size()));
    }
    return true;
}

void CSocket::scheduleFlush() {
    if (!writeReportQueued_ && socketID_ != -1) {
        writeReportQueued_ = true;
        loop::deferWrite(socketID_);
    }
}

void CSocket::scheduleCompletion() {
    if (writeReportQueued_ || socketID_ == -1)
        return; // the write report already queued completes
    if (!OnSendComplete) {
        sending_ = false; // nobody would hear the report: the completion costs the loop nothing
        return;
    }
    writeReportQueued_ = true;
    loop::postReport(socketID_, loop::ReportWrite);
}

void CSocket::shutdownSending() {
    // This ends the sending side alone; reading goes on until the peer ends its own.
    if (::shutdown(socketID_, SHUT_WR) != 0)
        reportError(GetErrorDescription(recordErrno()), kKeepErrorCode);
}

size_t CSocket::receiveChunk() const {
    const auto chunk = static_cast<size_t>(std::max(receiveChunkSize_, 1));
    if (expectedUnread_ > receiveBuffer_.size())
        return std::min(chunk, expectedUnread_ - receiveBuffer_.size());
    return chunk;
}

int32_t CSocket::recvDataToBuffer() {
    if (socketID_ == -1)
        return 0;
    // A failed layer takes nothing more: what still comes is read as it is, to be dropped.
    if (layer_ && protocol_ == ProtocolTcp && !layerBroken())
        return recvThroughLayer();
    const size_t chunk = receiveChunk();
    uint8_t* room = receiveBuffer_.prepare(chunk, expectedUnread_);
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const ssize_t received = protocol_ == ProtocolTcp ? ::recv(socketID_, room, chunk, 0)
                                                      : ::recvfrom(socketID_, room, chunk, 0,
                                                                   asGeneric(sender), &length);
    if (received < 0) {
        // Would block is no failure: a nested turn of the loop has read the data already.
        if (const int32_t error = recordErrno(); error != WSAEWOULDBLOCK)
            reportError(GetErrorDescription(error), kKeepErrorCode);
        return 0;
    }
    receiveBuffer_.commit(static_cast<size_t>(received));
    if (protocol_ != ProtocolTcp)
        storeAddress(*remoteHost_, sender);
    return static_cast<int32_t>(received);
}

void CSocket::arrived() {
    if (lingering_)
        receiveBuffer_.clear();
    else
        notify(OnDataArrival, static_cast<int32_t>(receiveBuffer_.size()));
}

void CSocket::closeLingering(std::chrono::milliseconds bound) {
    if (socketID_ == -1 || lingering_)
        return;
    const bool open =
        state_ == StateConnected || state_ == StateClosing || state_ == StateConnecting;
    if (protocol_ != ProtocolTcp || !open) {
        destroySocket();
        state_ = StateClosed;
        return;
    }
    OnClose = nullptr;
    OnConnect = nullptr;
    OnConnectionRequest = nullptr;
    OnDataArrival = nullptr;
    OnError = nullptr;
    OnSendComplete = nullptr;
    OnSendProgress = nullptr;
    lingering_ = true;
    receiveBuffer_.clear();
    expectedUnread_ = 0;
    pauseReading(false);
    if (state_ == StateConnected) {
        state_ = StateClosing;
        endSendingOnceWritten();
    }
    // A connection still being made shuts its sending side once it is made (the connect
    // report).
    lingering::keep(shared_from_this(), std::chrono::steady_clock::now() + bound);
}

void CSocket::abandonClose() {
    const auto self = shared_from_this();
    lingering_ = false;
    // What the peer sent meanwhile is taken, so that closing does not reset the connection
    // for it; a peer that keeps sending is read no longer than a few receives.
    for (int receives = 0; receives < 16 && recvDataToBuffer() > 0; ++receives)
        receiveBuffer_.clear();
    destroySocket();
    state_ = StateClosed;
}

// The handle and the state are settled before OnClose, so its handler may open the socket again.
// Received data not taken by then is gone, since destroySocket clears the buffer.
void CSocket::finishClose() {
    destroySocket();
    state_ = StateClosed;
    notify(OnClose);
}

// Does nothing while a spare is held. If the open fails the field stays -1, and the next accept
// report tries again.
void CSocket::keepSpareDescriptor() {
    if (spareDescriptor_ == -1)
        spareDescriptor_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void CSocket::refuseForWantOfDescriptors() {
    // The connection stays queued, and the listening handle ready, until it is taken: the
    // spare descriptor makes room to take it and close it at once, so the loop does not spin
    // on it. The peer sees its connection closed and may try again later.
    recordErrno();
    if (spareDescriptor_ != -1) {
        ::close(spareDescriptor_);
        spareDescriptor_ = -1;
        const int handle = ::accept4(socketID_, nullptr, nullptr, SOCK_CLOEXEC);
        if (handle != -1)
            ::close(handle);
        keepSpareDescriptor(); // the descriptor just freed, unless another thread took it
    }
    if (outOfDescriptors_)
        return; // reported once, until a connection is accepted again
    outOfDescriptors_ = true;
    // The error is still the one recorded on entry: the calls in between do not record theirs.
    reportWithLastErrorCode(u"Error in Accept");
    bool cancelDisplay = false;
    notify(OnError, static_cast<int16_t>(lastSocketError()), GetErrorDescription(lastSocketError()),
           0, std::u16string(), std::u16string(), 0, cancelDisplay);
}

void CSocket::destroySocket() {
    receiveBuffer_.clear();
    layerInput_.clear();
    expectedUnread_ = 0;
    if (layerTimer_)
        layerTimer_->cancel();
    if (spareDescriptor_ != -1) {
        ::close(spareDescriptor_);
        spareDescriptor_ = -1;
    }
    if (socketID_ == -1)
        return;
    handOverBeforeClose();
    UnregisterSocket(socketID_);
    // The descriptor is released even when close reports a failure; keeping its number
    // would later close whatever socket the kernel gives that number next.
    const bool closed = ::close(socketID_) == 0;
    const int32_t error = closed ? 0 : recordErrno();
    socketID_ = -1;
    isBound_ = false;
    broadcast_ = false;
    writeReportQueued_ = false;
    shutdownPending_ = false;
    peerEnded_ = false;
    outputBroken_ = false;
    outOfDescriptors_ = false;
    if (std::exchange(lingering_, false))
        lingering::release(*this);
    if (!closed)
        reportError(GetErrorDescription(error), kKeepErrorCode);
}

void CSocket::handOverBeforeClose() {
    if (protocol_ != ProtocolTcp || unsentBytes() == 0 ||
        (state_ != StateConnected && state_ != StateClosing && state_ != StateError))
        return;
    if (layer_) {
        sendThroughLayer();
        return;
    }
    if (state_ == StateError)
        return;
    const auto pending = sendBuffer_.view();
    const ssize_t sent = ::send(socketID_, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (sent > 0)
        written(static_cast<size_t>(sent));
}

void CSocket::readLocalAddress() {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(socketID_, asGeneric(address), &length) == 0) {
        storeAddress(*localHost_, address);
        // The family is taken from the handle as well, because one that came through OpenFromReqID
        // never passed through Create.
        addressFamily_ = address.sin_family;
    }
}

void CSocket::readBufferSizes() {
    // A datagram has to be received whole, as the part that does not fit the room is lost; hence
    // the largest size. A stream can be read in pieces of any length, and there a failed query
    // keeps the earlier size.
    if (protocol_ != ProtocolTcp) {
        receiveChunkSize_ = maxDatagramSize_;
        return;
    }
    int size = 0;
    socklen_t length = sizeof size;
    if (getsockopt(socketID_, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0 && size > 0)
        receiveChunkSize_ = size;
}

// The host must not be null, as it is dereferenced at once. The subscription has to follow the
// host, or address changes of the new one would go unnoticed.
void CSocket::setRemoteHost(std::shared_ptr<CRemoteHost> host) {
    remoteHost_ = std::move(host);
    remoteHostSubscription_ = remoteHost_->OnChangeIpAddress([this] { onRemoteHostChange(); });
}

void CSocket::onRemoteHostChange() {
    const CIPAddress& ip = *remoteHost_->IP();
    if (ip.AsInetAddress() == -1 || protocol_ != ProtocolUdp)
        return;
    // SO_BROADCAST belongs to a handle, so one is created if needed. A new handle starts without
    // the option, which is why destroySocket resets broadcast_.
    if (socketID_ == -1 && !Create(AF_INET, SOCK_DGRAM))
        return;
    const bool wanted = ip.Part(4) == 255;
    if (wanted == broadcast_)
        return;
    const int value = wanted ? 1 : 0;
    if (setsockopt(socketID_, SOL_SOCKET, SO_BROADCAST, &value, sizeof value) == 0) {
        broadcast_ = wanted;
    } else {
        recordErrno();
        reportWithLastErrorCode(u"Errore in SetSockOpt");
    }
}

// The reverse of socketAddress: the bits stay in network order, and the host converts them.
void CSocket::storeAddress(CRemoteHost& host, const sockaddr_in& address) {
    host.setPortFromNetworkSpecs(std::bit_cast<int16_t>(address.sin_port));
    host.IP()->fromInetAddress(std::bit_cast<int32_t>(address.sin_addr.s_addr));
}

// With catchErrors_ off this does not return, so code after a call to it runs when errors are
// caught. kKeepErrorCode leaves the code recorded earlier in place, and that one is thrown.
void CSocket::reportError(const std::u16string& description, int32_t code) {
    lastError_ = description;
    if (code != kKeepErrorCode)
        lastErrorCode_ = code;
    if (!catchErrors_)
        throw Error(lastErrorCode_, u"CSocket", description);
}

// Makes the last socket error the error code and adds its long text on a second line: after 10048
// in Bind, "Error in Bind" is followed by the WSAEADDRINUSE text.
std::u16string CSocket::setLastErrorCode(const std::u16string& text) {
    lastErrorCode_ = lastSocketError();
    return text + u"\r\n" + longErrorText(lastErrorCode_);
}

void CSocket::reportWithLastErrorCode(const std::u16string& text) {
    // The inner call has stored the code by the time reportError runs, so that one is told to keep
    // it.
    reportError(setLastErrorCode(text), kKeepErrorCode);
}

void CSocket::reportUnexpectedError(const std::u16string& procedure, const Error& failure) {
    reportError(u"Errore non previsto in " + procedure + u"\r\n" + failure.Description(),
                failure.Number());
}

} // namespace tarn

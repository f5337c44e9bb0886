#include "net/socket.h"

#include "loop/watches.h"
#include "core/codepage.h"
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

// Calls a notification through a copy, so that the owner may replace or drop the callback, or
// the socket, while it runs.
template <class Callback, class... Args> void notify(const Callback& callback, Args&&... args) {
    if (Callback copy = callback)
        copy(std::forward<Args>(args)...);
}

sockaddr_in socketAddress(int32_t family, const CRemoteHost& host) {
    sockaddr_in address{};
    address.sin_family = static_cast<sa_family_t>(family);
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

bool CSocket::Accept(int32_t requestID) {
    return OpenFromReqID(requestID);
}

std::shared_ptr<CSocket> CSocket::AcceptNextConnection(int32_t requestID) {
    auto socket = std::make_shared<CSocket>();
    socket->OpenFromReqID(requestID);
    return socket;
}

bool CSocket::Bind(std::shared_ptr<CRemoteHost> LocalHostDescription, bool ReusePort) {
    if (socketID_ == -1 && !Create(AF_INET, SOCK_STREAM))
        return false;
    if (LocalHostDescription)
        localHost_ = std::move(LocalHostDescription);
    const sockaddr_in address = socketAddress(addressFamily_, *localHost_);
    if (address.sin_addr.s_addr == INADDR_NONE) {
        setLastSocketError(-1);
        reportWithLastErrorCode(u"Error in Bind::inet_addr");
        return false;
    }
    if (ReusePort) {
        // Both, so that an outgoing socket may leave from the port a listener of ours holds.
        const int on = 1;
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
            if (sendBuffer_.empty())
                shutdownSending();
            else
                shutdownPending_ = true;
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
    if (IsOpen())
        CloseSocket();
    if (ResetLocalPort)
        localHost_->setPort(0);
    return Create(AF_INET, SOCK_STREAM) && Bind(nullptr, true) && Connect(nullptr);
}

bool CSocket::OpenClientUDPConnection() {
    if (IsOpen())
        CloseSocket();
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
        if (outputTally_)
            outputTally_->bytes += sendBuffer_.size() - before;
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

bool CSocket::SendData(const Variant& varData) {
    return send([&varData](ByteBuffer& buffer) { appendBytes(buffer, varData); }, false);
}

bool CSocket::sendTexts(std::string_view head, std::span<const std::u16string_view> texts,
                        std::string_view tail) {
    return send(
        [head, texts, tail](ByteBuffer& buffer) {
            size_t total = head.size() + tail.size();
            for (const std::u16string_view text : texts)
                total += text.size();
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

std::span<const uint8_t> CSocket::unreadData() const {
    return receiveBuffer_.view();
}

void CSocket::dropData(size_t count) {
    receiveBuffer_.consume(count);
    bytesReceived_ = static_cast<int32_t>(receiveBuffer_.size());
}

void CSocket::pauseReading(bool paused) {
    if (socketID_ != -1)
        loop::pauseReading(socketID_, paused);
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
            if (!sendBuffer_.empty()) {
                sendBufferedData();
            } else if (sending_) {
                sending_ = false;
                notify(OnSendComplete);
            }
            if (peerEnded_ && (sendBuffer_.empty() || outputBroken_))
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
                if (sendBuffer_.empty())
                    shutdownSending();
                else
                    shutdownPending_ = true;
            }
            notify(OnConnect);
            break;
        case SocketEventClose:
            while (recvDataToBuffer() > 0)
                arrived();
            if (socketID_ != -1 && !sendBuffer_.empty()) {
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
        outputTally_->bytes -= sendBuffer_.size();
    outputTally_ = std::move(tally);
    if (outputTally_)
        outputTally_->bytes += sendBuffer_.size();
}

void CSocket::written(size_t count) {
    sendBuffer_.consume(count);
    if (outputTally_)
        outputTally_->bytes -= count;
}

bool CSocket::sendBufferedData() {
    sending_ = true;
    return protocol_ == ProtocolTcp ? sendStream() : sendDatagrams();
}

bool CSocket::sendStream() {
    // Writing before the connection is made could take its pending error from the connect
    // report; the write report that follows the connection sends instead.
    if (state_ == StateConnecting || sendBuffer_.empty())
        return true;
    const auto pending = sendBuffer_.view();
    const ssize_t sent = ::send(socketID_, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (sent < 0) {
        const int32_t error = recordErrno();
        if (error == WSAEWOULDBLOCK) {
            loop::wantWrite(socketID_);
            return true;
        }
        // The bytes left can never go; after the peer's end that write report closes.
        outputBroken_ = true;
        if (peerEnded_)
            scheduleFlush();
        reportError(GetErrorDescription(error), kKeepErrorCode);
        return true;
    }
    written(static_cast<size_t>(sent));
    if (peerEnded_ && sendBuffer_.empty())
        scheduleFlush(); // that write report closes the connection
    if (!sendBuffer_.empty()) {
        loop::wantWrite(socketID_);
    } else {
        scheduleCompletion();
        if (shutdownPending_) {
            shutdownPending_ = false;
            shutdownSending();
        }
    }
    notify(OnSendProgress, static_cast<int32_t>(sent), static_cast<int32_t>(sendBuffer_.size()));
    return true;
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
    if (::shutdown(socketID_, SHUT_WR) != 0)
        reportError(GetErrorDescription(recordErrno()), kKeepErrorCode);
}

int32_t CSocket::recvDataToBuffer() {
    if (socketID_ == -1)
        return 0;
    auto chunk = static_cast<size_t>(std::max(receiveChunkSize_, 1));
    if (expectedUnread_ > receiveBuffer_.size())
        chunk = std::min(chunk, expectedUnread_ - receiveBuffer_.size());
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
    if (socketID_ == -1)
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
        if (sendBuffer_.empty())
            shutdownSending();
        else
            shutdownPending_ = true;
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

void CSocket::finishClose() {
    destroySocket();
    state_ = StateClosed;
    notify(OnClose);
}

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
    reportWithLastErrorCode(u"Error in Accept");
    bool cancelDisplay = false;
    notify(OnError, static_cast<int16_t>(lastSocketError()), GetErrorDescription(lastSocketError()),
           0, std::u16string(), std::u16string(), 0, cancelDisplay);
}

void CSocket::destroySocket() {
    receiveBuffer_.clear();
    expectedUnread_ = 0;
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
    if (protocol_ != ProtocolTcp || sendBuffer_.empty() ||
        (state_ != StateConnected && state_ != StateClosing))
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
        addressFamily_ = address.sin_family;
    }
}

void CSocket::readBufferSizes() {
    if (protocol_ != ProtocolTcp) {
        receiveChunkSize_ = maxDatagramSize_;
        return;
    }
    int size = 0;
    socklen_t length = sizeof size;
    if (getsockopt(socketID_, SOL_SOCKET, SO_RCVBUF, &size, &length) == 0 && size > 0)
        receiveChunkSize_ = size;
}

void CSocket::setRemoteHost(std::shared_ptr<CRemoteHost> host) {
    remoteHost_ = std::move(host);
    remoteHostSubscription_ = remoteHost_->OnChangeIpAddress([this] { onRemoteHostChange(); });
}

void CSocket::onRemoteHostChange() {
    const CIPAddress& ip = *remoteHost_->IP();
    if (ip.AsInetAddress() == -1 || protocol_ != ProtocolUdp)
        return;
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

void CSocket::storeAddress(CRemoteHost& host, const sockaddr_in& address) {
    host.setPortFromNetworkSpecs(std::bit_cast<int16_t>(address.sin_port));
    host.IP()->fromInetAddress(std::bit_cast<int32_t>(address.sin_addr.s_addr));
}

void CSocket::reportError(const std::u16string& description, int32_t code) {
    lastError_ = description;
    if (code != kKeepErrorCode)
        lastErrorCode_ = code;
    if (!catchErrors_)
        throw Error(lastErrorCode_, u"CSocket", description);
}

std::u16string CSocket::setLastErrorCode(const std::u16string& text) {
    lastErrorCode_ = lastSocketError();
    return text + u"\r\n" + longErrorText(lastErrorCode_);
}

void CSocket::reportWithLastErrorCode(const std::u16string& text) {
    reportError(setLastErrorCode(text), kKeepErrorCode);
}

void CSocket::reportUnexpectedError(const std::u16string& procedure, const Error& failure) {
    reportError(u"Errore non previsto in " + procedure + u"\r\n" + failure.Description(),
                failure.Number());
}

} // namespace tarn

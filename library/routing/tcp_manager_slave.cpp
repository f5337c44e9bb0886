#include "routing/tcp_manager_slave.h"

#include "net/codepage.h"
#include "net/socket.h"
#include "tarn/envelope.h"
#include "tarn/error.h"
#include "tarn/tcp_manager.h"
#include "tarn/text.h"

#include <string_view>

namespace tarn {

namespace {

bool isLoopback(const CIPAddress& ip) {
    return ip.Part(1) == 127;
}

std::u16string describe(const std::exception& failure) {
    if (const auto* error = dynamic_cast<const Error*>(&failure)) {
        return error->Description();
    }
    return fromUtf8(failure.what());
}

} // namespace

CTcpManagerSlave::~CTcpManagerSlave() {
    CloseConnection();
}

void CTcpManagerSlave::AttachAcceptedSocket(std::shared_ptr<CSocket> socket,
                                            const std::shared_ptr<CTcpManager>& manager,
                                            const std::u16string& address) {
    mSocket = std::move(socket);
    mManager = manager;
    mRemoteManagerAddress = address;
    accepted_ = true;
    subscribe();
}

bool CTcpManagerSlave::StartConnecting(const std::u16string& address,
                                       const std::shared_ptr<CTcpManager>& manager) {
    try {
        auto socket = std::make_shared<CSocket>();
        socket->RemoteHost()->fromString(address);
        // Leaving from the manager's port lets the peer key this connection by the manager's
        // address. Loopback destinations are reached from 127.0.0.1, the address of a new
        // host; another host cannot be reached from there, so the connection leaves from the
        // manager's own IP, or from any address when that is a loopback one.
        CRemoteHost& local = *socket->LocalHost();
        local.setPort(manager->getPort());
        if (!isLoopback(*socket->RemoteHost()->IP())) {
            const std::u16string ownIp = manager->getLocalIpAddress();
            CIPAddress own;
            own.fromString(ownIp);
            local.IP()->fromString(isLoopback(own) ? u"0.0.0.0" : ownIp);
        }
        if (!socket->OpenClientTCPConnection(false)) {
            lastError_ = socket->LastError();
            return false;
        }
        mSocket = std::move(socket);
        mManager = manager;
        mRemoteManagerAddress = address;
        subscribe();
        return true;
    } catch (const std::exception& failure) {
        lastError_ = u"Errore non previsto in StartConnecting\r\n" + describe(failure);
        return false;
    }
}

void CTcpManagerSlave::CloseConnection() {
    if (mSocket) {
        mSocket->CloseSocket();
    }
}

std::size_t CTcpManagerSlave::UnsentBytes() const {
    return mSocket ? mSocket->unsentBytes() : unsentAtEnd_;
}

bool CTcpManagerSlave::SendTCPMessage(const CEnvelope& envelope) {
    if (!mSocket) {
        lastError_ = u"Errore in SendTCPMessage:\r\n" + std::u16string(CSocket::kWrongStateText);
        return false;
    }
    // The line end goes as a piece of its own: appended to the wire string it would copy the
    // whole text once more.
    static const Variant kLineEnd(u"\r\n");
    try {
        if (mSocket->SendData(Variant(envelope.toString())) && mSocket->SendData(kLineEnd)) {
            return true;
        }
        lastError_ = u"Errore in SendTCPMessage:\r\n" + mSocket->LastError();
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

void CTcpManagerSlave::subscribe() {
    // The socket's notifications observe the handler, so that a handler dropped inside one
    // of them is not called again by the report that is still running.
    const std::weak_ptr<CTcpManagerSlave> handler = weak_from_this();
    mSocket->OnDataArrival = [handler](int32_t) {
        if (const auto self = handler.lock()) {
            self->mSocket_OnDataArrival();
        }
    };
    mSocket->OnError = [handler](int16_t Number, const std::u16string& Description, int32_t,
                                 const std::u16string&, const std::u16string&, int32_t, bool&) {
        if (const auto self = handler.lock()) {
            self->mSocket_OnError(Number, Description);
        }
    };
    mSocket->OnSendProgress = [handler](int32_t, int32_t bytesRemaining) {
        if (const auto self = handler.lock()) {
            self->mSocket_OnSendProgress(bytesRemaining);
        }
    };
    mSocket->OnClose = [handler] {
        if (const auto self = handler.lock()) {
            self->connectionEnded();
        }
    };
}

void CTcpManagerSlave::mSocket_OnDataArrival() {
    // A receiver may destroy the manager, and with it this handler, inside a delivery: the
    // handler keeps itself until the batch is read.
    const auto self = shared_from_this();
    for (;;) {
        const auto manager = mManager.lock();
        if (!manager || !mSocket) {
            return;
        }
        if (mSocket->unsentBytes() > manager->OutputLimit()) {
            // A peer that does not read its answers is not read either, until they drain.
            outputFull_ = true;
            mSocket->pauseReading(true);
            return;
        }
        reader_.setLimit(manager->UnreadTextLimit());
        const auto unread = mSocket->unreadData();
        const auto step = reader_.next(
            std::string_view(reinterpret_cast<const char*>(unread.data()), unread.size()));
        if (step.envelope == 0) {
            mSocket->dropData(step.skip);
            return;
        }
        // The envelope is taken off the buffer before it is delivered: a receiver that yields
        // to the loop reads what follows in a nested arrival.
        auto envelope = readEnvelope(unread.subspan(step.skip, step.envelope));
        mSocket->dropData(step.skip + step.envelope);
        if (envelope) {
            deliver(*manager, envelope);
        }
    }
}

void CTcpManagerSlave::mSocket_OnSendProgress(int32_t bytesRemaining) {
    const auto manager = mManager.lock();
    if (!outputFull_ || !manager || !mSocket ||
        static_cast<std::size_t>(bytesRemaining) > manager->OutputLimit() / 2) {
        return;
    }
    outputFull_ = false;
    mSocket->pauseReading(false);
    mSocket_OnDataArrival(); // the envelopes read before the pause
}

std::shared_ptr<CEnvelope> CTcpManagerSlave::readEnvelope(std::span<const uint8_t> wire) {
    // One decoding buffer per thread spares the allocator a fresh block, and the page faults
    // that come with it, for every large envelope. It is free again once fromString has copied
    // the pieces out, before anything is delivered, so nested arrivals can share it.
    constexpr std::size_t kKeptUnits = std::size_t{4} << 20;
    thread_local std::u16string text;
    text.resize(wire.size());
    codepage::fromWindows1252(wire, text.data());
    auto envelope = std::make_shared<CEnvelope>();
    const bool read = envelope->fromString(text);
    if (text.capacity() > kKeptUnits) {
        text = std::u16string();
    }
    return read ? envelope : nullptr;
}

void CTcpManagerSlave::deliver(CTcpManager& manager, const std::shared_ptr<CEnvelope>& envelope) {
    // The loop discards whatever a receiver raises; catching it here lets the envelopes
    // after this one in the buffer be delivered now rather than at the next arrival.
    try {
        manager.EnvelopeArrived(envelope, mRemoteManagerAddress);
    } catch (...) {
    }
}

void CTcpManagerSlave::mSocket_OnError(int16_t Number, const std::u16string& Description) {
    lastError_ = u"Socket.OnError " + decimal(Number) + u"\r\n" + Description;
    // An error report comes with the end of the connection.
    connectionEnded();
}

void CTcpManagerSlave::connectionEnded() {
    if (!mSocket) {
        return;
    }
    // The socket's report that runs now keeps the socket until it returns.
    unsentAtEnd_ = mSocket->unsentBytes();
    mSocket.reset();
    reader_ = EnvelopeStreamReader();
    if (const auto manager = mManager.lock()) {
        manager->ConnectionEnded(*this, mRemoteManagerAddress);
    }
}

} // namespace tarn

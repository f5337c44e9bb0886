#include "routing/tcp_manager_slave.h"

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

bool CTcpManagerSlave::SendTCPMessage(const CEnvelope& envelope) {
    if (!mSocket) {
        return false;
    }
    try {
        std::u16string text = envelope.toString();
        text += u"\r\n";
        if (mSocket->SendData(Variant(std::move(text)))) {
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
        reader_.setLimit(manager->UnreadTextLimit());
        const auto unread = mSocket->unreadData();
        const auto step = reader_.next(
            std::string_view(reinterpret_cast<const char*>(unread.data()), unread.size()));
        mSocket->dropData(step.skip);
        if (step.envelope == 0) {
            return;
        }
        deliver(*manager, step.envelope);
    }
}

void CTcpManagerSlave::deliver(CTcpManager& manager, std::size_t length) {
    Variant text;
    mSocket->GetData(text, VarType::String, static_cast<int32_t>(length));
    const auto* wire = text.get_if<std::u16string>();
    auto envelope = std::make_shared<CEnvelope>();
    if (wire == nullptr || !envelope->fromString(*wire)) {
        return;
    }
    // The loop discards whatever a receiver raises; catching it here lets the envelopes
    // after this one in the buffer be delivered now rather than at the next arrival.
    try {
        manager.EnvelopeArrived(envelope, mRemoteManagerAddress);
    } catch (...) {
    }
}

void CTcpManagerSlave::mSocket_OnError(int16_t Number, const std::u16string& Description) {
    lastError_ = u"Socket.OnError " + decimal(Number) + u"\r\n" + Description;
}

} // namespace tarn

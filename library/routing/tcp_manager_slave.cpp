#include "routing/tcp_manager_slave.h"

#include "core/empty_sender.h"
#include "core/envelope_codec.h"
#include "core/received_envelope.h"
#include "net/socket.h"
#include "routing/tcp_manager_impl.h"
#include "tarn/envelope.h"
#include "tarn/error.h"
#include "tarn/text.h"
#include "tarn/utilities.h"

#include <array>
#include <string_view>
#include <utility>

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
    CloseConnection(CTcpManager::kDefaultCloseLinger);
}

void CTcpManagerSlave::AttachAcceptedSocket(std::shared_ptr<CSocket> socket,
                                            const std::shared_ptr<CTcpManager>& manager,
                                            const std::u16string& address) {
    mSocket = std::move(socket);
    mManager = manager;
    mRemoteManagerAddress = std::make_shared<const std::u16string>(address);
    accepted_ = true;
    if (manager->impl_->byteLayers)
        mSocket->setByteLayer(manager->impl_->byteLayers->makeAccepted());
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
        if (manager->impl_->byteLayers)
            socket->setByteLayer(manager->impl_->byteLayers->makeOpened(
                toUtf8(socket->RemoteHost()->IP()->toString())));
        mSocket = std::move(socket);
        mManager = manager;
        mRemoteManagerAddress = std::make_shared<const std::u16string>(address);
        subscribe();
        return true;
    } catch (const std::exception& failure) {
        lastError_ = u"Errore non previsto in StartConnecting\r\n" + describe(failure);
        return false;
    }
}

void CTcpManagerSlave::CloseConnection(std::chrono::milliseconds bound) {
    if (const auto socket = std::exchange(mSocket, nullptr)) {
        socket->closeLingering(bound);
    }
}

void CTcpManagerSlave::EndSending() {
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
    try {
        // The wire string goes to the socket piece by piece, each encoded straight into its
        // send buffer, so that no text of the whole envelope is made on the way. The header
        // and the line end are ASCII and go as they are; only the three texts are encoded.
        const std::u16string sender = envelope.senderObjectID();
        const std::u16string receiver = envelope.receiverObjectID();
        const std::u16string& message = envelope.Message();
        const wire::HeaderText<char> header(sender.size(), receiver.size(), message.size());
        const std::array<std::u16string_view, 3> texts = {sender, receiver, message};
        const std::string_view head = header.view();
        if (mSocket->sendTexts(head, texts, "\r\n")) {
            return true;
        }
        lastError_ = u"Errore in SendTCPMessage:\r\n" + mSocket->LastError();
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

void CTcpManagerSlave::subscribe() {
    if (const auto manager = mManager.lock()) {
        mSocket->countOutputIn(manager->impl_->outputTally);
    }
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
    bool delivered = false;
    for (;;) {
        const auto manager = mManager.lock();
        if (!manager || !mSocket) {
            return;
        }
        if (outputHolds(*manager, mSocket->unsentBytes(), 1)) {
            // A peer that does not read its answers is not read either, until they drain.
            setOutputFull(true);
            countUnread(*manager, mSocket->unreadData().size(), delivered);
            return;
        }
        reader_.setLimit(manager->impl_->unreadTextLimit);
        const auto unread = mSocket->unreadData();
        const auto step = reader_.next(
            std::string_view(reinterpret_cast<const char*>(unread.data()), unread.size()));
        if (step.envelope == 0) {
            mSocket->dropData(step.skip);
            // The rest of an envelope whose header came: the buffer grows to its size.
            mSocket->expectUnread(step.awaited);
            countUnread(*manager, mSocket->unreadData().size(), delivered);
            return;
        }
        // The envelope is taken off the buffer before it is delivered: a receiver that yields
        // to the loop reads what follows in a nested arrival.
        auto envelope = readEnvelope(unread.subspan(step.skip, step.envelope), step.pieces);
        mSocket->dropData(step.skip + step.envelope);
        deliver(*manager, envelope);
        delivered = true;
    }
}

void CTcpManagerSlave::mSocket_OnSendProgress(int32_t bytesRemaining) {
    const auto manager = mManager.lock();
    if (!outputFull_ || !manager || !mSocket ||
        outputHolds(*manager, static_cast<std::size_t>(bytesRemaining), 2)) {
        return;
    }
    setOutputFull(false);
    mSocket_OnDataArrival(); // the envelopes read before the pause
}

bool CTcpManagerSlave::outputHolds(const CTcpManager& manager, std::size_t unsent,
                                   std::size_t share) {
    const CTcpManager::Impl& kept = *manager.impl_;
    return unsent > kept.outputLimit / share ||
           (unsent > 0 && kept.outputTally->bytes > kept.outputBudget / share);
}

std::shared_ptr<CEnvelope>
CTcpManagerSlave::readEnvelope(std::span<const uint8_t> frame,
                               const std::array<std::size_t, 3>& pieces) {
    // The envelope and its placeholders come from the block pool, and its texts from the
    // thread's spares, so that a stream of envelopes asks the heap for nothing.
    auto texts = wire::readWindows1252Pieces(frame, pieces);
    auto envelope =
        TarnUtilities::CreateStrEnvelope(pool::makeShared<CEmptySender>(std::move(texts.sender)),
                                         std::move(texts.receiver), std::move(texts.message));
    // Only the delivery holds it: its receiver may take the message.
    ReceivedEnvelope::mark(*envelope);
    return envelope;
}

void CTcpManagerSlave::deliver(CTcpManager& manager, const std::shared_ptr<CEnvelope>& envelope) {
    // The loop discards whatever a receiver raises; catching it here lets the envelopes
    // after this one in the buffer be delivered now rather than at the next arrival.
    try {
        manager.impl_->envelopeArrived(envelope, mRemoteManagerAddress);
    } catch (...) {
    }
}

void CTcpManagerSlave::setWaitsForBudget(bool waits) {
    waitsForBudget_ = waits;
    updateReading();
}

void CTcpManagerSlave::setOutputFull(bool full) {
    outputFull_ = full;
    // The progress of the writes matters only while reading waits for them: a report that
    // nobody needs would still cost a call through a copy of the handler on every write.
    if (full) {
        mSocket->OnSendProgress = [handler = weak_from_this()](int32_t, int32_t bytesRemaining) {
            if (const auto self = handler.lock()) {
                self->mSocket_OnSendProgress(bytesRemaining);
            }
        };
    } else {
        mSocket->OnSendProgress = nullptr;
    }
    updateReading();
}

void CTcpManagerSlave::updateReading() {
    if (mSocket) {
        mSocket->pauseReading(outputFull_ || waitsForBudget_);
    }
}

void CTcpManagerSlave::countUnread(CTcpManager& manager, std::size_t held, bool delivered) {
    const std::size_t before = std::exchange(heldUnread_, held);
    manager.impl_->unreadChanged(*this, before, held, delivered);
}

void CTcpManagerSlave::mSocket_OnError(int16_t Number, const std::u16string& Description) {
    lastError_ = u"Socket.OnError " + decimal(Number) + u"\r\n" + Description;
    const ByteLayer* layer = mSocket ? mSocket->byteLayer() : nullptr;
    layerFailed_ = layer && layer->state() == ByteLayerState::Failed;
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
    waitsForBudget_ = false;
    if (const auto manager = mManager.lock()) {
        countUnread(*manager, 0, false);
        manager->impl_->connectionEnded(*this, *mRemoteManagerAddress);
    }
}

} // namespace tarn

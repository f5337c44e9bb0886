#include "tarn/envelope.h"
#include "core/block_pool.h"
#include "core/empty_sender.h"
#include "core/envelope_codec.h"
#include "core/text_pool.h"
#include "tarn/utilities.h"

namespace tarn {

namespace {

constexpr const char16_t* envelopeSource = u"Tarn.CEnvelope";

} // namespace

CEnvelope::~CEnvelope() {
    pool::SpareText::giveBack(message_);
}

void CEnvelope::SetReceiverByObjectID(std::u16string ObjID) {
    receiver_ = pool::makeShared<CEmptySender>(std::move(ObjID));
}

std::u16string CEnvelope::senderObjectID() const {
    if (!sender_)
        TarnUtilities::RaiseTarnException(UnKnownTarnException, envelopeSource,
                                          u"The envelope has no sender.");
    return sender_->getObjectID();
}

std::u16string CEnvelope::receiverObjectID() const {
    if (!receiver_)
        TarnUtilities::RaiseTarnException(ReceiverNotFoundException, envelopeSource,
                                          u"The envelope has no receiver.");
    return receiver_->getObjectID();
}

CEnvelopeTrace& CEnvelope::stampedTraceRoute() {
    if (!traceRoute_)
        traceRoute_ = pool::makeShared<CEnvelopeTrace>();
    return *traceRoute_;
}

std::u16string CEnvelope::toString() const {
    const std::u16string sender = senderObjectID();
    const std::u16string receiver = receiverObjectID();
    return wire::writeEnvelope(sender, receiver, message_);
}

bool CEnvelope::fromString(std::u16string_view StrEnvelope) {
    const auto pieces = wire::readEnvelope(StrEnvelope);
    if (!pieces)
        return false;
    // Every piece is copied out before any field is written: the text may be a view of this
    // envelope's own message.
    auto sender = pool::makeShared<CEmptySender>(std::u16string((*pieces)[0]));
    auto receiver = pool::makeShared<CEmptySender>(std::u16string((*pieces)[1]));
    std::u16string message((*pieces)[2]);

    message_ = std::move(message);
    sender_ = std::move(sender);
    receiver_ = std::move(receiver);
    return true;
}

bool CEnvelope::Replay(std::u16string Message, std::shared_ptr<ISender> MsgSender) {
    // Copies of the manager and the address, taken before anything runs: the identifiers asked
    // below and the send may run code that changes or drops this envelope's trace route.
    const CEnvelopeTrace* route = traceRoute_.get();
    const std::shared_ptr<IMsgManager> manager = route ? route->LocalMsgManager() : nullptr;
    if (!manager)
        TarnUtilities::RaiseTarnException(InvalidTraceRouteDataException, envelopeSource);
    // A shared address never changes, so holding it is enough; a text of the route's own is
    // copied.
    const std::shared_ptr<const std::u16string> sharedAddress =
        route->SharedRemoteMsgManagerAddress();
    const std::u16string ownAddress =
        sharedAddress ? std::u16string() : route->RemoteMsgManagerAddress();
    const std::u16string& address = sharedAddress ? *sharedAddress : ownAddress;

    if (!MsgSender)
        MsgSender = pool::makeShared<CEmptySender>(receiverObjectID());
    const auto reply = TarnUtilities::CreateStrEnvelope(std::move(MsgSender), senderObjectID(),
                                                        std::move(Message));
    return manager->Send(reply, address);
}

} // namespace tarn

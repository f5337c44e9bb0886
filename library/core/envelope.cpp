#include "tarn/envelope.h"
#include "core/block_pool.h"
#include "core/empty_sender.h"
#include "core/text_pool.h"
#include "core/wire.h"
#include "tarn/utilities.h"

#include <initializer_list>

namespace tarn {

namespace {

constexpr const char16_t* envelopeSource = u"Tarn.CEnvelope";

} // namespace

CEnvelope::~CEnvelope() {
    pool::SpareText{std::move(message_)}; // back to the thread's spares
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
    std::u16string text;
    text.reserve(3 * (wire::maxCountDigits + 1) + sender.size() + receiver.size() +
                 message_.size());
    {
        wire::Writer out(text);
        for (const size_t length : {sender.size(), receiver.size(), message_.size()}) {
            out.putCount(length);
            out.put(u':');
        }
        out.put(sender);
        out.put(receiver);
        out.put(message_);
    }
    return text;
}

bool CEnvelope::fromString(std::u16string_view StrEnvelope) {
    // Only the three header fields are looked at; the pieces that follow are taken by their
    // lengths, cut at the end of the text, so the data may hold any character.
    wire::Reader reader(StrEnvelope);
    const auto senderLength = reader.count();
    const auto receiverLength = reader.count();
    const auto messageLength = reader.count();
    if (!senderLength || !receiverLength || !messageLength)
        return false;
    // Every piece is copied out before any field is written: the text may be a view of this
    // envelope's own message.
    auto sender = pool::makeShared<CEmptySender>(std::u16string(reader.take(*senderLength)));
    auto receiver = pool::makeShared<CEmptySender>(std::u16string(reader.take(*receiverLength)));
    std::u16string message(reader.take(*messageLength));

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

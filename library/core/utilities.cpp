#include "tarn/utilities.h"
#include "core/block_pool.h"
#include "core/empty_sender.h"
#include "core/time_text.h"
#include "tarn/envelope.h"
#include "tarn/error.h"

namespace tarn {

std::u16string TarnUtilities::getTimeStamp() {
    std::u16string stamp;
    timetext::appendTimeStamp(stamp, std::chrono::system_clock::now());
    return stamp;
}

std::u16string TarnUtilities::getUniqueIdentifier() {
    // With an empty prefix the name is the identifier alone.
    return timetext::uniqueName({});
}

std::shared_ptr<CEnvelope> TarnUtilities::CreateEnvelope(std::shared_ptr<ISender> Sender,
                                                         std::shared_ptr<IReceiver> Receiver,
                                                         std::u16string Message) {
    // The envelope comes from the block pool. The arguments are moved on to the setters as they
    // are; an empty pointer isn't refused here.
    auto envelope = pool::makeShared<CEnvelope>();
    envelope->setSender(std::move(Sender));
    envelope->setReceiver(std::move(Receiver));
    envelope->setMessage(std::move(Message));
    return envelope;
}

std::shared_ptr<CEnvelope> TarnUtilities::CreateStrEnvelope(std::shared_ptr<ISender> Sender,
                                                            std::u16string Receiver,
                                                            std::u16string Message) {
    // The address text is wrapped in a CEmptySender, which stands in as the receiver, so both ways
    // of making an envelope share one path.
    return CreateEnvelope(std::move(Sender), pool::makeShared<CEmptySender>(std::move(Receiver)),
                          std::move(Message));
}

std::u16string TarnUtilities::GetStandardTarnExceptionDescription(TarnExceptionsCodes Error) {
    switch (Error) {
    case ReceiverNotFoundException:
        return u"Receiver not Found!";
    case DispatcherNotFoundException:
        return u"Dispatcher is not set!";
    case MsgManagerNotFoundException:
        return u"Manager could'nt be found!";
    case TimeOutExpiredException:
        return u"TimeOut for Remote Invocation has expired!";
    case MethodNotFoundException:
        return u"Method not Found in Servant!";
    case InvalidTraceRouteDataException:
        return u"TraceRoute data are not available or are incomplete!";
    case TooManyArgumentsForCallByName:
        return u"CDynamicSkeleton can handle functions whit less then 11 args!";
    case RemoteException:
        return u"Remote Object generated Exception!";
    case UnKnownRemoteException:
        return u"Remote Object generated Exception without description!";
    case CallRefusedException:
        return u"The caller may not call this method!";
    default:
        return u"Unknown Exception!";
    }
}

void TarnUtilities::RaiseTarnException(TarnExceptionsCodes Error, std::u16string Source,
                                       const std::u16string& MsgErrore, std::u16string HelpFile,
                                       int32_t HelpContext) {
    // An empty message leaves out the line break as well. "X" with MethodNotFoundException gives
    // "X", CR LF, "Method not Found in Servant!"; without a message only the standard sentence is
    // left.
    std::u16string description = MsgErrore.empty() ? std::u16string() : MsgErrore + u"\r\n";
    description += GetStandardTarnExceptionDescription(Error);
    // Unsigned, so that a code far outside the table wraps instead of overflowing.
    const auto number = static_cast<int32_t>(static_cast<uint32_t>(Error) +
                                             static_cast<uint32_t>(TarnErrorNumberBase));
    // Always throws, so callers such as required() can rely on not getting control back.
    throw tarn::Error(number, std::move(Source), std::move(description), std::move(HelpFile),
                      HelpContext);
}

} // namespace tarn

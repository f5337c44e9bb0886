#include "tarn/dispatcher.h"
#include "core/required.h"
#include "core/same_text.h"
#include "tarn/envelope.h"

namespace tarn {

std::shared_ptr<IMsgManager> CSinchronusAndSequentialDispatcher::MsgManager() const {
    return msgManager_.lock();
}

void CSinchronusAndSequentialDispatcher::setMsgManager(
    const std::shared_ptr<IMsgManager>& manager) {
    msgManager_ = manager;
}

bool CSinchronusAndSequentialDispatcher::Register(const std::shared_ptr<IReceiver>& Receiver) {
    receivers_.AddElement(Receiver);
    return true;
}

bool CSinchronusAndSequentialDispatcher::UnRegister(const std::shared_ptr<IReceiver>& Receiver) {
    receivers_.RemoveElement(Receiver);
    return true;
}

bool CSinchronusAndSequentialDispatcher::Send(const std::shared_ptr<CEnvelope>& Env,
                                              const std::u16string& MngAddress) {
    const std::shared_ptr<IMsgManager> manager = msgManager_.lock();
    return manager && manager->Send(Env, MngAddress);
}

bool CSinchronusAndSequentialDispatcher::msgArrived(const std::shared_ptr<CEnvelope>& Env) {
    CEnvelope& envelope =
        required(Env, u"Tarn.CSinchronusAndSequentialDispatcher", u"envelope to deliver");
    // The count is read once; a receiver that registers or unregisters during a delivery
    // changes the list under the walk, and a position past its end holds none. Both
    // identifiers are asked afresh for each comparison.
    const int32_t count = receivers_.Size();
    for (int32_t position = 1; position <= count; ++position) {
        const std::shared_ptr<IReceiver> receiver = receivers_.Element(position);
        if (receiver && sameText(receiver->getObjectID(), envelope.receiverObjectID())) {
            envelope.stampedTraceRoute().setLocalDispatcher(shared_from_this());
            receiver->msgArrived(Env);
            return true;
        }
    }
    return false;
}

} // namespace tarn

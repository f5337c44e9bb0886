#include "tarn/dispatcher.h"
#include "core/required.h"
#include "core/same_text.h"
#include "tarn/envelope.h"

#include <vector>

namespace tarn {

std::shared_ptr<IMsgManager> CSinchronusAndSequentialDispatcher::MsgManager() const {
    return msgManager_.lock();
}

void CSinchronusAndSequentialDispatcher::setMsgManager(
    const std::shared_ptr<IMsgManager>& manager) {
    msgManager_ = manager;
}

bool CSinchronusAndSequentialDispatcher::Register(const std::shared_ptr<IReceiver>& Receiver) {
    if (!Receiver) {
        return true; // none is never found, and never unregistered
    }
    std::u16string identifier = Receiver->getObjectID();
    const Order order = nextOrder_++;
    byIdentifier_[identifier].insert(order);
    byReceiver_[Receiver.get()].insert(order);
    registrations_.emplace(order, Registration{Receiver, std::move(identifier)});
    return true;
}

bool CSinchronusAndSequentialDispatcher::UnRegister(const std::shared_ptr<IReceiver>& Receiver) {
    const auto owned = byReceiver_.find(Receiver.get());
    if (owned == byReceiver_.end()) {
        return true;
    }
    const Order order = *owned->second.begin();
    owned->second.erase(owned->second.begin());
    if (owned->second.empty()) {
        byReceiver_.erase(owned);
    }
    const auto registration = registrations_.find(order);
    unfile(order, registration->second.identifier);
    // The receiver may go with this reference, and its destructor may call back here: it goes
    // once the lists agree again. `Receiver` itself may be the reference held here.
    const std::shared_ptr<IReceiver> released = std::move(registration->second.receiver);
    registrations_.erase(registration);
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
    if (registrations_.empty()) {
        return false; // nothing to compare with, not even the identifier of the envelope
    }
    const std::shared_ptr<IReceiver> receiver = find(envelope.receiverObjectID());
    if (!receiver) {
        return false;
    }
    envelope.stampedTraceRoute().setLocalDispatcher(shared_from_this());
    receiver->msgArrived(Env);
    return true;
}

std::shared_ptr<IReceiver> CSinchronusAndSequentialDispatcher::find(const std::u16string& wanted) {
    if (const auto filed = byIdentifier_.find(wanted); filed != byIdentifier_.end()) {
        if (auto receiver = firstGiving(wanted, {filed->second.begin(), filed->second.end()})) {
            return receiver;
        }
    }
    // None filed under the identifier gives it: one filed under another may have taken it.
    std::vector<Order> everyone;
    everyone.reserve(registrations_.size());
    for (const auto& [order, registration] : registrations_) {
        everyone.push_back(order);
    }
    return firstGiving(wanted, everyone);
}

std::shared_ptr<IReceiver>
CSinchronusAndSequentialDispatcher::firstGiving(const std::u16string& wanted,
                                                const std::vector<Order>& orders) {
    for (const Order order : orders) {
        // A receiver asked for its identifier may have registered or unregistered others:
        // the registrations that went since the walk began are passed over.
        const auto registration = registrations_.find(order);
        if (registration == registrations_.end()) {
            continue;
        }
        const std::shared_ptr<IReceiver> receiver = registration->second.receiver;
        if (sameText(askIdentifier(order, *receiver), wanted)) {
            return receiver;
        }
    }
    return nullptr;
}

std::u16string CSinchronusAndSequentialDispatcher::askIdentifier(Order order,
                                                                 const IReceiver& receiver) {
    std::u16string identifier = receiver.getObjectID();
    // The registration may have gone while its receiver answered.
    const auto registration = registrations_.find(order);
    if (registration != registrations_.end() &&
        !sameText(registration->second.identifier, identifier)) {
        unfile(order, registration->second.identifier);
        byIdentifier_[identifier].insert(order);
        registration->second.identifier = identifier;
    }
    return identifier;
}

void CSinchronusAndSequentialDispatcher::unfile(Order order, const std::u16string& identifier) {
    const auto filed = byIdentifier_.find(identifier);
    filed->second.erase(order);
    if (filed->second.empty()) {
        byIdentifier_.erase(filed);
    }
}

} // namespace tarn

#include "tarn/dispatcher.h"
#include "core/empty_sender.h"
#include "core/required.h"
#include "core/same_text.h"
#include "core/text_pool.h"
#include "tarn/envelope.h"

#include <algorithm>
#include <optional>
#include <typeinfo>
#include <vector>

namespace tarn {

bool CSinchronusAndSequentialDispatcher::SameIdentifier::operator()(const std::u16string& a,
                                                                    const std::u16string& b) const {
    return sameText(a, b);
}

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
    ++registrationChanges_;
    file(order, identifier);
    byReceiver_[Receiver.get()].push_back(order);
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
    ++registrationChanges_;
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
    // The identifier of a placeholder, as an envelope addressed by identifier has, is read in
    // place, and this reference keeps it while receivers answer; any other receiver is asked
    // for its own. Identifiers are mostly too long to be copied without the heap.
    const std::shared_ptr<IReceiver> addressee = envelope.Receiver();
    const IReceiver* const target = addressee.get();
    const bool byIdentifier = target && typeid(*target) == typeid(CEmptySender);
    const std::u16string given = byIdentifier ? std::u16string() : envelope.receiverObjectID();
    const std::u16string& wanted =
        byIdentifier ? static_cast<const CEmptySender&>(*addressee).ObjectID() : given;
    const std::shared_ptr<IReceiver> receiver = find(wanted);
    if (!receiver) {
        return false;
    }
    envelope.stampedTraceRoute().setLocalDispatcher(shared_from_this());
    receiver->msgArrived(Env);
    return true;
}

std::shared_ptr<IReceiver> CSinchronusAndSequentialDispatcher::find(const std::u16string& wanted) {
    // The candidates are looked up afresh after each answer, by the order of the one asked
    // last: a receiver may register, unregister or refile others while it answers.
    std::optional<Order> asked;
    for (;;) {
        const auto filed = byIdentifier_.find(wanted);
        if (filed == byIdentifier_.end()) {
            break;
        }
        const std::vector<Order>& orders = filed->second;
        const auto next =
            asked ? std::upper_bound(orders.begin(), orders.end(), *asked) : orders.begin();
        if (next == orders.end()) {
            break;
        }
        asked = *next;
        if (auto receiver = ask(registrations_.find(*asked), wanted)) {
            return receiver;
        }
    }
    // None filed under the identifier gives it: one filed under another may have taken it. The
    // walk takes as many steps as there were registrations when it began.
    auto registration = registrations_.begin();
    for (std::size_t steps = registrations_.size();
         steps > 0 && registration != registrations_.end(); --steps) {
        const Order order = registration->first;
        const uint64_t changes = registrationChanges_;
        if (auto receiver = ask(registration, wanted)) {
            return receiver;
        }
        // Registrations that came or went while the receiver answered: the walk finds its
        // place again by order, passing over what has gone.
        registration = changes == registrationChanges_ ? std::next(registration)
                                                       : registrations_.upper_bound(order);
    }
    return nullptr;
}

std::shared_ptr<IReceiver>
CSinchronusAndSequentialDispatcher::ask(std::map<Order, Registration>::iterator registration,
                                        const std::u16string& wanted) {
    const Order order = registration->first;
    std::shared_ptr<IReceiver> receiver = registration->second.receiver;
    const uint64_t changes = registrationChanges_;
    std::u16string identifier = receiver->getObjectID();
    if (changes != registrationChanges_) {
        registration = registrations_.find(order); // it may have gone while its receiver answered
    }
    const bool found = sameText(identifier, wanted);
    if (registration != registrations_.end() &&
        !sameText(registration->second.identifier, identifier)) {
        unfile(order, registration->second.identifier);
        file(order, identifier);
        registration->second.identifier = std::move(identifier);
    }
    pool::SpareTexts::giveBack(std::move(identifier)); // asked for again at the next delivery
    if (!found) {
        return nullptr;
    }
    return receiver; // moved out, not copied
}

void CSinchronusAndSequentialDispatcher::file(Order order, const std::u16string& identifier) {
    auto& filed = byIdentifier_[identifier];
    filed.insert(std::lower_bound(filed.begin(), filed.end(), order), order);
}

void CSinchronusAndSequentialDispatcher::unfile(Order order, const std::u16string& identifier) {
    const auto filed = byIdentifier_.find(identifier);
    auto& orders = filed->second;
    orders.erase(std::lower_bound(orders.begin(), orders.end(), order));
    if (orders.empty()) {
        byIdentifier_.erase(filed);
    }
}

} // namespace tarn

#include "tarn/dispatcher.h"
#include "core/empty_sender.h"
#include "core/required.h"
#include "core/same_text.h"
#include "core/text_pool.h"
#include "tarn/envelope.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace tarn {

struct CSinchronusAndSequentialDispatcher::Impl {
    // Registrations are numbered in the order they were made.
    using Order = uint64_t;
    struct Registration {
        std::shared_ptr<IReceiver> receiver;
        std::u16string identifier; // the one it gave when last asked
    };

    bool add(const std::shared_ptr<IReceiver>& receiver);
    void remove(const std::shared_ptr<IReceiver>& receiver);
    // The receiver for `wanted`: the first filed under it that still gives it, else the first
    // of all, in order of registration, that gives it now; none if none does.
    std::shared_ptr<IReceiver> find(const std::u16string& wanted);
    // Asks the receiver of `registration` for its identifier and files the registration under
    // it if it changed; the receiver when it gives `wanted`, none otherwise.
    std::shared_ptr<IReceiver> ask(std::map<Order, Registration>::iterator registration,
                                   const std::u16string& wanted);
    // Files registration `order` under `identifier`, or takes it out of those filed there.
    void file(Order order, const std::u16string& identifier);
    void unfile(Order order, const std::u16string& identifier);

    std::weak_ptr<IMsgManager> msgManager;
    std::map<Order, Registration> registrations;
    Order nextOrder = 0;
    // Counts the registrations made and removed, so that a walk knows when its place may have
    // gone while a receiver answered.
    uint64_t registrationChanges = 0;
    // Identifiers are compared by sameText: every delivery compares the one it looks for with
    // those filed.
    struct SameIdentifier {
        bool operator()(const std::u16string& a, const std::u16string& b) const {
            return sameText(a, b);
        }
    };
    // The registrations by identifier, and those of each receiver, each in order.
    std::unordered_map<std::u16string, std::vector<Order>, std::hash<std::u16string>,
                       SameIdentifier>
        byIdentifier;
    std::unordered_map<const IReceiver*, std::vector<Order>> byReceiver;
};

CSinchronusAndSequentialDispatcher::CSinchronusAndSequentialDispatcher()
    : impl_(std::make_unique<Impl>()) {}

CSinchronusAndSequentialDispatcher::~CSinchronusAndSequentialDispatcher() = default;

std::shared_ptr<IMsgManager> CSinchronusAndSequentialDispatcher::MsgManager() const {
    return impl_->msgManager.lock();
}

void CSinchronusAndSequentialDispatcher::setMsgManager(
    const std::shared_ptr<IMsgManager>& manager) {
    impl_->msgManager = manager;
}

bool CSinchronusAndSequentialDispatcher::Register(const std::shared_ptr<IReceiver>& Receiver) {
    return impl_->add(Receiver);
}

bool CSinchronusAndSequentialDispatcher::UnRegister(const std::shared_ptr<IReceiver>& Receiver) {
    impl_->remove(Receiver);
    return true;
}

bool CSinchronusAndSequentialDispatcher::Send(const std::shared_ptr<CEnvelope>& Env,
                                              const std::u16string& MngAddress) {
    const std::shared_ptr<IMsgManager> manager = impl_->msgManager.lock();
    return manager && manager->Send(Env, MngAddress);
}

bool CSinchronusAndSequentialDispatcher::msgArrived(const std::shared_ptr<CEnvelope>& Env) {
    CEnvelope& envelope =
        required(Env, u"Tarn.CSinchronusAndSequentialDispatcher", u"envelope to deliver");
    if (impl_->registrations.empty()) {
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
    const std::shared_ptr<IReceiver> receiver = impl_->find(wanted);
    if (!receiver) {
        return false;
    }
    envelope.stampedTraceRoute().setLocalDispatcher(shared_from_this());
    receiver->msgArrived(Env);
    return true;
}

bool CSinchronusAndSequentialDispatcher::Impl::add(const std::shared_ptr<IReceiver>& Receiver) {
    if (!Receiver) {
        return true; // none is never found, and never unregistered
    }
    std::u16string identifier = Receiver->getObjectID();
    const Order order = nextOrder++;
    ++registrationChanges;
    file(order, identifier);
    byReceiver[Receiver.get()].push_back(order);
    registrations.emplace(order, Registration{Receiver, std::move(identifier)});
    return true;
}

void CSinchronusAndSequentialDispatcher::Impl::remove(const std::shared_ptr<IReceiver>& Receiver) {
    const auto owned = byReceiver.find(Receiver.get());
    if (owned == byReceiver.end()) {
        return;
    }
    const Order order = *owned->second.begin();
    owned->second.erase(owned->second.begin());
    if (owned->second.empty()) {
        byReceiver.erase(owned);
    }
    const auto registration = registrations.find(order);
    unfile(order, registration->second.identifier);
    // The receiver may go with this reference, and its destructor may call back here: it goes
    // once the lists agree again. `Receiver` itself may be the reference held here.
    const std::shared_ptr<IReceiver> released = std::move(registration->second.receiver);
    registrations.erase(registration);
    ++registrationChanges;
}

std::shared_ptr<IReceiver>
CSinchronusAndSequentialDispatcher::Impl::find(const std::u16string& wanted) {
    // The candidates are looked up afresh after each answer, by the order of the one asked
    // last: a receiver may register, unregister or refile others while it answers.
    std::optional<Order> asked;
    for (;;) {
        const auto filed = byIdentifier.find(wanted);
        if (filed == byIdentifier.end()) {
            break;
        }
        const std::vector<Order>& orders = filed->second;
        const auto next =
            asked ? std::upper_bound(orders.begin(), orders.end(), *asked) : orders.begin();
        if (next == orders.end()) {
            break;
        }
        asked = *next;
        if (auto receiver = ask(registrations.find(*asked), wanted)) {
            return receiver;
        }
    }
    // None filed under the identifier gives it: one filed under another may have taken it. The
    // walk takes as many steps as there were registrations when it began.
    auto registration = registrations.begin();
    for (std::size_t steps = registrations.size(); steps > 0 && registration != registrations.end();
         --steps) {
        const Order order = registration->first;
        const uint64_t changes = registrationChanges;
        if (auto receiver = ask(registration, wanted)) {
            return receiver;
        }
        // Registrations that came or went while the receiver answered: the walk finds its
        // place again by order, passing over what has gone.
        registration = changes == registrationChanges ? std::next(registration)
                                                      : registrations.upper_bound(order);
    }
    return nullptr;
}

std::shared_ptr<IReceiver>
CSinchronusAndSequentialDispatcher::Impl::ask(std::map<Order, Registration>::iterator registration,
                                              const std::u16string& wanted) {
    const Order order = registration->first;
    std::shared_ptr<IReceiver> receiver = registration->second.receiver;
    const uint64_t changes = registrationChanges;
    // Asked for again at the next delivery, so its string goes back to the spares.
    auto identifier = pool::SpareText::madeBy([&] { return receiver->getObjectID(); });
    if (changes != registrationChanges) {
        registration = registrations.find(order); // it may have gone while its receiver answered
    }
    const bool found = sameText(*identifier, wanted);
    if (registration != registrations.end() &&
        !sameText(registration->second.identifier, *identifier)) {
        unfile(order, registration->second.identifier);
        file(order, *identifier);
        registration->second.identifier = identifier.release();
    }
    if (!found) {
        return nullptr;
    }
    return receiver;
}

void CSinchronusAndSequentialDispatcher::Impl::file(Order order, const std::u16string& identifier) {
    auto& filed = byIdentifier[identifier];
    filed.insert(std::lower_bound(filed.begin(), filed.end(), order), order);
}

void CSinchronusAndSequentialDispatcher::Impl::unfile(Order order,
                                                      const std::u16string& identifier) {
    const auto filed = byIdentifier.find(identifier);
    auto& orders = filed->second;
    orders.erase(std::lower_bound(orders.begin(), orders.end(), order));
    if (orders.empty()) {
        byIdentifier.erase(filed);
    }
}

} // namespace tarn

#include "tarn/local_manager.h"
#include "core/required.h"
#include "core/same_text.h"
#include "core/time_text.h"
#include "routing/delivery.h"
#include "tarn/envelope.h"

#include <algorithm>

namespace tarn {

CLocalManager::CLocalManager()
    : address_(std::make_shared<const std::u16string>(timetext::uniqueName(u"LocalManager|"))) {}

std::shared_ptr<IDispatcher> CLocalManager::Dispatcher() const {
    return dispatcher_;
}

void CLocalManager::setDispatcher(const std::shared_ptr<IDispatcher>& dispatcher) {
    dispatcher_ = dispatcher;
}

std::u16string CLocalManager::getAddress() const {
    return *address_;
}

bool CLocalManager::MayAnswerFor(const std::u16string& From, const std::u16string& To) const {
    return sameText(From, To.empty() ? *address_ : To);
}

bool CLocalManager::Send(const std::shared_ptr<CEnvelope>& Env, const std::u16string& MngAddress) {
    // Receivers run inside this call and may drop this manager, the caller's envelope handle or
    // the text the address refers to (for instance the trace route stamped just below). So the
    // destination is settled before the stamp, and kept for the walk over the peers.
    required(Env, u"Tarn.CLocalManager", u"envelope to send");
    const std::shared_ptr<CEnvelope> envelope = Env;
    const bool local = MngAddress.empty() || sameText(MngAddress, *address_);
    const std::u16string destination = local ? std::u16string() : MngAddress;

    envelope->stampedTraceRoute().setRemoteMsgManagerAddress(address_);
    // Delivered here, nothing of this manager is used once the route is stamped with it.
    if (local)
        return DeliverLocally(shared_from_this(), envelope);

    // Every matching peer is served; the count is read once and the list may change under the
    // walk, which this reference keeps this manager for.
    const auto self = shared_from_this();
    bool delivered = false;
    const size_t count = knownManagers_.size();
    for (size_t i = 0; i < count && i < knownManagers_.size(); ++i) {
        std::shared_ptr<CLocalManager> peer = knownManagers_[i].lock();
        if (peer && sameText(*peer->address_, destination))
            delivered = DeliverLocally(std::move(peer), envelope);
    }
    return delivered;
}

bool CLocalManager::DeliverLocally(std::shared_ptr<CLocalManager> manager,
                                   const std::shared_ptr<CEnvelope>& Env) {
    std::shared_ptr<IDispatcher> dispatcher = manager->dispatcher_;
    return deliverLocally(std::move(manager), std::move(dispatcher), Env);
}

int32_t CLocalManager::getKnownManagerNumber() const {
    return static_cast<int32_t>(knownManagers_.size());
}

bool CLocalManager::Register(const std::shared_ptr<CLocalManager>& OtherManager) {
    knownManagers_.push_back(OtherManager);
    return true;
}

bool CLocalManager::UnRegister(const std::shared_ptr<CLocalManager>& OtherManager) {
    const auto entry = findKnownManager(OtherManager);
    if (entry != knownManagers_.end())
        knownManagers_.erase(entry);
    return true;
}

int32_t CLocalManager::IsRegistered(const std::shared_ptr<CLocalManager>& OtherManager) const {
    const auto entry = findKnownManager(OtherManager);
    return entry == knownManagers_.end() ? 0
                                         : static_cast<int32_t>(entry - knownManagers_.begin()) + 1;
}

CLocalManager::KnownManagers::const_iterator
CLocalManager::findKnownManager(const std::shared_ptr<CLocalManager>& manager) const {
    // By owner, so that an entry whose manager is gone still compares, and matches nothing new.
    return std::find_if(knownManagers_.begin(), knownManagers_.end(), [&](const auto& entry) {
        return !entry.owner_before(manager) && !manager.owner_before(entry);
    });
}

} // namespace tarn

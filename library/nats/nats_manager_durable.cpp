// The durable names of a CNatsManager; the streams and pools themselves are NatsDurable's.

#include "durable.h"
#include "tarn/nats_manager.h"
#include "tarn/utilities.h"

namespace tarn {

NatsDurable& CNatsManager::durable() {
    if (!bridge_)
        TarnUtilities::RaiseTarnException(UnKnownTarnException, u"CNatsManager",
                                          u"The manager is not connected");
    if (!durable_) {
        const std::weak_ptr<CNatsManager> observed = weak_from_this();
        durable_ = std::make_shared<NatsDurable>(
            bridge_, ownSubject_, [observed](std::string_view sender, std::string_view payload) {
                const auto self = observed.lock();
                return self && self->deliver(sender, payload, false);
            });
    }
    return *durable_;
}

std::u16string CNatsManager::DeadLetterName(const std::u16string& name) {
    return name + u".dead";
}

void CNatsManager::DeclareDurable(const std::u16string& name, const DurableLimits& limits) {
    requireName(name);
    durable().declare(subjectOf(name), subjectOf(DeadLetterName(name)), limits);
}

void CNatsManager::JoinDurablePool(const std::u16string& name, const DurablePoolOptions& options) {
    requireName(name);
    durable().join(subjectOf(name), subjectOf(DeadLetterName(name)), options);
}

DurableState CNatsManager::DurableStateOf(const std::u16string& name) {
    requireName(name);
    return durable().state(subjectOf(name), subjectOf(DeadLetterName(name)));
}

bool CNatsManager::sendDurable(const std::shared_ptr<CEnvelope>& Env, std::string payload) {
    // Kept through the wait, inside which a delivery may destroy this manager.
    const auto self = shared_from_this();
    const auto durable = durable_;
    const auto report = OnDurableSent;
    std::u16string failure;
    NatsDurable::Report reported;
    if (report) {
        const std::weak_ptr<CNatsManager> observed = self;
        reported = [observed, report](const std::shared_ptr<CEnvelope>& envelope,
                                      const std::u16string& why) {
            if (const auto manager = observed.lock()) {
                if (!why.empty())
                    manager->lastError_ = why;
                report(envelope, why);
            }
        };
    }
    const bool sent = durable->send(destination_.subject, std::move(payload), Env,
                                    durableSendLimit_, std::move(reported), failure);
    if (!sent)
        lastError_ = failure;
    return sent;
}

} // namespace tarn

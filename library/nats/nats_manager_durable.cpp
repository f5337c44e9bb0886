// The durable names of a CNatsManager; the streams and pools themselves are NatsDurable's.

#include "durable.h"
#include "nats_manager_impl.h"
#include "tarn/utilities.h"

namespace tarn {

NatsDurable& CNatsManager::Impl::durable() {
    if (!bridge_)
        TarnUtilities::RaiseTarnException(UnKnownTarnException, u"CNatsManager",
                                          u"The manager is not connected");
    if (!durable_) {
        const std::weak_ptr<CNatsManager> observed = owner_.weak_from_this();
        durable_ = std::make_shared<NatsDurable>(
            bridge_, ownSubject_,
            [observed, this](std::string_view sender, std::string_view payload) {
                const auto self = observed.lock();
                return self && deliver(sender, payload, false);
            });
    }
    return *durable_;
}

std::u16string CNatsManager::DeadLetterName(const std::u16string& name) {
    return name + u".dead";
}

void CNatsManager::DeclareDurable(const std::u16string& name, const DurableLimits& limits) {
    impl_->requireName(name);
    impl_->durable().declare(impl_->subjectOf(name), impl_->subjectOf(DeadLetterName(name)),
                             limits);
}

void CNatsManager::JoinDurablePool(const std::u16string& name, const DurablePoolOptions& options) {
    impl_->requireName(name);
    impl_->durable().join(impl_->subjectOf(name), impl_->subjectOf(DeadLetterName(name)), options);
}

DurableState CNatsManager::DurableStateOf(const std::u16string& name) {
    impl_->requireName(name);
    return impl_->durable().state(impl_->subjectOf(name), impl_->subjectOf(DeadLetterName(name)));
}

std::chrono::milliseconds CNatsManager::DurableSendLimit() const {
    return impl_->durableSendLimit_;
}

void CNatsManager::setDurableSendLimit(std::chrono::milliseconds limit) {
    impl_->durableSendLimit_ = limit;
}

bool CNatsManager::Impl::sendDurable(const std::shared_ptr<CEnvelope>& Env, std::string payload) {
    // Kept through the wait, inside which a delivery may destroy this manager.
    const auto self = owner_.shared_from_this();
    const auto durable = durable_;
    const auto report = owner_.OnDurableSent;
    std::u16string failure;
    NatsDurable::Report reported;
    if (report) {
        const std::weak_ptr<CNatsManager> observed = self;
        reported = [observed, this, report](const std::shared_ptr<CEnvelope>& envelope,
                                            const std::u16string& why) {
            if (const auto manager = observed.lock()) {
                if (!why.empty())
                    lastError_ = why;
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

#pragma once

#include "tarn/export.h"
#include "tarn/interfaces.h"
#include "tarn/vector.h"

#include <memory>
#include <string>

namespace tarn {

/// Delivers each envelope synchronously to the first registered receiver with the envelope's
/// receiver identifier, and passes the receivers' envelopes on to its manager. It owns its
/// receivers and only observes its manager. Create it with std::make_shared: it names itself
/// in the trace routes it stamps.
class TARN_EXPORT CSinchronusAndSequentialDispatcher
    : public IDispatcher,
      public std::enable_shared_from_this<CSinchronusAndSequentialDispatcher> {
public:
    /// The manager through which Send goes, or none when it is unset or gone.
    std::shared_ptr<IMsgManager> MsgManager() const override;
    /// Sets the manager (observed, not owned); the manager's dispatcher is set apart.
    void setMsgManager(const std::shared_ptr<IMsgManager>& manager) override;
    /// Appends the receiver, duplicates included; always True.
    bool Register(const std::shared_ptr<IReceiver>& Receiver) override;
    /// Removes the first registration of that very object; True also when there was none.
    bool UnRegister(const std::shared_ptr<IReceiver>& Receiver) override;
    /// The manager's answer for the envelope; False without a manager.
    bool Send(const std::shared_ptr<CEnvelope>& Env, const std::u16string& MngAddress) override;

private:
    // Reached only through IDispatcher, by the managers that feed this dispatcher.
    bool msgArrived(const std::shared_ptr<CEnvelope>& Env) override;

    std::weak_ptr<IMsgManager> msgManager_;
    CVector<IReceiver> receivers_;
};

} // namespace tarn

#pragma once

#include "tarn/export.h"
#include "tarn/interfaces.h"

#include <memory>
#include <string>

namespace tarn {

/// Delivers each envelope synchronously to the first registered receiver with the envelope's
/// receiver identifier, and passes the receivers' envelopes on to its manager. It owns its
/// receivers and only observes its manager. Create it with std::make_shared: it names itself
/// in the trace routes it stamps.
///
/// Receivers are filed by the identifier they give, so that finding one costs the same however
/// many others there are. A delivery asks the receivers filed under the envelope's identifier
/// afresh, the first registered first; when none of them gives it any more, every receiver is
/// asked in order of registration and filed anew, so that one that has taken another
/// identifier since it registered is found under the new one.
class TARN_EXPORT CSinchronusAndSequentialDispatcher
    : public IDispatcher,
      public std::enable_shared_from_this<CSinchronusAndSequentialDispatcher> {
public:
    CSinchronusAndSequentialDispatcher();
    ~CSinchronusAndSequentialDispatcher() override;

    /// The manager through which Send goes, or none when it is unset or gone.
    std::shared_ptr<IMsgManager> MsgManager() const override;
    /// Sets the manager (observed, not owned); the manager's dispatcher is set apart.
    void setMsgManager(const std::shared_ptr<IMsgManager>& manager) override;
    /// Appends the receiver, duplicates included; always True. It is asked for its identifier
    /// here: an error raised by its getObjectID passes to the caller and registers nothing.
    bool Register(const std::shared_ptr<IReceiver>& Receiver) override;
    /// Removes the first registration of that very object; True also when there was none.
    bool UnRegister(const std::shared_ptr<IReceiver>& Receiver) override;
    /// The manager's answer for the envelope; False without a manager.
    bool Send(const std::shared_ptr<CEnvelope>& Env, const std::u16string& MngAddress) override;

private:
    // Reached only through IDispatcher, by the managers that feed this dispatcher.
    bool msgArrived(const std::shared_ptr<CEnvelope>& Env) override;

    // The manager and the registrations, kept out of this header so that they can change
    // without changing the layout of the class.
    struct TARN_HIDDEN Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tarn

#pragma once

#include "tarn/export.h"

#include <memory>
#include <string>

// The four abstract roles that meet in every exchange. Objects are held by std::shared_ptr and
// compared by identity.

namespace tarn {

class CEnvelope;
class IMsgManager;

/// Every object that sends envelopes.
class TARN_EXPORT ISender {
public:
    virtual ~ISender() = default;
    /// The sender's object identifier.
    virtual std::u16string getObjectID() const = 0;
};

/// Every object that can be registered on a dispatcher and receive envelopes.
class TARN_EXPORT IReceiver {
public:
    virtual ~IReceiver() = default;
    /// The receiver's object identifier, asked afresh for every delivery.
    virtual std::u16string getObjectID() const = 0;
    /// Takes an arriving envelope; may send, register or unregister from inside.
    virtual void msgArrived(const std::shared_ptr<CEnvelope>& Env) = 0;
};

/// The last hop of an envelope, and the door through which its receivers send.
class TARN_EXPORT IDispatcher {
public:
    virtual ~IDispatcher() = default;
    virtual std::shared_ptr<IMsgManager> MsgManager() const = 0;
    /// The dispatcher only observes its manager; the application keeps the manager alive.
    virtual void setMsgManager(const std::shared_ptr<IMsgManager>& manager) = 0;
    virtual bool Register(const std::shared_ptr<IReceiver>& Receiver) = 0;
    virtual bool UnRegister(const std::shared_ptr<IReceiver>& Receiver) = 0;
    /// Delivers to the first registered receiver with the envelope's receiver identifier;
    /// raises the library's error for none.
    virtual bool msgArrived(const std::shared_ptr<CEnvelope>& Env) = 0;
    /// Hands the envelope to the manager; False without one.
    virtual bool Send(const std::shared_ptr<CEnvelope>& Env, const std::u16string& MngAddress) = 0;
};

/// Routes envelopes between dispatchers, in-process or over TCP.
class TARN_EXPORT IMsgManager {
public:
    virtual ~IMsgManager() = default;
    virtual std::shared_ptr<IDispatcher> Dispatcher() const = 0;
    /// The manager owns its dispatcher.
    virtual void setDispatcher(const std::shared_ptr<IDispatcher>& dispatcher) = 0;
    virtual std::u16string getAddress() const = 0;
    /// Delivers locally for its own or the empty address, otherwise passes the envelope on;
    /// raises the library's error when `Env` is none.
    virtual bool Send(const std::shared_ptr<CEnvelope>& Env, const std::u16string& MngAddress) = 0;
    /// True when an answer that this manager delivered from the address `From` may stand for a
    /// call sent to the address `To` (empty for this manager): by default when both name the
    /// same manager.
    virtual bool MayAnswerFor(const std::u16string& From, const std::u16string& To) const {
        return From == (To.empty() ? getAddress() : To);
    }
};

} // namespace tarn

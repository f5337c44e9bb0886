#pragma once

#include "tarn/export.h"
#include "tarn/interfaces.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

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

    // Registrations are numbered in the order they were made.
    using Order = uint64_t;
    struct Registration {
        std::shared_ptr<IReceiver> receiver;
        std::u16string identifier; // the one it gave when last asked
    };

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

    std::weak_ptr<IMsgManager> msgManager_;
    std::map<Order, Registration> registrations_;
    Order nextOrder_ = 0;
    // Counts the registrations made and removed, so that a walk knows when its place may have
    // gone while a receiver answered.
    uint64_t registrationChanges_ = 0;
    // Identifiers compared by their bytes in one go, rather than unit by unit: every delivery
    // compares the one it looks for with those filed.
    struct SameIdentifier {
        bool operator()(const std::u16string& a, const std::u16string& b) const;
    };
    // The registrations by identifier, and those of each receiver, each in order.
    std::unordered_map<std::u16string, std::vector<Order>, std::hash<std::u16string>,
                       SameIdentifier>
        byIdentifier_;
    std::unordered_map<const IReceiver*, std::vector<Order>> byReceiver_;
};

} // namespace tarn

#pragma once

#include "tarn/export.h"
#include "tarn/interfaces.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarn {

/// Routes envelopes inside the process: to its own dispatcher, or in one hop to the
/// dispatchers of the peers registered with it. The very envelope object is handed over. It
/// owns its dispatcher and only observes its peers. Create it with std::make_shared: it names
/// itself in the trace routes it stamps.
class TARN_EXPORT CLocalManager : public IMsgManager,
                                  public std::enable_shared_from_this<CLocalManager> {
public:
    /// A manager with the address "LocalManager|" and a unique identifier.
    CLocalManager();

    /// The dispatcher this manager feeds, or none.
    std::shared_ptr<IDispatcher> Dispatcher() const override;
    /// Sets (and owns) the dispatcher; the dispatcher's manager is set apart.
    void setDispatcher(const std::shared_ptr<IDispatcher>& dispatcher) override;
    /// The address fixed at creation.
    std::u16string getAddress() const override;
    /// Delivers locally for the empty or its own address, otherwise to every registered peer
    /// with that address; True when the last delivery was taken by a receiver. Raises
    /// UnKnownTarnException when `Env` is none.
    bool Send(const std::shared_ptr<CEnvelope>& Env, const std::u16string& MngAddress) override;
    /// True when `From` names the manager `To` (this one when empty).
    bool MayAnswerFor(const std::u16string& From, const std::u16string& To) const override;
    /// The number of peer registrations, duplicates included.
    int32_t getKnownManagerNumber() const;
    /// Lets this manager send to `OtherManager` (one way); duplicates are kept. Always True.
    bool Register(const std::shared_ptr<CLocalManager>& OtherManager);
    /// Removes the first registration of that very manager; True also when there was none.
    bool UnRegister(const std::shared_ptr<CLocalManager>& OtherManager);
    /// The position, from 1, of the first registration of that manager, or 0.
    int32_t IsRegistered(const std::shared_ptr<CLocalManager>& OtherManager) const;

private:
    // Hands the envelope to the manager's own dispatcher; peers call it, never Send, so a
    // manager does not forward to the peers of its peers. The reference to the manager given is
    // the one stamped on the trace route.
    static bool DeliverLocally(std::shared_ptr<CLocalManager> manager,
                               const std::shared_ptr<CEnvelope>& Env);

    using KnownManagers = std::vector<std::weak_ptr<CLocalManager>>;
    KnownManagers::const_iterator
    findKnownManager(const std::shared_ptr<CLocalManager>& manager) const;

    std::shared_ptr<IDispatcher> dispatcher_;
    // Peers are observed, so that managers registered both ways do not keep each other alive.
    // A peer that is gone keeps its entry (it still counts) but takes no envelopes.
    KnownManagers knownManagers_;
    // The one text that the trace routes this manager stamps share.
    std::shared_ptr<const std::u16string> address_;
};

} // namespace tarn

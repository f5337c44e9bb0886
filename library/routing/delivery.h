#pragma once

#include "tarn/envelope.h"

#include <memory>
#include <utility>

// The one way every message manager hands an envelope to its own dispatcher, whether it was
// sent to the manager's own or the empty address or arrived from another manager. Inline, so
// that managers in libraries of their own deliver through it too.

namespace tarn {

// Stamps `manager` on the trace route as the manager that delivered the envelope and hands it
// to `dispatcher`; its answer is the result. False, with nothing stamped, when there is no
// dispatcher. The dispatcher is taken by value: a receiver may replace the manager's dispatcher,
// or drop the manager, while it delivers.
inline bool deliverLocally(std::shared_ptr<IMsgManager> manager,
                           std::shared_ptr<IDispatcher> dispatcher,
                           const std::shared_ptr<CEnvelope>& envelope) {
    if (!dispatcher)
        return false;
    envelope->stampedTraceRoute().setLocalMsgManager(std::move(manager));
    return dispatcher->msgArrived(envelope);
}

// Delivers an envelope that arrived from the manager at `from`, which the trace route names as
// the address a reply goes to.
template <class Address>
bool deliverArrived(std::shared_ptr<IMsgManager> manager, std::shared_ptr<IDispatcher> dispatcher,
                    const std::shared_ptr<CEnvelope>& envelope, Address&& from) {
    if (!dispatcher)
        return false;
    envelope->stampedTraceRoute().setRemoteMsgManagerAddress(std::forward<Address>(from));
    return deliverLocally(std::move(manager), std::move(dispatcher), envelope);
}

} // namespace tarn

#pragma once

#include "tarn/byte_layer.h"
#include "tarn/export.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

// What a skeleton knows of the call it serves, for the servant that runs it and for the
// authoriser that decides whether it runs at all.

namespace tarn {

/// One call being served. Its views are valid while the call is served.
struct CallContext {
    /// The method called, by name.
    std::u16string_view method;
    /// The address of the manager the call came from ("IP:port"; empty for a call from the
    /// skeleton's own manager).
    std::u16string_view callerManager;
    /// Who the caller proved to be with a verified certificate; none on a plain link. A copy,
    /// so that it outlives a connection that ends while a servant waits.
    std::optional<PeerIdentity> callerIdentity;
};

/// The call that the servant running on this thread serves; none outside a servant's call. A
/// servant that waits and serves a nested call sees that one until it returns.
TARN_EXPORT const CallContext* currentCall();

/// Decides whether a call may run: true allows it, false refuses it.
using Authoriser = std::function<bool(const CallContext&)>;

/// An authoriser of fixed rules: each identity (a certificate's common name, DNS name or URI)
/// may call the methods it is allowed, "*" standing for all. A call without an identity, or
/// whose identity has no rule for the method, is refused.
class TARN_EXPORT MethodPolicy {
public:
    /// Allows `identity` to call `method` ("*": every method).
    MethodPolicy& allow(std::string identity, std::u16string method);
    /// Whether the rules allow the call.
    bool operator()(const CallContext& call) const;

private:
    bool allows(const std::string& identity, std::u16string_view method) const;

    std::unordered_map<std::string, std::unordered_set<std::u16string>> rules_;
};

class CEnvelope;

/// The context of the call to `method` that `call` carries: its caller's manager address from
/// the trace route and, when it came over a protected connection of a CTcpManager, the
/// caller's identity. What the generic skeleton gives its authoriser; a hand-written skeleton
/// uses it the same way.
TARN_EXPORT CallContext callContextOf(const CEnvelope& call, std::u16string_view method);

/// Makes a call the current one (currentCall) while it lives, the one before it again after.
class TARN_EXPORT ServingCall {
public:
    /// Serves the call to `method` that `call` carries; its context is made by callContextOf
    /// only when someone asks for it, so a call nobody asks about costs nothing more.
    ServingCall(const CEnvelope& call, std::u16string_view method);
    /// Serves a call whose context is made already.
    explicit ServingCall(const CallContext& call);
    ~ServingCall();
    ServingCall(const ServingCall&) = delete;
    ServingCall& operator=(const ServingCall&) = delete;

    /// The context of the call served.
    const CallContext& context() const;

private:
    const CEnvelope* envelope_ = nullptr;
    std::u16string_view method_;
    mutable std::optional<CallContext> made_;
    const CallContext* given_ = nullptr;
    const ServingCall* outer_;
};

/// The text of the remote error that answers a refused call: "CallRefused 10707: " and the
/// method's name. The caller's stub raises it as CallRefusedException.
TARN_EXPORT std::u16string callRefusalText(std::u16string_view method);

} // namespace tarn

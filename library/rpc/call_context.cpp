#include "tarn/call_context.h"

#include "tarn/envelope.h"
#include "tarn/tcp_manager.h"
#include "tarn/text.h"
#include "tarn/utilities.h"

namespace tarn {

namespace {

// Plain data without a destructor, so reaching it costs no check of the thread's set-up.
thread_local const ServingCall* current = nullptr;

} // namespace

const CallContext* currentCall() {
    return current ? &current->context() : nullptr;
}

ServingCall::ServingCall(const CEnvelope& call, std::u16string_view method)
    : envelope_(&call), method_(method), outer_(current) {
    current = this;
}

ServingCall::ServingCall(const CallContext& call) : given_(&call), outer_(current) {
    current = this;
}

ServingCall::~ServingCall() {
    current = outer_;
}

const CallContext& ServingCall::context() const {
    if (given_)
        return *given_;
    if (!made_)
        made_ = callContextOf(*envelope_, method_);
    return *made_;
}

CallContext callContextOf(const CEnvelope& call, std::u16string_view method) {
    CallContext context{method, {}, std::nullopt};
    const auto& trace = call.TraceRoute();
    if (!trace)
        return context;
    context.callerManager = trace->RemoteMsgManagerAddress();
    if (const auto* manager = dynamic_cast<const CTcpManager*>(trace->LocalMsgManager().get()))
        if (const PeerIdentity* who = manager->PeerIdentityOf(trace->RemoteMsgManagerAddress()))
            context.callerIdentity = *who;
    return context;
}

std::u16string callRefusalText(std::u16string_view method) {
    return u"CallRefused " + decimal(CallRefusedException) + u": " + std::u16string(method);
}

MethodPolicy& MethodPolicy::allow(std::string identity, std::u16string method) {
    rules_[std::move(identity)].insert(std::move(method));
    return *this;
}

bool MethodPolicy::allows(const std::string& identity, std::u16string_view method) const {
    const auto found = rules_.find(identity);
    return found != rules_.end() &&
           (found->second.contains(u"*") || found->second.contains(std::u16string(method)));
}

bool MethodPolicy::operator()(const CallContext& call) const {
    const auto& who = call.callerIdentity;
    if (!who)
        return false;
    return who->anyName([&](const std::string& name) { return allows(name, call.method); });
}

} // namespace tarn

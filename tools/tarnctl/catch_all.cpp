#include "catch_all.h"

#include "manager.h"

namespace tarnctl {

bool CatchAllDispatcher::msgArrived(const std::shared_ptr<tarn::CEnvelope>& Env) {
    Env->stampedTraceRoute().setLocalDispatcher(shared_from_this());
    handler_(Env);
    return true;
}

bool CatchAllDispatcher::Send(const std::shared_ptr<tarn::CEnvelope>& Env,
                              const std::u16string& MngAddress) {
    auto manager = manager_.lock();
    // The manager is held weakly, so a send returns false before one is set or after it is gone.
    return manager && manager->Send(Env, MngAddress);
}

ExitCode takeEverything(SignalLoop& loop, uint16_t port, const std::optional<std::u16string>& ip,
                        const std::optional<TlsFiles>& tls, const std::optional<NatsPlace>& nats,
                        CatchAllDispatcher::Handler handler) {
    return serveUntilSignal(loop, std::make_shared<CatchAllDispatcher>(std::move(handler)), port,
                            ip, tls, nats);
}

} // namespace tarnctl

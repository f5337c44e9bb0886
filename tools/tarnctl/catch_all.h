#pragma once

#include "command_line.h"
#include "exit_codes.h"
#include "signal_loop.h"

#include <tarn/envelope.h>
#include <tarn/interfaces.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarnctl {

// A dispatcher that hands every arriving envelope to one handler, whatever its receiver
// identifier: the listening subcommands take whatever comes. It keeps no receivers. Create it
// with std::make_shared: it names itself in the trace routes it stamps.
class CatchAllDispatcher : public tarn::IDispatcher,
                           public std::enable_shared_from_this<CatchAllDispatcher> {
public:
    using Handler = std::function<void(const std::shared_ptr<tarn::CEnvelope>&)>;

    explicit CatchAllDispatcher(Handler handler) : handler_(std::move(handler)) {}

    std::shared_ptr<tarn::IMsgManager> MsgManager() const override { return manager_.lock(); }
    void setMsgManager(const std::shared_ptr<tarn::IMsgManager>& manager) override {
        manager_ = manager;
    }
    // Receivers have no place here: every envelope goes to the handler.
    bool Register(const std::shared_ptr<tarn::IReceiver>&) override { return false; }
    bool UnRegister(const std::shared_ptr<tarn::IReceiver>&) override { return false; }
    bool msgArrived(const std::shared_ptr<tarn::CEnvelope>& Env) override;
    bool Send(const std::shared_ptr<tarn::CEnvelope>& Env,
              const std::u16string& MngAddress) override;

private:
    Handler handler_;
    std::weak_ptr<tarn::IMsgManager> manager_;
};

// Listens on `port` (and `ip`, when given; with TLS when `tls` is), or on NATS at `nats`, and
// hands every envelope that arrives to `handler` until SIGINT or SIGTERM: Done then,
// Unavailable when the port cannot be opened or the NATS servers cannot be reached.
ExitCode takeEverything(SignalLoop& loop, uint16_t port, const std::optional<std::u16string>& ip,
                        const std::optional<TlsFiles>& tls, const std::optional<NatsPlace>& nats,
                        CatchAllDispatcher::Handler handler);

} // namespace tarnctl

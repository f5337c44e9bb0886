#include "catch_all.h"
#include "commands.h"
#include "json.h"
#include "manager.h"

#include <tarn/call_context.h>
#include <tarn/text.h>

namespace tarnctl {

ExitCode run(const ListenCommand& command, SignalLoop& loop) {
    return takeEverything(
        loop, command.port, command.ip, command.tls, command.nats,
        [&command](const std::shared_ptr<tarn::CEnvelope>& envelope) {
            // The common name of the peer's verified certificate; empty on a plain link.
            const auto peer = tarn::callContextOf(*envelope, u"").callerIdentity;
            const std::u16string identity = peer ? tarn::fromUtf8(peer->commonName) : u"";
            printLine(jsonObject({{"from", envelope->Sender()->getObjectID()},
                                  {"to", envelope->Receiver()->getObjectID()},
                                  {"message", envelope->Message()},
                                  {"peer", envelope->TraceRoute()->RemoteMsgManagerAddress()},
                                  {"identity", identity}}));
            if (command.reply && !envelope->Replay(*command.reply)) {
                complain(u"the reply to " + envelope->TraceRoute()->RemoteMsgManagerAddress() +
                         u" could not be sent");
            }
        });
}

} // namespace tarnctl

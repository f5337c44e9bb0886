#include "commands.h"
#include "manager.h"
#include "nats_link.h"

#include <tarn/dispatcher.h>
#include <tarn/utilities.h>

namespace tarnctl {

ExitCode run(const SendCommand& command, SignalLoop& loop) {
    auto envelope = tarn::TarnUtilities::CreateStrEnvelope(
        std::make_shared<NamedSender>(command.from), command.receiver, command.message);
    if (command.nats) {
        auto link = connectNats(std::make_shared<tarn::CSinchronusAndSequentialDispatcher>(),
                                *command.nats);
        if (!link) {
            return NotSent;
        }
        if (!link->manager()->Send(envelope, command.address)) {
            complain(link->lastError());
            return NotSent;
        }
        return link->flush();
    }
    auto manager = makeManager(std::make_shared<tarn::CSinchronusAndSequentialDispatcher>(),
                               command.localPort);
    if (!manager->Send(envelope, command.address)) {
        complain(manager->LastError().empty() ? u"cannot send to " + command.address
                                              : manager->LastError());
        return NotSent;
    }
    return awaitWritten(loop, *manager, command.address);
}

} // namespace tarnctl

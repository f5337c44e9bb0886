#include "commands.h"
#include "manager.h"
#include "nats_link.h"

#include <tarn/dispatcher.h>
#include <tarn/envelope.h>
#include <tarn/text.h>
#include <tarn/utilities.h>

namespace tarnctl {

ExitCode run(const SendCommand& command, SignalLoop& loop) {
    auto envelope = tarn::TarnUtilities::CreateStrEnvelope(
        std::make_shared<NamedSender>(command.from), command.receiver, command.message);
    if (command.nats) {
        auto link = connectNats(std::make_shared<tarn::CSinchronusAndSequentialDispatcher>(),
                                *command.nats);
        // The payload is UTF-8 there: every character goes as it is.
        if (!link->manager()->Send(envelope, command.address)) {
            complain(withReason(link->lastError(), u"the NATS manager did not take the envelope"));
            return NotSent;
        }
        return link->flush();
    }
    auto manager = makeManager(std::make_shared<tarn::CSinchronusAndSequentialDispatcher>(),
                               command.localPort, command.tls);
    const std::u16string wire = envelope->toString();
    warnOfReplaced(tarn::windows1252Replacements(wire));
    if (!manager->Send(envelope, command.address)) {
        complainNotTaken(*manager, command.address, u"the envelope");
        return NotSent;
    }
    return finishSending(loop, *manager, command.address, framedSize(wire));
}

} // namespace tarnctl

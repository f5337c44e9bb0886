/*
 * Prints each envelope as a line of JSON on stdout and answers it when the command holds a reply.
 * takeEverything does the receiving and returns the exit code; the lambda only handles one
 * envelope at a time. A reply that fails is reported on stderr and does not end the listening.
 */
#include "catch_all.h"
#include "commands.h"
#include "json.h"
#include "manager.h"

namespace tarnctl {

ExitCode run(const ListenCommand& command, SignalLoop& loop) {
    return takeEverything(
        loop, command.port, command.ip, command.nats,
        [&command](const std::shared_ptr<tarn::CEnvelope>& envelope) {
            printLine(jsonObject({{"from", envelope->Sender()->getObjectID()},
                                  {"to", envelope->Receiver()->getObjectID()},
                                  {"message", envelope->Message()},
                                  {"peer", envelope->TraceRoute()->RemoteMsgManagerAddress()}}));
            if (command.reply && !envelope->Replay(*command.reply)) {
                complain(u"the reply to " + envelope->TraceRoute()->RemoteMsgManagerAddress() +
                         u" could not be sent");
            }
        });
}

} // namespace tarnctl

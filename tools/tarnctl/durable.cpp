#include "commands.h"
#include "manager.h"
#include "nats_link.h"

#include <tarn/dispatcher.h>

namespace tarnctl {

ExitCode run(const DurableCommand& command, SignalLoop&) {
    auto link =
        connectNats(std::make_shared<tarn::CSinchronusAndSequentialDispatcher>(), command.nats);
    return link->printDurableState(command.name);
}

} // namespace tarnctl

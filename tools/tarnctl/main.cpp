// tarnctl: pokes at a live Tarn system from the command line. See usageText() for the
// subcommands and exit codes.

#include "command_line.h"
#include "commands.h"
#include "manager.h"
#include "nats_link.h"
#include "tls_link.h"

#include <tarn/text.h>

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
    using namespace tarnctl;
    try {
        Command command = parseCommandLine({argv + 1, argv + argc});
        SignalLoop loop;
        return std::visit([&loop](const auto& subcommand) { return run(subcommand, loop); },
                          command);
    } catch (const NatsUnavailable& failure) {
        return failure.code;
    } catch (const TlsUnusable& failure) {
        return failure.code;
    } catch (const UsageError& error) {
        std::cerr << "tarnctl: " << error.what() << "\n\n" << usageText();
        return BadUsage;
    } catch (const std::exception& error) {
        complain(withReason(tarn::fromUtf8(error.what()),
                            u"an unexpected error that came without a description"));
        return Failure;
    }
}

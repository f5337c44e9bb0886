/*
 * Prints the usage on stdout and succeeds, whereas usage errors print it on stderr.
 */
#include "commands.h"

#include <iostream>

namespace tarnctl {

ExitCode run(const HelpCommand&, SignalLoop&) {
    std::cout << usageText();
    return Done;
}

} // namespace tarnctl

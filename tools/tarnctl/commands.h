#pragma once

#include "command_line.h"
#include "exit_codes.h"
#include "signal_loop.h"

// One function per subcommand; each returns the tool's exit code.

namespace tarnctl {

ExitCode run(const SendCommand& command, SignalLoop& loop);
ExitCode run(const CallCommand& command, SignalLoop& loop);
ExitCode run(const DescribeCommand& command, SignalLoop& loop);
ExitCode run(const ListenCommand& command, SignalLoop& loop);
ExitCode run(const ServeSampleCommand& command, SignalLoop& loop);
ExitCode run(const RecordCommand& command, SignalLoop& loop);
ExitCode run(const ReplayCommand& command, SignalLoop& loop);
ExitCode run(const DurableCommand& command, SignalLoop& loop);
ExitCode run(const HelpCommand& command, SignalLoop& loop);

} // namespace tarnctl

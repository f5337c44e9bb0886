#pragma once

// The exit codes of tarnctl. The first four belong to sending and calling; the rest follow
// the usual codes of command-line tools (sysexits).

namespace tarnctl {

enum ExitCode : int {
    Done = 0,
    RemoteError = 1,   // the remote side answered with an error
    TimedOut = 2,      // no answer within the time-out, or the wait was interrupted
    NotSent = 3,       // the envelope could not be handed over or written
    BadUsage = 64,     // the command line does not fit the usage
    BadRecording = 65, // a record file that does not read
    NoInput = 66,      // a record, password or token file that cannot be read
    Unavailable = 69,  // the listening port, or the NATS servers, not to be had
    Failure = 70,      // an error the tool did not expect
    CannotWrite = 73,  // a record file that cannot be written
};

} // namespace tarnctl

"""The exit codes of ``python -m tarn``: those of tarnctl, in one table."""

from __future__ import annotations

import enum

__all__ = ["ExitCode"]


class ExitCode(enum.IntEnum):
    DONE = 0
    REMOTE_ERROR = 1  # the remote side answered with an error
    TIMED_OUT = 2  # no answer within the time-out, or the wait was interrupted
    NOT_SENT = 3  # the call could not be handed over, or its connection was lost
    BAD_USAGE = 64  # the command line does not fit the usage
    NO_INPUT = 66  # a file it was given cannot be used (the TLS certificates and keys)
    FAILURE = 70  # an error the command did not expect

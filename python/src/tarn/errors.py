"""The errors Tarn raises, with the codes and standard texts of the C++ library."""

from __future__ import annotations

__all__ = ["Error", "NotSent", "RemoteError", "Timeout", "RemoteException", "UnKnownRemoteException",
           "TimeOutExpiredException", "standard_text"]

# Codes of the library's errors (an error's number is 0x80040000 plus the code).
TimeOutExpiredException = 10700
TooManyArgumentsForCallByName = 10704
RemoteException = 10705
UnKnownRemoteException = 10706

_STANDARD_TEXTS = {
    TimeOutExpiredException: "TimeOut for Remote Invocation has expired!",
    TooManyArgumentsForCallByName: "CDynamicSkeleton can handle functions whit less then 11 args!",
    RemoteException: "Remote Object generated Exception!",
    UnKnownRemoteException: "Remote Object generated Exception without description!",
}


def standard_text(code: int) -> str:
    """The standard text of a library error code."""
    return _STANDARD_TEXTS[code]


class Error(Exception):
    """Every error of the package. `description` is the full text, as the C++ library gives it."""

    def __init__(self, description: str) -> None:
        super().__init__(description)
        self.description = description


class RemoteError(Error):
    """The remote side answered a call with a failure.

    `code` is ``RemoteException`` when the answer carried a text (`text`, the remote
    description) and ``UnKnownRemoteException`` when it carried none (`text` is empty)."""

    def __init__(self, code: int, text: str) -> None:
        message = f"RemoteException description:\r\n{text}\r\n" if code == RemoteException else ""
        super().__init__(message + standard_text(code))
        self.code = code
        self.text = text


class Timeout(Error, TimeoutError):
    """No result arrived within the time-out."""

    def __init__(self, instance_id: str) -> None:
        super().__init__(
            f"Not found Result for Request:{instance_id}\r\n{standard_text(TimeOutExpiredException)}"
        )
        self.instance_id = instance_id


class NotSent(Error, ConnectionError):
    """An envelope could not be handed over: no connection, or the connection was lost."""

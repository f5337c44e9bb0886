"""The errors Tarn raises, with the codes and standard texts of the C++ library."""

from __future__ import annotations

__all__ = ["Error", "NotSent", "RemoteError", "Timeout", "RemoteException", "UnKnownRemoteException",
           "CallRefusedException", "TimeOutExpiredException", "call_refusal_text", "standard_text"]

# Codes of the library's errors (an error's number is 0x80040000 plus the code).
TimeOutExpiredException = 10700
TooManyArgumentsForCallByName = 10704
RemoteException = 10705
UnKnownRemoteException = 10706
CallRefusedException = 10707

_STANDARD_TEXTS = {
    TimeOutExpiredException: "TimeOut for Remote Invocation has expired!",
    TooManyArgumentsForCallByName: "CDynamicSkeleton can handle functions whit less then 11 args!",
    RemoteException: "Remote Object generated Exception!",
    UnKnownRemoteException: "Remote Object generated Exception without description!",
    CallRefusedException: "The caller may not call this method!",
}


def call_refusal_text(method: str) -> str:
    """The failure text a skeleton answers a call it refuses with: "CallRefused 10707: " and
    the method's name."""
    return f"CallRefused {CallRefusedException}: {method}"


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
    description), ``CallRefusedException`` when that text is a skeleton's refusal of the
    call (the caller may not call the method), and ``UnKnownRemoteException`` when it carried
    none (`text` is empty)."""

    def __init__(self, code: int, text: str) -> None:
        message = {
            RemoteException: f"RemoteException description:\r\n{text}\r\n",
            CallRefusedException: f"{text}\r\n",
        }.get(code, "")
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

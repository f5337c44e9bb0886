"""Tarn from Python: envelopes, remote calls and the wire, in the standard library alone.

A second implementation of Tarn's wire: it speaks to the C++ library's managers, stubs and
skeletons over TCP. Start with `Manager` (asyncio), `Stub` and `Skeleton`, or `connect` for a
blocking client."""

from .blocking import Client, connect
from .errors import Error, NotSent, RemoteError, Timeout
from .manager import Arrival, Connection, Manager, Statistics
from .rpc import DESCRIBE, Skeleton, Stub
from .tls import PeerIdentity, TlsSettings
from .wire import Envelope, MethodDescription, Value

__all__ = [
    "DESCRIBE",
    "Arrival",
    "Client",
    "Connection",
    "Envelope",
    "Error",
    "Manager",
    "MethodDescription",
    "NotSent",
    "PeerIdentity",
    "RemoteError",
    "Skeleton",
    "Statistics",
    "Stub",
    "Timeout",
    "TlsSettings",
    "Value",
    "connect",
]

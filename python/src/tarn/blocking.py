"""A blocking client for scripts that do not use asyncio: a socket of its own, no event loop."""

from __future__ import annotations

import math
import select
import socket
import struct
import time
from types import TracebackType

from .errors import NotSent, Timeout
from .framing import DEFAULT_LIMIT, EnvelopeReader, frame
from .manager import DEFAULT_WRITE_LIMIT, Statistics, leaving_socket, parse_address
from .rpc import DESCRIBE, CallWriter, methods_of, outcome, unique_name
from .wire import Envelope, MethodDescription, Result, Value, read_result

__all__ = ["Client", "connect"]

_READ = select.POLLIN
_READ_WRITE = select.POLLIN | select.POLLOUT
#: The longest `close` waits for what was sent to go out.
_CLOSE_TIMEOUT = 5.0
#: The longest one wait on the socket; longer time-outs take several.
_LONGEST_WAIT = 86400.0


class Client:
    """A connection to one manager, used without asyncio: each operation waits on the socket
    until it is done or its time-out passes.

    Results arrive under `stub_id`, matched to the call that waits by its InstanceID; a late
    answer of a call that timed out is dropped. Results that do not read are dropped and
    counted in `dropped`, malformed input in `statistics`; envelopes for other receivers are
    dropped. Input is read while output waits, so a peer that answers while it reads cannot
    block the client."""

    def __init__(
        self,
        address: str,
        *,
        local_port: int | None = None,
        timeout: float = 10.0,
        limit: int = DEFAULT_LIMIT,
        write_limit: int = DEFAULT_WRITE_LIMIT,
    ) -> None:
        self.address = address
        self.stub_id = unique_name("tarn.py|")
        self.write_limit = write_limit
        self.statistics = Statistics()
        self.dropped = 0
        self._reader = EnvelopeReader(limit)
        self._writers: dict[str, CallWriter] = {}
        self._unsent = b""
        self._awaited = ""
        self._result: Result | None = None
        # A blocking read waits at most this long, the socket's receive time-out.
        self._receive_wait = math.inf
        self._call_timeout: float | None = None
        self._socket = _connect(address, local_port, timeout)
        self._poll = select.poll()
        self._poll.register(self._socket, _READ)

    def call(self, skeleton: str, method: str, *arguments: Value, timeout: float = 10.0) -> Value:
        """Calls `method` of the skeleton `skeleton`; see ``Stub.call``."""
        deadline = time.monotonic() + timeout
        if timeout != self._call_timeout:
            self._wait_at_most(timeout)
        writer = self._writers.get(skeleton)
        if writer is None:
            writer = self._writers[skeleton] = CallWriter(self.stub_id, skeleton)
        self._awaited = instance_id = unique_name("CProcedure|")
        try:
            self._write(writer.frame(instance_id, method, arguments))
            while self._result is None:
                if not self._turn(deadline):
                    raise Timeout(instance_id)
            return outcome(self._result)
        finally:
            self._awaited = ""
            self._result = None

    def describe(self, skeleton: str, *, timeout: float = 10.0) -> list[MethodDescription]:
        """The methods the skeleton `skeleton` publishes; see ``Stub.describe``."""
        return methods_of(self.call(skeleton, DESCRIBE, timeout=timeout), skeleton)

    def send(self, receiver: str, message: str, *, sender: str = "tarn.py", timeout: float = 10.0) -> None:
        """Sends one envelope to `receiver`; it goes out at once, and `close` waits for it.
        Waits while more than the write limit is unsent; NotSent when that lasts `timeout`."""
        deadline = time.monotonic() + timeout
        self._write(frame(Envelope(sender, receiver, message)))
        while len(self._unsent) > self.write_limit:
            if not self._turn(deadline):
                raise NotSent(f"{self.address} does not read what is sent to it")

    def close(self) -> None:
        """Closes the connection once what was sent has gone out, or after five seconds."""
        try:
            deadline = time.monotonic() + _CLOSE_TIMEOUT
            while self._unsent and self._turn(deadline):
                pass
        except NotSent:
            pass  # the peer is gone: nothing more can go out
        finally:
            self._socket.close()

    def __enter__(self) -> Client:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, trace: TracebackType | None
    ) -> None:
        self.close()

    def _write(self, data: bytes) -> None:
        """Writes what the socket takes now; the rest goes out while the client waits."""
        if not self._unsent:
            sent = self._send(data)
            if sent == len(data):
                return
            self._poll.modify(self._socket, _READ_WRITE)
            data = data[sent:]
        self._unsent += data

    def _send(self, data: bytes) -> int:
        try:
            return self._socket.send(data, socket.MSG_DONTWAIT)
        except BlockingIOError:
            return 0
        except OSError as error:
            raise NotSent(f"the connection to {self.address} was lost: {error.strerror or error}") from error

    def _turn(self, deadline: float) -> bool:
        """Waits until the socket can be read or the unsent bytes written, and does it. False
        when the deadline passed first."""
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            return False
        flags = 0
        if self._unsent or remaining < self._receive_wait:
            ready = self._poll.poll(math.ceil(min(remaining, _LONGEST_WAIT) * 1000))
            if not ready:
                return False
            events = ready[0][1]
            if events & select.POLLOUT:
                sent = self._send(self._unsent)
                self._unsent = self._unsent[sent:]
                if not self._unsent:
                    self._poll.modify(self._socket, _READ)
            if events == select.POLLOUT:
                return True
            flags = socket.MSG_DONTWAIT
        # Else a blocking read, which the socket's receive time-out ends before the deadline:
        # one system call fewer than a poll and a read.
        try:
            data = self._socket.recv(1 << 16, flags)
        except BlockingIOError:
            return True
        except OSError as error:
            raise NotSent(f"the connection to {self.address} was lost: {error.strerror or error}") from error
        if not data:
            raise NotSent(f"the connection to {self.address} was lost")
        self._take(data)
        return True

    def _wait_at_most(self, timeout: float) -> None:
        """Sets the socket's receive time-out a little under a call's `timeout`, so that the
        first wait of such a call ends before its deadline."""
        self._call_timeout = timeout
        self._receive_wait = min(timeout, _LONGEST_WAIT) * 0.99
        seconds, fraction = divmod(self._receive_wait, 1.0)
        # Never zero, which would mean no time-out.
        timeval = struct.pack("@ll", int(seconds), max(1, int(fraction * 1e6)))
        self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, timeval)

    def _take(self, data: bytes) -> None:
        reader = self._reader
        for envelope in reader.feed(data):
            if envelope.receiver != self.stub_id:
                continue
            result = read_result(envelope.message)
            if result is None:
                self.dropped += 1
            elif result.instance_id == self._awaited:
                self._result = result
        if reader.passed_over or reader.dropped:
            self.statistics.passed_over += reader.passed_over
            self.statistics.malformed_bytes += reader.dropped
            reader.passed_over = reader.dropped = 0


def _connect(address: str, local_port: int | None, timeout: float) -> socket.socket:
    host, port = parse_address(address)
    try:
        sock = leaving_socket(host, local_port)
        try:
            sock.settimeout(timeout)
            sock.connect((host, port))
            # Blocking from here on; every wait is a poll against a deadline.
            sock.settimeout(None)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except BaseException:
            sock.close()
            raise
    except OSError as error:
        raise NotSent(f"cannot connect to {address}: {error.strerror or error}") from error
    return sock


def connect(address: str, *, local_port: int | None = None, timeout: float = 10.0) -> Client:
    """A blocking client of the manager at `address`: ``tarn.connect(a).call(skeleton, ...)``.
    Raises NotSent when the connection cannot be made."""
    return Client(address, local_port=local_port, timeout=timeout)

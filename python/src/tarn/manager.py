"""Envelopes over TCP with asyncio: a manager that listens, connects, sends and receives."""

from __future__ import annotations

import asyncio
import collections
import ipaddress
import socket
from collections.abc import Awaitable, Callable
from dataclasses import dataclass, field
from typing import Any

from .errors import NotSent
from .framing import DEFAULT_LIMIT, EnvelopeReader, frame
from .tls import PeerIdentity, TlsSettings
from .wire import Envelope

__all__ = ["Arrival", "Connection", "Handler", "Manager", "Statistics", "leaving_socket", "parse_address"]

#: Bytes a connection may hold unwritten before its senders wait (and it stops being read).
DEFAULT_WRITE_LIMIT = 1 << 20
#: Arrivals the async iterator may hold before the manager stops reading its connections.
DEFAULT_QUEUE_LIMIT = 1024
#: The most bytes one read of a connection takes.
_READ_SIZE = 1 << 16


def parse_address(address: str) -> tuple[str, int]:
    """The IP and port of a manager address ``IP:PORT``; ValueError for anything else."""
    host, colon, port = address.rpartition(":")
    if not colon or not port.isdigit() or not port.isascii() or int(port) > 65535:
        raise ValueError(f"{address!r} is no manager address (IP:PORT)")
    return str(ipaddress.IPv4Address(host)), int(port)


def leaving_socket(host: str, local_port: int | None) -> socket.socket:
    """A TCP socket for a connection to `host`, bound to `local_port` when given (with address
    and port reuse, so that a port of another listener is allowed)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if local_port is None:
        return sock
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        sock.bind(("127.0.0.1" if host.startswith("127.") else "0.0.0.0", local_port))
    except BaseException:
        sock.close()
        raise
    return sock


@dataclass
class Statistics:
    """What a manager dropped of what its peers sent."""

    #: Bytes of received text that could not begin an envelope, dropped (line ends between
    #: envelopes aside).
    malformed_bytes: int = 0
    #: Envelopes longer than the limit, passed over unread.
    passed_over: int = 0
    #: Exceptions raised by the application's handlers, reported to the loop's handler.
    handler_errors: int = 0


@dataclass(frozen=True, slots=True)
class Arrival:
    """An envelope that arrived, and the connection it came on."""

    envelope: Envelope
    connection: Connection

    async def reply(self, message: str, sender: str | None = None) -> None:
        """Answers the envelope's sender on the connection it came on; from its receiver unless
        `sender` is given."""
        await self.connection.send(self.envelope.reply(message, sender))


#: What a receiver does with an arrival; a coroutine it returns runs as a task of its own.
Handler = Callable[[Arrival], Awaitable[None] | None]


class Connection(asyncio.BufferedProtocol):
    """One TCP connection of a manager, known by the address of its other end.

    Its unread input is bounded by the manager's limit, its unwritten output by the write
    limit: past that, `send` waits until the peer reads, and the connection is not read
    meanwhile. Owned by its manager; made only by it.

    It reads into a buffer of its own, as a fresh buffer of the transport's reading size for
    every read costs more than the read itself."""

    def __init__(self, manager: Manager, address: str | None) -> None:
        self.manager = manager
        #: The key of the connection: the address connected to, or the peer's IP:PORT.
        self.address = address or ""
        self.closed: asyncio.Future[None] = manager.loop.create_future()
        #: The names of the peer's verified certificate; None on a plain link, or when the
        #: peer presented none.
        self.identity: PeerIdentity | None = None
        self._transport: asyncio.Transport | None = None
        self._reader = EnvelopeReader(manager.limit)
        self._buffer = bytearray(_READ_SIZE)
        self._drained: asyncio.Future[None] | None = None
        self._reading_paused = False

    # asyncio.Protocol

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        assert isinstance(transport, asyncio.Transport)
        self._transport = transport
        transport.set_write_buffer_limits(high=self.manager.write_limit)
        self.identity = PeerIdentity.of(transport.get_extra_info("peercert"))
        if not self.address:
            host, port = transport.get_extra_info("peername")[:2]
            self.address = f"{host}:{port}"
        self.manager._attach(self)

    def get_buffer(self, sizehint: int) -> bytearray:
        return self._buffer

    def buffer_updated(self, nbytes: int) -> None:
        reader = self._reader
        manager = self.manager
        for envelope in reader.feed(self._buffer[:nbytes]):
            manager._deliver(Arrival(envelope, self))
        if reader.passed_over or reader.dropped:
            manager.statistics.passed_over += reader.passed_over
            manager.statistics.malformed_bytes += reader.dropped
            reader.passed_over = reader.dropped = 0

    def pause_writing(self) -> None:
        self._drained = self.manager.loop.create_future()
        self._pause_reading(True)

    def resume_writing(self) -> None:
        if self._drained is not None and not self._drained.done():
            self._drained.set_result(None)
        self._drained = None
        self._pause_reading(False)

    def connection_lost(self, exc: Exception | None) -> None:
        if self._drained is not None and not self._drained.done():
            self._drained.set_exception(NotSent(f"the connection to {self.address} was lost"))
        if not self.closed.done():
            self.closed.set_result(None)
        self.manager._detach(self)

    # Sending

    async def send(self, envelope: Envelope) -> None:
        """Writes `envelope`; waits while the output is over the write limit. Raises NotSent
        when the connection is closed or is lost before the output drains."""
        if not self.write(frame(envelope)):
            await self.drained()

    def write(self, data: bytes) -> bool:
        """Writes framed envelopes without waiting; False when the output is over the write
        limit, and the writer should wait until it is `drained`. Raises NotSent when the
        connection is closed."""
        transport = self._transport
        if transport is None or transport.is_closing():
            raise NotSent(f"the connection to {self.address} is closed")
        transport.write(data)
        return self._drained is None

    async def drained(self) -> None:
        """Waits until the output is under the write limit; NotSent when the connection is
        lost first."""
        if self._drained is not None:
            await asyncio.shield(self._drained)

    def close(self) -> None:
        """Closes the connection once what was written has gone out."""
        if self._transport is not None:
            self._transport.close()

    def abort(self) -> None:
        """Closes the connection at once; what was not written yet is lost."""
        if self._transport is not None:
            self._transport.abort()

    def _pause_reading(self, paused: bool) -> None:
        wanted = paused or self.manager._queue_full or self._drained is not None
        if self._transport is None or wanted == self._reading_paused or self._transport.is_closing():
            return
        self._reading_paused = wanted
        if wanted:
            self._transport.pause_reading()
        else:
            self._transport.resume_reading()


@dataclass
class _Queue:
    arrivals: collections.deque[Arrival] = field(default_factory=collections.deque)
    waiter: asyncio.Future[None] | None = None


class Manager:
    """Routes envelopes over TCP: one connection per address, in both directions.

    An arriving envelope goes to the handler registered under its receiver identifier, else to
    `on_envelope`, else to the async iterator (``async for arrival in manager``). Malformed
    input is dropped and counted in `statistics`; it never reaches a handler. Use it on the
    loop that made it, and close it (or use ``async with``).

    With `tls`, every connection it accepts and opens is a TLS one, made with those settings;
    a connection whose handshake fails is never delivered from (`connect` raises NotSent with
    the reason). Raises OSError (ssl.SSLError among them) when the settings cannot be used."""

    def __init__(
        self,
        on_envelope: Handler | None = None,
        *,
        limit: int = DEFAULT_LIMIT,
        write_limit: int = DEFAULT_WRITE_LIMIT,
        queue_limit: int = DEFAULT_QUEUE_LIMIT,
        tls: TlsSettings | None = None,
    ) -> None:
        self.loop = asyncio.get_running_loop()
        self.tls = tls
        self._client_tls = tls.client_context() if tls else None
        self._server_tls = tls.server_context() if tls else None
        self.on_envelope = on_envelope
        #: The most unread bytes a connection holds while an envelope is incomplete.
        self.limit = limit
        self.write_limit = write_limit
        self.queue_limit = queue_limit
        self.statistics = Statistics()
        self._receivers: dict[str, Handler] = {}
        self._connections: dict[str, Connection] = {}
        self._connecting: dict[str, asyncio.Future[Connection]] = {}
        self._all: set[Connection] = set()
        self._tasks: set[asyncio.Task[None]] = set()
        self._queue = _Queue()
        self._queue_full = False
        self._server: asyncio.Server | None = None
        self._address = ""
        self._closing = False

    async def __aenter__(self) -> Manager:
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        await self.close()

    # Listening and connecting

    async def listen(self, host: str = "127.0.0.1", port: int = 0) -> str:
        """Listens on `host` and `port` (0: the kernel chooses) and returns the address."""
        self._server = await self.loop.create_server(
            lambda: Connection(self, None),
            host,
            port,
            reuse_address=True,
            ssl=self._server_tls,
            ssl_handshake_timeout=self.tls.handshake_time_limit if self.tls else None,
        )
        real_host, real_port = self._server.sockets[0].getsockname()[:2]
        self._address = f"{real_host}:{real_port}"
        return self._address

    @property
    def address(self) -> str:
        """The address the manager listens on; empty while it does not."""
        return self._address

    @property
    def port(self) -> int:
        """The port the manager listens on; 0 while it does not."""
        return int(self._address.rpartition(":")[2]) if self._address else 0

    def connection_to(self, address: str) -> Connection | None:
        """The connection to `address`, if one is made."""
        return self._connections.get(address)

    async def connect(self, address: str, *, local_port: int | None = None) -> Connection:
        """The connection to `address`: the one already made, or a new one, leaving from
        `local_port` when given (with address and port reuse, so that a port of another
        listener is allowed). Raises NotSent when the connection cannot be made."""
        existing = self._connections.get(address)
        if existing is not None:
            return existing
        pending = self._connecting.get(address)
        if pending is None:
            pending = self.loop.create_future()
            self._connecting[address] = pending
            try:
                pending.set_result(await self._open(address, local_port))
            except BaseException as error:
                pending.set_exception(error)
                pending.exception()  # retrieved here; callers waiting on it see it raised
            finally:
                del self._connecting[address]
        return await asyncio.shield(pending)

    async def _open(self, address: str, local_port: int | None) -> Connection:
        host, port = parse_address(address)
        tls: dict[str, Any] = {}
        if self.tls is not None:
            tls = {
                "ssl": self._client_tls,
                "server_hostname": self.tls.server_name or host,
                "ssl_handshake_timeout": self.tls.handshake_time_limit,
            }
        try:
            if local_port is None:
                _, connection = await self.loop.create_connection(
                    lambda: Connection(self, address), host, port, **tls
                )
                return connection
            sock = leaving_socket(host, local_port)
            try:
                sock.setblocking(False)
                await self.loop.sock_connect(sock, (host, port))
            except BaseException:
                sock.close()
                raise
            _, connection = await self.loop.create_connection(
                lambda: Connection(self, address), sock=sock, **tls
            )
            return connection
        except OSError as error:
            raise NotSent(f"cannot connect to {address}: {error.strerror or error}") from error

    # Sending

    async def send(self, envelope: Envelope, address: str, *, local_port: int | None = None) -> Connection:
        """Sends `envelope` to the manager at `address`, on its connection (made on first use).
        Returns the connection; raises NotSent when the envelope cannot be handed over."""
        connection = await self.connect(address, local_port=local_port)
        await connection.send(envelope)
        return connection

    # Receiving

    def register(self, receiver_id: str, handler: Handler) -> None:
        """Hands envelopes addressed to `receiver_id` to `handler`."""
        self._receivers[receiver_id] = handler

    def unregister(self, receiver_id: str) -> None:
        self._receivers.pop(receiver_id, None)

    def __aiter__(self) -> Manager:
        return self

    async def __anext__(self) -> Arrival:
        queue = self._queue
        while not queue.arrivals:
            if self._closing:
                raise StopAsyncIteration
            queue.waiter = self.loop.create_future()
            await queue.waiter
        arrival = queue.arrivals.popleft()
        if self._queue_full and len(queue.arrivals) <= self.queue_limit // 2:
            self._set_queue_full(False)
        return arrival

    def _deliver(self, arrival: Arrival) -> None:
        handler = self._receivers.get(arrival.envelope.receiver, self.on_envelope)
        if handler is None:
            queue = self._queue
            queue.arrivals.append(arrival)
            if queue.waiter is not None and not queue.waiter.done():
                queue.waiter.set_result(None)
            if len(queue.arrivals) >= self.queue_limit and not self._queue_full:
                self._set_queue_full(True)
            return
        try:
            outcome = handler(arrival)
        except Exception as error:
            self._report(error, arrival)
            return
        if outcome is not None:
            task = self.loop.create_task(self._run(outcome, arrival))
            self._tasks.add(task)
            task.add_done_callback(self._tasks.discard)

    async def _run(self, outcome: Awaitable[None], arrival: Arrival) -> None:
        try:
            await outcome
        except Exception as error:
            self._report(error, arrival)

    def _report(self, error: Exception, arrival: Arrival) -> None:
        self.statistics.handler_errors += 1
        self.loop.call_exception_handler(
            {"message": "a handler of the Tarn manager raised", "exception": error, "arrival": arrival}
        )

    def _set_queue_full(self, full: bool) -> None:
        self._queue_full = full
        for connection in self._all:
            connection._pause_reading(full)

    # Connections

    def _attach(self, connection: Connection) -> None:
        self._all.add(connection)
        # A newer connection under the same key takes over sending, as the peer expects its
        # answers where it last spoke from.
        self._connections[connection.address] = connection
        if self._queue_full:
            connection._pause_reading(True)

    def _detach(self, connection: Connection) -> None:
        self._all.discard(connection)
        if self._connections.get(connection.address) is connection:
            del self._connections[connection.address]

    async def close(self, timeout: float = 5.0) -> None:
        """Stops listening and closes every connection: what was sent still goes out, for at
        most `timeout` seconds (a peer may never read it); then the rest is dropped."""
        self._closing = True
        if self._server is not None:
            self._server.close()
            self._server = None
        connections = list(self._all)
        for connection in connections:
            connection.close()
        for task in list(self._tasks):
            task.cancel()
        closing = asyncio.gather(*(c.closed for c in connections), *self._tasks, return_exceptions=True)
        try:
            async with asyncio.timeout(timeout):
                await asyncio.shield(closing)
        except TimeoutError:
            for connection in connections:
                connection.abort()
            await closing
        waiter = self._queue.waiter
        if waiter is not None and not waiter.done():
            waiter.set_result(None)

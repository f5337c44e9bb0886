"""What a misbehaving peer gets: malformed input is dropped and counted, never raised into the
application's handlers; an over-long envelope is passed over; a peer that never reads cannot
make the Python side hold unbounded output; a call's time-out holds while the peer sends
garbage."""

from __future__ import annotations

import asyncio
import socket
import threading
import time
from collections.abc import Callable

import pytest
from conftest import WAIT, run_async

import tarn
from tarn.framing import EnvelopeReader, frame
from tarn.wire import read_call, result_body


async def raw_peer(address: str) -> tuple[asyncio.StreamReader, asyncio.StreamWriter]:
    host, port = address.split(":")
    return await asyncio.open_connection(host, int(port))


@run_async
async def test_garbage_and_over_long_envelopes_are_dropped_and_counted() -> None:
    arrived: list[tarn.Envelope] = []
    calls = 0

    def count_call(arrival: tarn.Arrival) -> None:
        nonlocal calls
        calls += 1

    async with tarn.Manager(lambda arrival: arrived.append(arrival.envelope), limit=100) as manager:
        address = await manager.listen()
        skeleton = tarn.Skeleton(manager, "skel", object())
        stub = tarn.Stub(manager, address, "nobody", stub_id="stub")
        _, writer = await raw_peer(address)
        writer.write(
            b"hello there\r\n"
            + frame(tarn.Envelope("a", "b", "x" * 200))  # over the limit: passed over unread
            + b"-x:1\r\n"
            + frame(tarn.Envelope("p", "skel", "not a call"))
            + frame(tarn.Envelope("p", "stub", "1:1:ifno result"))
            + frame(tarn.Envelope("a", "b", "last"))
        )
        await writer.drain()
        for _ in range(1000):
            if arrived:
                break
            await asyncio.sleep(0.01)
        assert arrived == [tarn.Envelope("a", "b", "last")]
        # "hello there", then "-x:1\r": the sign and the letter before a header that breaks.
        assert manager.statistics.malformed_bytes == 11 + 5 and manager.statistics.passed_over == 1
        assert skeleton.dropped == 1 and stub.dropped == 1
        assert manager.statistics.handler_errors == 0 and calls == 0
        writer.close()


@run_async
async def test_call_time_out_holds_while_the_peer_sends_garbage() -> None:
    async def flood(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        await reader.read(1)
        for _ in range(10_000):
            if writer.is_closing():
                break
            writer.write(b"12345:" * 1000 + b"junk\r\n" + frame(tarn.Envelope("s", "x", "y")))
            await writer.drain()

    server = await asyncio.start_server(flood, "127.0.0.1", 0)
    address = "{}:{}".format(*server.sockets[0].getsockname()[:2])
    async with server, tarn.Manager() as manager:
        loop = asyncio.get_running_loop()
        started = loop.time()
        with pytest.raises(tarn.Timeout):
            await tarn.Stub(manager, address, "skel").call("GetSum", 1, 2, timeout=0.5)
        assert loop.time() - started < 10  # a generous bound: the time-out was not lost
        assert manager.statistics.malformed_bytes > 0


@run_async
async def test_a_peer_that_never_reads_holds_senders_back() -> None:
    listening = socket.create_server(("127.0.0.1", 0))
    listening.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    address = "{}:{}".format(*listening.getsockname()[:2])
    async with tarn.Manager(write_limit=64 * 1024) as manager:
        connection = await manager.connect(address)
        message = "m" * 10_000
        sent = 0
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(1):
                for _ in range(100_000):
                    await connection.send(tarn.Envelope("s", "r", message))
                    sent += 1
        transport = connection._transport
        assert transport is not None
        # Held: what waits in the process is bounded by the write limit and one envelope.
        assert transport.get_write_buffer_size() <= 64 * 1024 + len(message) + 20
        assert sent < 1000
        await manager.close(timeout=0.1)
    listening.close()


@run_async
async def test_connection_lost_while_waiting_is_not_sent() -> None:
    async def close_at_once(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        await reader.read(1)
        writer.close()

    server = await asyncio.start_server(close_at_once, "127.0.0.1", 0)
    address = "{}:{}".format(*server.sockets[0].getsockname()[:2])
    async with server, tarn.Manager() as manager:
        with pytest.raises(tarn.NotSent):
            await tarn.Stub(manager, address, "skel").call("GetSum", 1, 2)


@run_async
async def test_a_failing_handler_is_reported_and_reading_goes_on() -> None:
    arrived: list[str] = []

    def handler(arrival: tarn.Arrival) -> None:
        if arrival.envelope.message == "fail":
            raise RuntimeError("the application failed")
        arrived.append(arrival.envelope.message)

    reported: list[object] = []
    asyncio.get_running_loop().set_exception_handler(lambda loop, context: reported.append(context["exception"]))
    async with tarn.Manager(handler) as manager:
        address = await manager.listen()
        _, writer = await raw_peer(address)
        writer.write(frame(tarn.Envelope("a", "b", "fail")) + frame(tarn.Envelope("a", "b", "next")))
        for _ in range(1000):
            if arrived:
                break
            await asyncio.sleep(0.01)
        assert arrived == ["next"] and manager.statistics.handler_errors == 1
        assert isinstance(reported[0], RuntimeError)
        writer.close()


class ScriptedPeer:
    """A manager in a thread of its own that answers the first call it reads with the writes
    `answer` gives for the call's InstanceID and the stub's identifier, then keeps the
    connection open until the test ends."""

    def __init__(self, answer: Callable[[str, str], list[bytes]]) -> None:
        self.listening = socket.create_server(("127.0.0.1", 0))
        self.address = "{}:{}".format(*self.listening.getsockname()[:2])
        self.answer = answer
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self) -> None:
        connection, _ = self.listening.accept()
        with connection:
            connection.settimeout(WAIT)
            reader = EnvelopeReader()
            calls: list[tarn.Envelope] = []
            while not calls:
                calls = reader.feed(connection.recv(1 << 16))
            call = read_call(calls[0].message)
            assert call is not None
            for write in self.answer(call.instance_id, calls[0].sender):
                connection.sendall(write)
            self.done.wait(WAIT)

    def close(self) -> None:
        self.done.set()
        self.thread.join(WAIT)
        self.listening.close()


def answer(instance_id: str, stub: str, value: int = 60, receiver: str | None = None) -> bytes:
    return frame(tarn.Envelope("skel", receiver or stub, result_body(instance_id, "GetSum", True, value)))


def test_blocking_call_drops_and_counts_what_does_not_answer_it() -> None:
    def noisy(instance_id: str, stub: str) -> list[bytes]:
        right = answer(instance_id, stub)
        return [
            b"garbage\r\n" + frame(tarn.Envelope("skel", stub, "no result")) + right[:20],
            right[20:]
            + answer("CProcedure|someone else", stub, 1)  # a late answer of another call
            + answer(instance_id, stub, 2, receiver="another receiver"),
        ]

    peer = ScriptedPeer(noisy)
    try:
        with tarn.connect(peer.address) as client:
            assert client.call("skel", "GetSum", 45, 15, timeout=WAIT) == 60
            assert client.dropped == 1 and client.statistics.malformed_bytes == len("garbage")
    finally:
        peer.close()


def test_blocking_call_time_out_holds_while_the_peer_sends_garbage() -> None:
    stop = threading.Event()
    listening = socket.create_server(("127.0.0.1", 0))

    def flood() -> None:
        connection, _ = listening.accept()
        with connection:
            connection.recv(1)
            # Writes far larger than the socket's buffers, so that garbage is always waiting.
            for _ in range(10_000):
                if stop.is_set():
                    break
                try:
                    connection.sendall(b"junk:" * 200_000 + b"\r\n")
                except OSError:
                    break

    thread = threading.Thread(target=flood, daemon=True)
    thread.start()
    try:
        with tarn.connect("{}:{}".format(*listening.getsockname()[:2])) as client:
            started = time.monotonic()
            with pytest.raises(tarn.Timeout):
                client.call("skel", "GetSum", 1, 2, timeout=0.5)
            assert time.monotonic() - started < 10  # a generous bound: the time-out was not lost
            assert client.statistics.malformed_bytes > 0
    finally:
        stop.set()
        thread.join(WAIT)
        listening.close()


def test_blocking_call_on_a_lost_connection_is_not_sent() -> None:
    peer = ScriptedPeer(lambda instance_id, stub: [])
    try:
        with tarn.connect(peer.address) as client:
            peer.done.set()  # the peer closes once it has read the call
            with pytest.raises(tarn.NotSent):
                client.call("skel", "GetSum", 1, 2, timeout=WAIT)
    finally:
        peer.close()

"""The package against the C++ programs, both ways: calls of tarnctl's sample servant, a C++
CDynamicStub calling a Python skeleton, envelopes to and from tarnctl, and every byte value
through both code pages."""

from __future__ import annotations

import asyncio
import sys

import pytest
from conftest import WAIT, Listener, run_async, run_program

import tarn
from tarn import codepage
from tarn.errors import RemoteException, UnKnownRemoteException

SAMPLE = "ClsTestProcedures_Sckeleton"


@run_async
async def test_python_calls_every_sample_method(serve_sample: str) -> None:
    async with tarn.Manager() as manager:
        stub = tarn.Stub(manager, serve_sample, SAMPLE)
        assert await stub.call("GetSum", 45, 15) == 60
        assert await stub.call("Divide", 10, 4) == 2  # halves round to the even neighbour
        assert await stub.call("ComputeDiff", -1, 2147483647) == -(2**31)
        assert await stub.call("Concatena", "a:b", "\r\n", "é€") == "a:b\r\né€"
        # Methods without a result are not answered: the call ends with its time-out.
        for method, arguments in (("hello", ()), ("ComputeSum", (1, 2))):
            with pytest.raises(tarn.Timeout) as timeout:
                await stub.call(method, *arguments, timeout=0.3)
            assert timeout.value.description.endswith("\r\nTimeOut for Remote Invocation has expired!")
        # Concurrent calls on one stub are matched by their InstanceID.
        sums = await asyncio.gather(*(stub.call("GetSum", i, i) for i in range(20)))
        assert sums == [2 * i for i in range(20)]


@run_async
async def test_a_short_time_out_ends_while_a_longer_call_waits(serve_sample: str) -> None:
    async with tarn.Manager() as manager:
        stub = tarn.Stub(manager, serve_sample, SAMPLE)
        assert await stub.call("GetSum", 1, 2, timeout=WAIT) == 3
        longer = asyncio.create_task(stub.call("hello", timeout=WAIT))
        await asyncio.sleep(0)  # the longer call is sent and waits
        loop = asyncio.get_running_loop()
        started = loop.time()
        with pytest.raises(tarn.Timeout):
            await stub.call("hello", timeout=0.3)
        assert loop.time() - started < WAIT / 2
        assert not longer.done()
        longer.cancel()


@run_async
async def test_python_sees_remote_errors_with_code_and_text(serve_sample: str) -> None:
    async with tarn.Manager() as manager:
        stub = tarn.Stub(manager, serve_sample, SAMPLE)
        with pytest.raises(tarn.RemoteError) as failure:
            await stub.call("Divide", 10, 0)
        assert failure.value.code == RemoteException
        assert failure.value.text == "UnknownError calling Divide(10,0) in Tarn.CDynamicSkeleton.\r\nDivision by zero"
        assert failure.value.description == (
            "RemoteException description:\r\n" + failure.value.text + "\r\nRemote Object generated Exception!"
        )
        with pytest.raises(tarn.RemoteError, match="No method|Not"):
            await stub.call("NoSuchMethod")
        with pytest.raises(tarn.RemoteError, match="less then 11 args"):
            await stub.call("GetSum", *range(11))
        with pytest.raises(TypeError):
            await stub.call("GetSum", True, 1)
        with pytest.raises(OverflowError):
            await stub.call("GetSum", 2**31, 1)


@run_async
async def test_python_reads_the_sample_description(serve_sample: str) -> None:
    async with tarn.Manager() as manager:
        methods = await tarn.Stub(manager, serve_sample, SAMPLE).describe()
    assert [m.signature() for m in methods] == [
        "hello() -> Empty",
        "Divide(Int32, Int32) -> Int32",
        "ComputeSum(Int32, Int32) -> Empty",
        "ComputeDiff(Int32, Int32) -> Int32",
        "GetSum(Int32, Int32) -> Int32",
        "Concatena(String, String, String) -> String",
    ]


def test_blocking_client(serve_sample: str) -> None:
    with tarn.connect(serve_sample) as client:
        assert client.call(SAMPLE, "GetSum", 45, 15) == 60
        assert client.call(SAMPLE, "Concatena", "a:b", "\r\n", "é€") == "a:b\r\né€"
        assert client.describe(SAMPLE)[0].name == "hello"
        with pytest.raises(tarn.RemoteError) as failure:
            client.call(SAMPLE, "Divide", 1, 0)
        assert failure.value.code == RemoteException and failure.value.text.endswith("Division by zero")
        with pytest.raises(tarn.Timeout):
            client.call(SAMPLE, "hello", timeout=0.3)
        # The time-out of the call before does not shorten the wait of the next.
        assert client.call(SAMPLE, "GetSum", 1, 2) == 3
    with pytest.raises(tarn.NotSent):
        tarn.connect("127.0.0.1:1")


COMMANDS = [
    (["call", "{}", SAMPLE, "GetSum", "45", "15"], 0, "60\n"),
    (["call", "{}", SAMPLE, "ComputeDiff", "1", "--timeout", "5000", "-5"], 0, "6\n"),
    (["call", "{}", SAMPLE, "Concatena", "str:1", "str:2", "str:3"], 0, "123\n"),
    (["call", "{}", SAMPLE, "Divide", "10", "0"], 1, ""),
    (["call", "{}", SAMPLE, "hello", "--timeout", "200"], 2, ""),
    (["call", "127.0.0.1:1", SAMPLE, "hello"], 3, ""),
    (["call", "{}", SAMPLE, "Concatena", "1", "2", "3"], 64, ""),
    (["call", "{}", SAMPLE, "GetSum", "int:x", "1"], 64, ""),
    (["call", "no-address", SAMPLE, "hello"], 64, ""),
    (["frobnicate"], 64, ""),
    (["call", "{}", SAMPLE, "hello", "--tls-ca", "/nonexistent/ca.pem"], 66, ""),
    (["describe", "{}", SAMPLE], 0, "hello() -> Empty\n"),
]


@pytest.mark.parametrize("words, code, printed", COMMANDS, ids=[" ".join(c[0][:4]) + f" -> {c[1]}" for c in COMMANDS])
@run_async
async def test_command_exit_codes(serve_sample: str, words: list[str], code: int, printed: str) -> None:
    status, out, err = await run_program(sys.executable, "-m", "tarn", *(w.format(serve_sample) for w in words))
    assert status == code, err
    assert out.startswith(printed)
    assert (err == "") == (code == 0)


class Calculator:
    """A Python servant for the C++ stub."""

    def GetSum(self, a: int, b: int) -> int:
        return a + b

    def Greet(self, name: str) -> str:
        return f"ciao {name}"

    async def Later(self, text: str) -> str:
        await asyncio.sleep(0)
        return text[::-1]

    def Divide(self, a: int, b: int) -> int:
        return a // b

    def Nothing(self) -> None:
        pass

    def Flag(self) -> bool:
        return True

    def Any(self, value: object) -> object:
        return value

    def _hidden(self) -> int:
        return 1


def remote(text: str) -> str:
    """What the peer prints for a remote failure with `text`."""
    return f"{RemoteException} RemoteException description:\r\n{text}\r\nRemote Object generated Exception!"


def unknown_error(call: str, description: str) -> str:
    return remote(f"UnknownError calling {call} in Tarn.CDynamicSkeleton.\r\n{description}")


PEER_CALLS = [
    (["GetSum", "int:45", "int:15"], "Int32 60"),
    (["Greet", "str:a:b é"], "String ciao a:b é"),
    (["Later", "str:abc"], "String cba"),
    (["Any", "int:7"], "Int32 7"),
    (["Divide", "int:1", "int:0"], unknown_error("Divide(1,0)", "integer division or modulo by zero")),
    (["GetSum", "str:1", "int:1"], unknown_error("GetSum(1,1)", "Argument 1 of GetSum must be Int32, not String")),
    (["GetSum", "int:1"], unknown_error("GetSum(1)", "GetSum takes 2 arguments, not 1")),
    (["_hidden"], unknown_error("_hidden()", "No method named _hidden in the servant")),
    (["Flag"], f"{UnKnownRemoteException} Remote Object generated Exception without description!"),
    (["f", *(f"int:{i}" for i in range(1, 12))],
     remote("f(1,2,3,4,5,6,7,8,9,10,11)\r\nCDynamicSkeleton can handle functions whit less then 11 args!")),
]


@run_async
async def test_cpp_stub_calls_python_skeleton(peer: str, tarnctl: str) -> None:
    async with tarn.Manager() as manager:
        address = await manager.listen()
        tarn.Skeleton(manager, "Calculator", Calculator())
        outcomes = await asyncio.gather(*(run_program(peer, "call", address, "Calculator", *words) for words, _ in PEER_CALLS))
        for (words, expected), (status, out, err) in zip(PEER_CALLS, outcomes):
            assert out.rstrip("\n") == expected, words
            assert status == (0 if expected[0].isalpha() else 1), err
        # tarnctl describes the Python servant from its annotations.
        status, out, _ = await run_program(tarnctl, "describe", address, "Calculator")
        assert status == 0
        assert out.splitlines() == [
            "Any(Variant) -> Variant",
            "Divide(Int32, Int32) -> Int32",
            "Flag() -> Variant",
            "GetSum(Int32, Int32) -> Int32",
            "Greet(String) -> String",
            "Later(String) -> String",
            "Nothing() -> Empty",
        ]


@run_async
async def test_tarnctl_listen_receives_a_python_envelope_and_its_reply_comes_back(listener: Listener) -> None:
    async with tarn.Manager() as manager:
        replies: asyncio.Queue[tarn.Envelope] = asyncio.Queue()
        manager.register("me", lambda arrival: replies.put_nowait(arrival.envelope))
        connection = await manager.send(tarn.Envelope("me", "anyone", "hi\r\nthere:1:2:3"), listener.listening)
        seen = await asyncio.to_thread(listener.envelope)
        assert (seen["from"], seen["to"], seen["message"]) == ("me", "anyone", "hi\r\nthere:1:2:3")
        assert seen["peer"] == "{}:{}".format(*connection._transport.get_extra_info("sockname")[:2])  # type: ignore[union-attr]
        assert await replies.get() == tarn.Envelope("anyone", "me", "ok")


@run_async
async def test_python_receives_tarnctl_send(tarnctl: str) -> None:
    async with tarn.Manager() as manager:
        address = await manager.listen()
        status, _, err = await run_program(tarnctl, "send", address, "inbox", "hello é€ 中", "--from", "me")
        assert status == 0, err
        arrival = await anext(manager)
        assert arrival.envelope == tarn.Envelope("me", "inbox", "hello é€ ?")
        assert arrival.connection.address.startswith("127.0.0.1:")


ALL_BYTES = bytes(range(256))


@run_async
async def test_every_byte_value_reads_the_same_in_both_code_pages(listener: Listener, peer: str) -> None:
    # Python to C++: the 256 bytes, decoded by Python, reach tarnctl as the same characters.
    text = codepage.decode(ALL_BYTES)
    assert len(text) == 256 and codepage.encode(text) == ALL_BYTES
    async with tarn.Manager() as manager:
        await manager.send(tarn.Envelope("me", "anyone", text), listener.listening)
        seen = await asyncio.to_thread(listener.envelope)
        assert seen["message"] == text
        # C++ to Python: every unit 0000-00FF, those the code page maps, and some it cannot
        # hold, as the C++ library writes them.
        units = [*range(256), *map(ord, text[0x80:0xA0]), 0x4E2D, 0xD83D, 0xDE00, 0xFFFF]
    async with tarn.Manager() as manager:
        address = await manager.listen()
        status, _, err = await run_program(peer, "send", address, "inbox", "".join(f"{u:04x}" for u in units))
        assert status == 0, err
        arrival = await anext(manager)
        sent = "".join(map(chr, units))
        assert arrival.envelope.message == codepage.decode(codepage.encode(sent))
        # Units 80-9F stand for themselves only where the code page leaves the byte undefined.
        own = bytes(b if b in b"\x81\x8d\x8f\x90\x9d" else ord("?") for b in range(0x80, 0xA0))
        assert codepage.encode(sent) == ALL_BYTES[:0x80] + own + ALL_BYTES[0xA0:] + ALL_BYTES[0x80:0xA0] + b"????"

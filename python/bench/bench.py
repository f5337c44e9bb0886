"""Speed of the Python package against the C++ programs; prints figures, asserts nothing.

    python3 bench/bench.py --tarnctl PATH [--calls N] [--envelopes N] [--rounds N]

Round trip: GetSum from the package to `tarnctl serve-sample`, against a plain blocking Python
socket that sends the same bytes to the same serve-sample and reads its answer, so that the ratio
is what the package adds; and, for scale, the same ping-pong with a plain Python server that
answers each call with the bytes serve-sample answers. One-way: envelopes per second from a
Python manager to `tarnctl listen`, counted by the JSON lines it prints."""

from __future__ import annotations

import argparse
import asyncio
import os
import re
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))

import tarn  # noqa: E402
from tarn.framing import frame  # noqa: E402
from tarn.wire import call_body, result_body  # noqa: E402

SAMPLE = "ClsTestProcedures_Sckeleton"
STUB = "bench|stub"
INSTANCE = "CProcedure|0123456789abcdef.1"


def start(*command: str) -> tuple[subprocess.Popen[str], str]:
    # What the program prints for each call goes nowhere, so that it never waits for a reader.
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    assert process.stderr is not None
    found = re.search(r"listening on (\S+)", process.stderr.readline())
    assert found, "no listening line"
    return process, found.group(1)


def call_bytes() -> tuple[bytes, bytes]:
    """The bytes of one GetSum call and of its answer, as the stub and serve-sample write them."""
    call = frame(tarn.Envelope(STUB, SAMPLE, call_body(INSTANCE, "GetSum", [45, 15])))
    answer = frame(tarn.Envelope(SAMPLE, STUB, result_body(INSTANCE, "GetSum", True, 60)))
    return call, answer


def echo_server() -> None:
    """The baseline's server: answers every call's bytes with the answer's bytes."""
    call, answer = call_bytes()
    with socket.create_server(("127.0.0.1", 0)) as listening:
        print("listening on 127.0.0.1:%d" % listening.getsockname()[1], file=sys.stderr, flush=True)
        connection, _ = listening.accept()
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        received = b""
        while data := connection.recv(65536):
            received += data
            while len(received) >= len(call):
                received = received[len(call) :]
                connection.sendall(answer)


def median_us(samples: list[float]) -> float:
    return statistics.median(samples) * 1e6


def baseline(address: str, calls: int) -> list[float]:
    call, answer = call_bytes()
    host, port = address.split(":")
    samples = []
    with socket.create_connection((host, int(port))) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for _ in range(calls):
            started = time.perf_counter()
            sock.sendall(call)
            got = 0
            while got < len(answer):
                got += len(sock.recv(65536))
            samples.append(time.perf_counter() - started)
    return samples


async def tarn_calls(address: str, calls: int) -> list[float]:
    samples = []
    async with tarn.Manager() as manager:
        stub = tarn.Stub(manager, address, SAMPLE)
        for _ in range(calls):
            started = time.perf_counter()
            assert await stub.call("GetSum", 45, 15) == 60
            samples.append(time.perf_counter() - started)
    return samples


def blocking_calls(address: str, calls: int) -> list[float]:
    samples = []
    with tarn.connect(address) as client:
        for _ in range(calls):
            started = time.perf_counter()
            assert client.call(SAMPLE, "GetSum", 45, 15) == 60
            samples.append(time.perf_counter() - started)
    return samples


async def one_way(tarnctl: str, envelopes: int) -> float:
    process = await asyncio.create_subprocess_exec(
        tarnctl, "listen", "--port", "0", stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE
    )
    assert process.stdout is not None and process.stderr is not None
    found = re.search(rb"listening on (\S+)", await process.stderr.readline())
    assert found
    address = found.group(1).decode()

    async def count_lines() -> None:
        assert process.stdout is not None
        for _ in range(envelopes):
            await process.stdout.readline()

    counting = asyncio.create_task(count_lines())
    envelope = tarn.Envelope("bench", "sink", "m" * 100)
    async with tarn.Manager() as manager:
        connection = await manager.connect(address)
        started = time.perf_counter()
        for _ in range(envelopes):
            await connection.send(envelope)
        await counting
        elapsed = time.perf_counter() - started
    process.terminate()
    await process.wait()
    return envelopes / elapsed


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--tarnctl")
    parser.add_argument("--calls", type=int, default=5000)
    parser.add_argument("--envelopes", type=int, default=200_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--echo-server", action="store_true", help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.echo_server:
        echo_server()
        return
    if not options.tarnctl:
        parser.error("--tarnctl names the built tarnctl")
    sample, sample_address = start(options.tarnctl, "serve-sample", "--port", "0")
    raw: list[float] = []
    raw_sample: list[float] = []
    python: list[float] = []
    blocking: list[float] = []
    try:
        # Rounds of each in turn, so that a change in the machine's load falls on all of them.
        for _ in range(options.rounds):
            echo, echo_address = start(sys.executable, os.path.abspath(__file__), "--echo-server")
            raw += baseline(echo_address, options.calls)
            echo.wait()
            raw_sample += baseline(sample_address, options.calls)
            python += asyncio.run(tarn_calls(sample_address, options.calls))
            blocking += blocking_calls(sample_address, options.calls)
    finally:
        sample.terminate()
        sample.wait()
    rates = [asyncio.run(one_way(options.tarnctl, options.envelopes)) for _ in range(options.rounds)]
    print(f"Round trip of GetSum, median of {len(raw)} calls each, {os.cpu_count()} cores")
    print("  against a plain Python socket that sends the same bytes to tarnctl serve-sample")
    print(f"  plain socket -> tarnctl serve-sample         {median_us(raw_sample):8.1f} us   1.00")
    print(f"  tarn.Stub (asyncio) -> tarnctl serve-sample  {median_us(python):8.1f} us   "
          f"{median_us(python) / median_us(raw_sample):.2f}")
    print(f"  tarn.connect().call -> tarnctl serve-sample  {median_us(blocking):8.1f} us   "
          f"{median_us(blocking) / median_us(raw_sample):.2f}  target <= 1.50  "
          f"{'met' if median_us(blocking) <= 1.5 * median_us(raw_sample) else 'NOT MET'}")
    print(f"  plain socket -> a Python echo server         {median_us(raw):8.1f} us   "
          f"{median_us(raw) / median_us(raw_sample):.2f}  the same bytes, answered without Tarn")
    print(f"One-way envelopes of 100 B to tarnctl listen, median of {len(rates)} runs of {options.envelopes}")
    print(f"  tarn.Manager -> tarnctl listen               {statistics.median(rates):10,.0f} envelopes/s")


if __name__ == "__main__":
    main()

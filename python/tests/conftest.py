"""Fixtures: the C++ programs the package is tested against, started on ports the kernel picks.

TARNCTL and TARN_PYTHON_PEER name the built tarnctl and the small C++ peer program (ctest sets
them); tests that need one are skipped without it."""

from __future__ import annotations

import asyncio
import functools
import json
import os
import queue
import re
import subprocess
import threading
from collections.abc import Callable, Coroutine, Iterator
from typing import Any, TypeVar

import pytest

#: The longest any test waits for a program's line; generous for a loaded machine.
WAIT = 30.0

T = TypeVar("T")


def run_async(test: Callable[..., Coroutine[Any, Any, T]]) -> Callable[..., T]:
    """Runs an async test on a fresh event loop, bounded by WAIT."""

    @functools.wraps(test)
    def run(*args: Any, **kwargs: Any) -> T:
        async def bounded() -> T:
            async with asyncio.timeout(WAIT):
                return await test(*args, **kwargs)

        return asyncio.run(bounded())

    return run


def program(variable: str) -> str:
    path = os.environ.get(variable)
    if not path:
        pytest.skip(f"{variable} does not name the program")
    return path


class Process:
    """A C++ program running beside the test, with its output read line by line."""

    def __init__(self, *command: str) -> None:
        self.process = subprocess.Popen(
            command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="utf-8"
        )
        # Lines are read by threads of their own, so that a wait for one is bounded.
        self.stdout: queue.Queue[str] = queue.Queue()
        self.stderr: queue.Queue[str] = queue.Queue()
        for stream, lines in ((self.process.stdout, self.stdout), (self.process.stderr, self.stderr)):
            threading.Thread(target=self._read, args=(stream, lines), daemon=True).start()

    @staticmethod
    def _read(stream: Any, lines: queue.Queue[str]) -> None:
        for line in stream:
            lines.put(line.rstrip("\n"))
        lines.put("")

    def line(self, lines: queue.Queue[str]) -> str:
        """The next line; an empty one means the program ended."""
        return lines.get(timeout=WAIT)

    def address(self) -> str:
        found = re.search(r"listening on (\S+)", self.line(self.stderr))
        assert found, "no listening line"
        return found.group(1)

    def stop(self) -> None:
        self.process.terminate()
        self.process.communicate(timeout=WAIT)


@pytest.fixture
def tarnctl() -> str:
    return program("TARNCTL")


@pytest.fixture
def peer() -> str:
    return program("TARN_PYTHON_PEER")


@pytest.fixture
def serve_sample(tarnctl: str) -> Iterator[str]:
    """The address of a `tarnctl serve-sample`."""
    server = Process(tarnctl, "serve-sample", "--port", "0")
    try:
        yield server.address()
    finally:
        server.stop()


class Listener(Process):
    """A `tarnctl listen`: each envelope that reaches it, as its JSON line."""

    def __init__(self, tarnctl: str) -> None:
        super().__init__(tarnctl, "listen", "--port", "0", "--reply", "ok")
        self.listening = self.address()

    def envelope(self) -> dict[str, str]:
        found: dict[str, str] = json.loads(self.line(self.stdout))
        return found


@pytest.fixture
def listener(tarnctl: str) -> Iterator[Listener]:
    listening = Listener(tarnctl)
    try:
        yield listening
    finally:
        listening.stop()


async def run_program(*command: str) -> tuple[int, str, str]:
    """Runs a program to its end without blocking the loop: its exit code, stdout and stderr."""
    process = await asyncio.create_subprocess_exec(
        *command, stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.PIPE
    )
    out, err = await process.communicate()
    assert process.returncode is not None
    return process.returncode, out.decode(), err.decode()

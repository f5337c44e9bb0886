"""A blocking facade for scripts that do not use asyncio."""

from __future__ import annotations

import asyncio
from types import TracebackType

from .manager import Manager
from .rpc import Stub
from .wire import Envelope, MethodDescription, Value

__all__ = ["Client", "connect"]


class Client:
    """A connection to one manager, used without asyncio: every operation runs the client's
    own event loop until it is done. Not for use inside a running event loop."""

    def __init__(self, address: str, *, local_port: int | None = None, timeout: float = 10.0) -> None:
        self.address = address
        self._runner = asyncio.Runner()
        self._stubs: dict[str, Stub] = {}
        try:
            self._manager: Manager = self._runner.run(self._start(local_port, timeout))
        except BaseException:
            self._runner.close()
            raise

    async def _start(self, local_port: int | None, timeout: float) -> Manager:
        manager = Manager()
        async with asyncio.timeout(timeout):
            await manager.connect(self.address, local_port=local_port)
        return manager

    def _stub(self, skeleton: str) -> Stub:
        if skeleton not in self._stubs:
            self._stubs[skeleton] = Stub(self._manager, self.address, skeleton)
        return self._stubs[skeleton]

    def call(self, skeleton: str, method: str, *arguments: Value, timeout: float = 10.0) -> Value:
        """Calls `method` of the skeleton `skeleton`; see ``Stub.call``."""
        return self._runner.run(self._stub(skeleton).call(method, *arguments, timeout=timeout))

    def describe(self, skeleton: str, *, timeout: float = 10.0) -> list[MethodDescription]:
        """The methods the skeleton `skeleton` publishes; see ``Stub.describe``."""
        return self._runner.run(self._stub(skeleton).describe(timeout=timeout))

    def send(self, receiver: str, message: str, *, sender: str = "tarn.py") -> None:
        """Sends one envelope to `receiver`; it goes out at once, and `close` waits for it."""
        self._runner.run(self._manager.send(Envelope(sender, receiver, message), self.address))

    def close(self) -> None:
        """Closes the connection."""
        try:
            self._runner.run(self._manager.close())
        finally:
            self._runner.close()

    def __enter__(self) -> Client:
        return self

    def __exit__(
        self, kind: type[BaseException] | None, error: BaseException | None, trace: TracebackType | None
    ) -> None:
        self.close()


def connect(address: str, *, local_port: int | None = None, timeout: float = 10.0) -> Client:
    """A blocking client of the manager at `address`: ``tarn.connect(a).call(skeleton, ...)``.
    Raises NotSent when the connection cannot be made."""
    return Client(address, local_port=local_port, timeout=timeout)

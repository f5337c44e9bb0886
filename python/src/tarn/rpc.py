"""Remote invocation: a stub that calls a skeleton's methods by name, and a skeleton that
serves a Python object's methods by name."""

from __future__ import annotations

import asyncio
import inspect
import itertools
import secrets
import typing
from collections.abc import Callable
from typing import Any

from .errors import (
    CallRefusedException,
    NotSent,
    RemoteError,
    RemoteException,
    Timeout,
    TooManyArgumentsForCallByName,
    UnKnownRemoteException,
    call_refusal_text,
    standard_text,
)
from .codepage import encode
from .framing import frame_bytes
from .manager import Arrival, Manager
from .wire import (
    INT32,
    MAX_ARGUMENTS,
    Envelope,
    MethodDescription,
    Result,
    Value,
    call_body,
    describe_methods,
    read_call,
    read_method_descriptions,
    read_result,
    result_body,
)

__all__ = ["DESCRIBE", "CallWriter", "Skeleton", "Stub", "methods_of", "outcome", "unique_name"]

#: The method name of the request a skeleton answers with the description of its methods.
DESCRIBE = "?describe"

_names = itertools.count(1)
_PROCESS = secrets.token_hex(8)


def unique_name(prefix: str) -> str:
    """`prefix` followed by an identifier unique to this process run."""
    return f"{prefix}{_PROCESS}.{next(_names)}"


class CallWriter:
    """The bytes of calls from one stub to one skeleton; the two identifiers, constant for the
    pair, are encoded once."""

    __slots__ = ("_stub", "_skeleton")

    def __init__(self, stub_id: str, skeleton_id: str) -> None:
        self._stub = encode(stub_id)
        self._skeleton = encode(skeleton_id)

    def frame(self, instance_id: str, method: str, arguments: tuple[object, ...]) -> bytes:
        """The framed envelope of a call; TypeError or OverflowError for an argument that is
        no Int32 or String."""
        return frame_bytes(self._stub, self._skeleton, encode(call_body(instance_id, method, arguments)))


def outcome(result: Result) -> Value:
    """The value of a valid result; RemoteError for a failure."""
    value = result.value
    if value is not None and result.flag:
        return value
    if value is None:
        raise RemoteError(UnKnownRemoteException, "")
    text = str(value)
    raise RemoteError(CallRefusedException if text.startswith(call_refusal_text("")) else RemoteException, text)


def methods_of(answer: Value, skeleton_id: str) -> list[MethodDescription]:
    """The methods of a skeleton's answer to ``?describe``; RemoteError when it is none."""
    methods = read_method_descriptions(answer) if isinstance(answer, str) else None
    if methods is None:
        raise RemoteError(RemoteException, f"the answer of {skeleton_id} is no description of methods")
    return methods


class Stub:
    """Calls the methods of the skeleton `skeleton_id` behind the manager at `address`.

    The stub receives results under `stub_id` on `manager`, keyed by each call's InstanceID,
    so concurrent calls never mix. Results that do not read are dropped and counted in
    `dropped`."""

    def __init__(
        self,
        manager: Manager,
        address: str,
        skeleton_id: str,
        *,
        stub_id: str | None = None,
        local_port: int | None = None,
    ) -> None:
        self.manager = manager
        self.address = address
        self.skeleton_id = skeleton_id
        self.stub_id = stub_id or unique_name("tarn.py|")
        self.local_port = local_port
        self.dropped = 0
        self._writer = CallWriter(self.stub_id, skeleton_id)
        # Each waiting call: its wait, which ends with None at its deadline, and the deadline.
        self._waiting: dict[str, tuple[asyncio.Future[Result | None], float]] = {}
        # One timer for the earliest deadline, not one per call: calls mostly end long before
        # it, and arming and cancelling a timer costs more than the rest of a call's turn.
        self._timer: asyncio.TimerHandle | None = None
        manager.register(self.stub_id, self._arrived)

    def close(self) -> None:
        """Stops receiving results."""
        self.manager.unregister(self.stub_id)
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None

    def _arrived(self, arrival: Arrival) -> None:
        result = read_result(arrival.envelope.message)
        if result is None:
            self.dropped += 1
            return
        waiting = self._waiting.get(result.instance_id)
        if waiting is not None and not waiting[0].done():
            waiting[0].set_result(result)

    def _arm(self, deadline: float) -> None:
        if self._timer is None or deadline < self._timer.when():
            if self._timer is not None:
                self._timer.cancel()
            self._timer = self.manager.loop.call_at(deadline, self._expire, deadline)

    def _expire(self, now: float) -> None:
        self._timer = None
        later = [deadline for waiter, deadline in self._waiting.values() if deadline > now]
        for waiter, deadline in self._waiting.values():
            if deadline <= now and not waiter.done():
                waiter.set_result(None)
        if later:
            self._arm(min(later))

    async def call(self, method: str, *arguments: Value, timeout: float = 10.0) -> Value:
        """Calls `method` with `arguments` (int for Int32, str for String) and returns its
        result. Raises RemoteError for a failure on the remote side, Timeout when no result
        came within `timeout` seconds (the time spent connecting and sending included), NotSent
        when the call could not go out or its connection was lost."""
        instance_id = unique_name("CProcedure|")
        data = self._writer.frame(instance_id, method, arguments)
        manager = self.manager
        deadline = manager.loop.time() + timeout
        waiter: asyncio.Future[Result | None] = manager.loop.create_future()
        self._waiting[instance_id] = (waiter, deadline)
        self._arm(deadline)

        def lost(_: object) -> None:
            if not waiter.done():
                waiter.set_exception(NotSent(f"the connection to {self.address} was lost"))

        try:
            connection = manager.connection_to(self.address)
            if connection is None:
                async with asyncio.timeout_at(deadline):
                    connection = await manager.connect(self.address, local_port=self.local_port)
            if not connection.write(data):
                async with asyncio.timeout_at(deadline):
                    await connection.drained()
            connection.closed.add_done_callback(lost)
            try:
                result = await waiter
            finally:
                connection.closed.remove_done_callback(lost)
        except TimeoutError:
            raise Timeout(instance_id) from None
        finally:
            del self._waiting[instance_id]
        if result is None:
            raise Timeout(instance_id)
        return outcome(result)

    async def describe(self, *, timeout: float = 10.0) -> list[MethodDescription]:
        """The methods the skeleton publishes. Raises RemoteError when its answer is none or no
        description, and what `call` raises."""
        return methods_of(await self.call(DESCRIBE, timeout=timeout), self.skeleton_id)


def _kind(annotation: object, result: bool) -> str:
    if annotation is int:
        return "Int32"
    if annotation is str:
        return "String"
    if result and annotation in (None, type(None)):
        return "Empty"
    return "Variant"


class _Method:
    """A servant's method as the skeleton calls it: its parameter kinds from its annotations."""

    def __init__(self, name: str, function: Callable[..., Any]) -> None:
        self.function = function
        signature = inspect.signature(function)
        try:
            hints = typing.get_type_hints(function)
        except Exception:
            hints = {}
        parameters = [
            p
            for p in signature.parameters.values()
            if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD) and p.default is p.empty
        ]
        self.description = MethodDescription(
            name,
            tuple(_kind(hints.get(p.name, p.annotation), False) for p in parameters),
            _kind(hints.get("return", signature.return_annotation), True),
        )

    def arguments(self, arguments: tuple[Value, ...]) -> tuple[Value, ...]:
        """The arguments checked against the parameter kinds; the C++ method table's texts."""
        name, kinds = self.description.name, self.description.parameter_kinds
        if len(arguments) != len(kinds):
            noun = "argument" if len(kinds) == 1 else "arguments"
            raise TypeError(f"{name} takes {len(kinds)} {noun}, not {len(arguments)}")
        for position, (kind, argument) in enumerate(zip(kinds, arguments), 1):
            given = "String" if isinstance(argument, str) else "Int32"
            if kind != "Variant" and kind != given:
                raise TypeError(f"Argument {position} of {name} must be {kind}, not {given}")
        return arguments


class Skeleton:
    """Serves the public methods of `servant` under `skeleton_id` on `manager`.

    A call's arguments are checked against the method's annotations (int: Int32, str: String,
    anything else: either); a method may be a coroutine. The result is answered on the
    connection the call came on: an int or a str as such, None not at all (a method without a
    result), a bool or a float with a failure without description, as a value with no typed
    form; any other result goes unanswered. A failure is answered with its description. The
    request ``?describe`` is answered with the description of the methods. Calls that do not
    read are dropped and counted in `dropped`."""

    def __init__(self, manager: Manager, skeleton_id: str, servant: object) -> None:
        self.manager = manager
        self.skeleton_id = skeleton_id
        self.servant = servant
        self.dropped = 0
        manager.register(skeleton_id, self._arrived)

    @property
    def servant(self) -> object:
        """The object whose methods are served; replacing it takes effect for the next call."""
        return self._servant

    @servant.setter
    def servant(self, servant: object) -> None:
        self._servant = servant
        self._methods: dict[str, _Method] | None = None

    def close(self) -> None:
        """Stops serving."""
        self.manager.unregister(self.skeleton_id)

    def methods(self) -> dict[str, _Method]:
        """The published methods: the servant's public callables of at most ten parameters."""
        if self._methods is None:
            self._methods = {}
            for name, member in inspect.getmembers(self._servant, callable):
                if name.startswith("_") or inspect.isclass(member):
                    continue
                method = _Method(name, member)
                if len(method.description.parameter_kinds) <= MAX_ARGUMENTS:
                    self._methods[name] = method
        return self._methods

    def describe(self) -> str:
        """The description text of the published methods."""
        return describe_methods([m.description for m in self.methods().values()])

    def _arrived(self, arrival: Arrival) -> Any:
        call = read_call(arrival.envelope.message)
        if call is None:
            self.dropped += 1
            return None
        return self._serve(arrival, call.instance_id, call.name, call.arguments)

    async def _serve(self, arrival: Arrival, instance_id: str, name: str, arguments: tuple[Value, ...]) -> None:
        def answer(valid: bool, value: Value | None) -> str:
            return result_body(instance_id, name, valid, value)

        call_text = f"{name}({','.join(map(str, arguments))})"
        if len(arguments) > MAX_ARGUMENTS:
            body = answer(False, f"{call_text}\r\n{standard_text(TooManyArgumentsForCallByName)}")
        else:
            try:
                value = await self._invoke(name, arguments)
            except Exception as error:
                description = str(error) or type(error).__name__
                body = answer(False, f"UnknownError calling {call_text} in Tarn.CDynamicSkeleton.\r\n{description}")
            else:
                if value is None:
                    return
                if isinstance(value, bool | float):
                    body = answer(False, None)
                elif isinstance(value, str) or (type(value) is int and value in INT32):
                    body = answer(True, value)
                else:
                    return
        try:
            await arrival.reply(body, self.skeleton_id)
        except NotSent:
            pass  # the caller went away; nobody waits for this answer

    async def _invoke(self, name: str, arguments: tuple[Value, ...]) -> object:
        if name == DESCRIBE:
            if arguments:
                raise TypeError(f"{DESCRIBE} takes 0 arguments, not {len(arguments)}")
            return self.describe()
        method = self.methods().get(name)
        if method is None:
            raise AttributeError(f"No method named {name} in the servant")
        outcome = method.function(*method.arguments(arguments))
        if inspect.isawaitable(outcome):
            outcome = await outcome
        if type(outcome) is int and outcome not in INT32:
            raise OverflowError("Overflow")
        return outcome

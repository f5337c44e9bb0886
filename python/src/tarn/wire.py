"""The texts Tarn exchanges: envelope wire strings, call and result bodies, descriptions.

Every text is length-delimited: lengths are plain decimal counts of UTF-16 units, fields are
separated by ``:``, and the variable parts are written verbatim, so they may hold any
character. The readers take exactly what the C++ library takes: a length field may carry
blanks (space or tab) around its digits and no sign; an ``Int32`` value may carry blanks and a
sign; nothing is read outside the text, and a text that does not read gives ``None``.
"""

from __future__ import annotations

import re
from collections.abc import Sequence
from dataclasses import dataclass
from typing import NamedTuple

from .codepage import units

__all__ = [
    "INT32",
    "MAX_ARGUMENTS",
    "Call",
    "Envelope",
    "MethodDescription",
    "Result",
    "Value",
    "call_body",
    "describe_methods",
    "read_call",
    "read_count",
    "read_int32",
    "read_method_descriptions",
    "read_result",
    "result_body",
    "section",
]

#: A typed value on the wire: an ``Int32`` or a ``String``.
Value = int | str

#: The most arguments a skeleton passes to a servant.
MAX_ARGUMENTS = 10

# The largest length or count a field may carry.
_MAX_COUNT = 2**31 - 1
_INT32_MIN, _INT32_MAX = -(2**31), 2**31 - 1
#: The numbers an ``Int32`` holds.
INT32 = range(_INT32_MIN, _INT32_MAX + 1)
_BLANKS = " \t"
_DIGITS = re.compile(r"[0-9]+")
_NUMBER = re.compile(r"([+-]?)([0-9]+)")


def _digits_value(digits: str, limit: int) -> int | None:
    # Leading zeros go first, so that a long run of them neither counts nor costs.
    significant = digits.lstrip("0")
    if len(significant) > 10:
        return None
    value = int(significant) if significant else 0
    return value if value <= limit else None


def read_count(field: str) -> int | None:
    """A length or count field: decimal digits, blanks around them tolerated, at most 2**31-1."""
    if field.isdecimal() and field.isascii() and len(field) < 10:
        return int(field)
    digits = field.strip(_BLANKS)
    if not _DIGITS.fullmatch(digits):
        return None
    return _digits_value(digits, _MAX_COUNT)


def read_int32(text: str) -> int | None:
    """The number of an ``Int32`` value text: blanks, an optional sign, digits, blanks."""
    if text.isdecimal() and text.isascii() and len(text) < 10:
        return int(text)
    match = _NUMBER.fullmatch(text.strip(_BLANKS))
    if not match:
        return None
    negative = match.group(1) == "-"
    magnitude = _digits_value(match.group(2), -_INT32_MIN if negative else _INT32_MAX)
    if magnitude is None:
        return None
    return -magnitude if negative else magnitude


def _counts(text: str, count: int) -> tuple[list[int], int] | None:
    """The first `count` count fields of a colon-delimited text, and the position after the
    last one's colon: past the end of the text when that field ran to it. None when a field
    does not read or the text ends before it."""
    counts = []
    position = 0
    for _ in range(count):
        if position > len(text):
            return None
        colon = text.find(":", position)
        end = len(text) if colon < 0 else colon
        value = read_count(text[position:end])
        if value is None:
            return None
        counts.append(value)
        position = end + 1
    return counts, position


@dataclass(frozen=True, slots=True)
class Envelope:
    """An envelope: who sent it, which object is to receive it, and its message."""

    sender: str
    receiver: str
    message: str

    def to_string(self) -> str:
        """The envelope wire string ``LS:LR:LM:`` followed by sender, receiver and message."""
        return (
            f"{units(self.sender)}:{units(self.receiver)}:{units(self.message)}:"
            f"{self.sender}{self.receiver}{self.message}"
        )

    @classmethod
    def from_string(cls, text: str) -> Envelope | None:
        """The envelope of a wire string; pieces running past the end are cut, text after them
        ignored. None when the three length fields do not read."""
        header = _counts(text, 3)
        if header is None:
            return None
        (sender, receiver, message), position = header
        receiver += position + sender
        return cls(text[position : position + sender], text[position + sender : receiver], text[receiver : receiver + message])

    def reply(self, message: str, sender: str | None = None) -> Envelope:
        """The answer to this envelope: to its sender, from its receiver unless `sender` is given."""
        return Envelope(self.receiver if sender is None else sender, self.sender, message)


def section(value: object) -> str:
    """The value section ``Type:Length:Text`` of an ``Int32`` (a Python int) or a ``String``;
    OverflowError for an int out of the Int32 range, TypeError for any other value (a bool
    too, an int in Python but no Int32 on the wire)."""
    if type(value) is int and value in INT32:
        text = str(value)
        return f"Int32:{len(text)}:{text}"
    if isinstance(value, str):
        return f"String:{units(value)}:{value}"
    if type(value) is int:
        raise OverflowError(f"{value} does not fit an Int32")
    raise TypeError(f"a value is an int (Int32) or a str (String), not {type(value).__name__}")


def _read_section(text: str, start: int) -> tuple[Value, int] | None:
    """The value of the section at `start` and the position after it."""
    kind_end = text.find(":", start)
    colon = text.find(":", kind_end + 1) if kind_end >= 0 else -1
    if colon < 0:
        return None
    kind = text[start:kind_end]
    length = read_count(text[kind_end + 1 : colon])
    end = colon + 1 + (0 if length is None else length)
    if length is None or end > len(text):
        return None
    if kind == "Int32":
        number = read_int32(text[colon + 1 : end])
        return None if number is None else (number, end)
    return (text[colon + 1 : end], end) if kind == "String" else None


@dataclass(frozen=True, slots=True)
class Call:
    """A procedure call: the call's identifier, the method's name and its arguments."""

    instance_id: str
    name: str
    arguments: tuple[Value, ...]

    def text(self) -> str:
        """``Name(a,b,...)``, the call as error texts show it."""
        return f"{self.name}({','.join(str(argument) for argument in self.arguments)})"


def call_body(instance_id: str, name: str, arguments: Sequence[object]) -> str:
    """The procedure-call body of a call; what `section` raises for an argument."""
    sections = "".join(map(section, arguments))
    return f"{units(instance_id)}:{units(name)}:{len(arguments)}:{instance_id}{name}{sections}"


def read_call(body: str) -> Call | None:
    """The call a body holds; None when it is no call. Text after the last section is ignored."""
    header = _counts(body, 3)
    if header is None or header[1] > len(body):
        return None
    (id_length, name_length, count), start = header
    name = start + id_length
    position = name + name_length
    if position > len(body):
        return None
    instance_id = body[start:name]
    arguments: list[Value] = []
    # A count larger than the sections present ends at the first one missing.
    for _ in range(count):
        argument = _read_section(body, position)
        if argument is None:
            return None
        value, position = argument
        arguments.append(value)
    return Call(instance_id, body[name : name + name_length], tuple(arguments))


class Result(NamedTuple):
    """A function result: the call it answers, its flag and its value, if any. A tuple, the
    cheapest record to make: one is read for every answer."""

    instance_id: str
    function_name: str
    flag: bool
    value: Value | None

    @property
    def is_valid(self) -> bool:
        """True when the call succeeded: the flag is set and a value came with it."""
        return self.flag and self.value is not None


def result_body(instance_id: str, function_name: str, valid: bool, value: Value | None) -> str:
    """The function-result body: flag ``1`` only for a valid result with a value."""
    header = f"{units(instance_id)}:{units(function_name)}:{instance_id}{function_name}"
    flag = "1" if valid and value is not None else "0"
    return header + flag + ("" if value is None else section(value))


def read_result(body: str) -> Result | None:
    """The result a body holds; None when it is no result."""
    first = body.find(":")
    second = body.find(":", first + 1) if first >= 0 else -1
    if second < 0:
        return None
    id_length, name_length = read_count(body[:first]), read_count(body[first + 1 : second])
    if id_length is None or name_length is None:
        return None
    name = second + 1 + id_length
    flag = name + name_length
    if flag >= len(body):
        return None
    value = _read_section(body, flag + 1) if flag + 1 < len(body) else (None, 0)
    if value is None:
        return None
    return Result(body[second + 1 : name], body[name:flag], body[flag] == "1", value[0])


@dataclass(frozen=True, slots=True)
class MethodDescription:
    """One method a servant publishes: its name, its parameter kinds and its result kind.

    Kinds are ``Int32``, ``String`` and ``Variant`` (any value); a result may also be
    ``Empty`` (no result)."""

    name: str
    parameter_kinds: tuple[str, ...]
    result_kind: str

    def signature(self) -> str:
        """``Name(Kind, Kind) -> Kind``, as the command prints it."""
        return f"{self.name}({', '.join(self.parameter_kinds)}) -> {self.result_kind}"


_PARAMETER_KINDS = frozenset({"Int32", "String", "Variant"})


def describe_methods(methods: Sequence[MethodDescription]) -> str:
    """The description text: a line ``len:Name(Kind,Kind):Kind`` ended by CR LF per method."""
    return "".join(
        f"{units(m.name)}:{m.name}({','.join(m.parameter_kinds)}):{m.result_kind}\r\n"
        for m in methods
    )


_DESCRIPTION_COUNT = re.compile(r"[0-9]{1,9}:")


def read_method_descriptions(text: str) -> list[MethodDescription] | None:
    """The methods a description gives; None when the text is no description."""
    methods = []
    position = 0
    while position < len(text):
        count = _DESCRIPTION_COUNT.match(text, position)
        if not count:
            return None
        position = count.end()
        length = int(count.group()[:-1])
        if length > len(text) - position:
            return None
        name = text[position : position + length]
        position += length
        end = text.find("\r\n", position)
        close = text.find("):", position, len(text) if end < 0 else end)
        if end < 0 or not text.startswith("(", position) or close < 0:
            return None
        kinds = text[position + 1 : close]
        parameter_kinds = tuple(kinds.split(",")) if kinds else ()
        result_kind = text[close + 2 : end]
        if not _PARAMETER_KINDS.issuperset(parameter_kinds) or result_kind not in (
            _PARAMETER_KINDS | {"Empty"}
        ):
            return None
        methods.append(MethodDescription(name, parameter_kinds, result_kind))
        position = end + 2
    return methods

"""Envelopes on a byte stream.

Each envelope is written as its wire string in the code page followed by CR LF. The reader goes
by the three lengths of the header, never by line ends, so a message may itself hold CR LF or
the text of another envelope: nothing a header announces is ever read as a header.

Resynchronising: only a digit can begin a header, so anything else where a header is due is
dropped. A header breaks off at the first byte that cannot go on: neither a digit nor a colon
after digits, a digit that makes the wire string longer than any length may announce, or the
byte that makes the header itself longer than the limit. It is dropped up to and with that
byte, and with the rest of its number when that is a digit, and reading resumes at the next
digit. An envelope longer than the limit is passed over by exactly its announced length, as its
bytes arrive, without holding them. What the reader finds does not depend on how the stream is
cut into arrivals.
"""

from __future__ import annotations

import re
from dataclasses import dataclass

from .codepage import decode, encode
from .wire import Envelope

__all__ = ["DEFAULT_LIMIT", "Step", "StreamReader", "frame"]

#: The most bytes one connection holds while an envelope is incomplete.
DEFAULT_LIMIT = 64 << 20
_MAX_COUNT = 2**31 - 1

_DIGIT = re.compile(rb"[0-9]")
_NON_DIGIT = re.compile(rb"[^0-9]")
# A whole header at once; anything else (incomplete, broken, at a bound) takes the slow path.
_HEADER = re.compile(rb"([0-9]{1,10}):([0-9]{1,10}):([0-9]{1,10}):")
_COLON, _ZERO, _NINE = ord(":"), ord("0"), ord("9")


def frame(envelope: Envelope) -> bytes:
    """The bytes of `envelope` on a stream: its wire string in the code page and CR LF."""
    sender = encode(envelope.sender)
    receiver = encode(envelope.receiver)
    message = encode(envelope.message)
    header = b"%d:%d:%d:" % (len(sender), len(receiver), len(message))
    return b"".join((header, sender, receiver, message, b"\r\n"))


@dataclass(frozen=True, slots=True)
class Step:
    """What to take off the front of the unread bytes: first `skip` bytes to drop, then
    `envelope` bytes that form one whole wire string (0: none is complete yet). Once the header
    after `skip` is read, `header` is its length and `pieces` the lengths of the sender,
    receiver and message that follow it."""

    skip: int
    envelope: int = 0
    header: int = 0
    pieces: tuple[int, int, int] = (0, 0, 0)

    def envelope_in(self, unread: bytes | bytearray, start: int = 0) -> Envelope:
        """The envelope this step found in `unread`, whose bytes from `start` it was told."""
        sender = start + self.skip + self.header
        receiver = sender + self.pieces[0]
        message = receiver + self.pieces[1]
        end = message + self.pieces[2]
        return Envelope(
            decode(unread[sender:receiver]), decode(unread[receiver:message]), decode(unread[message:end])
        )


class StreamReader:
    """Splits one connection's byte stream into envelope wire strings.

    It owns no bytes: it looks at the unread bytes and says what to take. The caller must take
    exactly what each step says before the next call; the reader remembers what it is dropping.
    """

    __slots__ = ("limit", "passed_over", "dropped", "_unskipped", "_in_broken_number")

    def __init__(self, limit: int = DEFAULT_LIMIT) -> None:
        #: The most bytes held while an envelope is incomplete; larger envelopes are passed over.
        self.limit = min(limit, _MAX_COUNT)
        #: Envelopes passed over for being longer than the limit; the owner may reset it.
        self.passed_over = 0
        #: Bytes dropped for not beginning an envelope, the line ends between envelopes aside;
        #: the owner may reset it.
        self.dropped = 0
        self._unskipped = 0
        self._in_broken_number = False

    def next(self, unread: bytes | bytearray, start: int = 0) -> Step:
        """The next step for the bytes of `unread` from `start` on."""
        end = len(unread)
        position = start
        while True:
            passed = min(self._unskipped, end - position)
            position += passed
            self._unskipped -= passed
            if self._in_broken_number:
                found = _NON_DIGIT.search(unread, position)
                broken_end = end if found is None else found.start()
                self.dropped += broken_end - position
                position = broken_end
                self._in_broken_number = position == end
            found = _DIGIT.search(unread, position)
            digit = end if found is None else found.start()
            if digit > position:
                self.dropped += digit - position - unread.count(b"\r", position, digit) - unread.count(b"\n", position, digit)
            position = digit
            if found is None:
                return Step(end - start)
            header = self._read_header(unread, position)
            if header is None:
                return Step(position - start)
            length, pieces, broke_in_number = header
            if pieces is None:
                self.dropped += length
                position += length
                self._in_broken_number = broke_in_number
                continue
            total = length + sum(pieces)
            if total <= self.limit:
                whole = total if end - position >= total else 0
                return Step(position - start, whole, length, pieces)
            self._unskipped = total
            self.passed_over += 1

    def _read_header(
        self, text: bytes | bytearray, start: int
    ) -> tuple[int, tuple[int, int, int] | None, bool] | None:
        """The header at `start`: (its length, the three lengths, False) when complete; (the
        length dropped, None, whether it broke at a digit) when broken; None while incomplete."""
        match = _HEADER.match(text, start)
        if match:
            length = match.end() - start
            pieces = (int(match[1]), int(match[2]), int(match[3]))
            # The bounds the loop below checks at every byte hold for all once they hold for
            # the last.
            if length <= self.limit and length - 1 + sum(pieces) <= _MAX_COUNT:
                return length, pieces, False
        lengths = [0, 0, 0]
        announced = value = fields = 0
        has_digit = False
        for i in range(len(text) - start):
            byte = text[start + i]
            is_digit = _ZERO <= byte <= _NINE
            if i + 1 > self.limit:
                return i + 1, None, is_digit
            if is_digit:
                value = value * 10 + byte - _ZERO
                if i + 1 + announced + value > _MAX_COUNT:
                    return i + 1, None, True
                has_digit = True
            elif byte == _COLON and has_digit:
                announced += value
                lengths[fields] = value
                value = 0
                has_digit = False
                fields += 1
                if fields == 3:
                    return i + 1, (lengths[0], lengths[1], lengths[2]), False
            else:
                return i + 1, None, False
        return None

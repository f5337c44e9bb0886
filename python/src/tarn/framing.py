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

from .codepage import decode, encode
from .wire import Envelope

__all__ = ["DEFAULT_LIMIT", "EnvelopeReader", "frame", "frame_bytes"]

#: The most bytes one connection holds while an envelope is incomplete.
DEFAULT_LIMIT = 64 << 20
_MAX_COUNT = 2**31 - 1

_DIGIT = re.compile(rb"[0-9]")
_NON_DIGIT = re.compile(rb"[^0-9]")
# A whole header at once; anything else (incomplete, broken, at a bound) takes the slow path.
_HEADER = re.compile(rb"([0-9]{1,10}):([0-9]{1,10}):([0-9]{1,10}):")
_COLON, _ZERO, _NINE = ord(":"), ord("0"), ord("9")


def frame_bytes(sender: bytes, receiver: bytes, message: bytes) -> bytes:
    """The bytes on a stream of the envelope whose pieces in the code page are given."""
    return b"%d:%d:%d:%b%b%b\r\n" % (len(sender), len(receiver), len(message), sender, receiver, message)


def frame(envelope: Envelope) -> bytes:
    """The bytes of `envelope` on a stream: its wire string in the code page and CR LF."""
    return frame_bytes(encode(envelope.sender), encode(envelope.receiver), encode(envelope.message))


class EnvelopeReader:
    """Cuts one connection's byte stream into envelopes as its bytes arrive.

    It holds the bytes of an incomplete envelope (at most `limit`, which bounds them) and
    remembers what it is dropping or passing over between arrivals.
    """

    __slots__ = ("limit", "passed_over", "dropped", "_unread", "_unskipped", "_in_broken_number")

    def __init__(self, limit: int = DEFAULT_LIMIT) -> None:
        #: The most bytes held while an envelope is incomplete; larger envelopes are passed over.
        self.limit = min(limit, _MAX_COUNT)
        #: Envelopes passed over for being longer than the limit; the owner may reset it.
        self.passed_over = 0
        #: Bytes dropped for not beginning an envelope, the line ends between envelopes aside;
        #: the owner may reset it.
        self.dropped = 0
        self._unread = bytearray()
        self._unskipped = 0
        self._in_broken_number = False

    @property
    def unread(self) -> int:
        """The bytes held of an envelope or header not complete yet."""
        return len(self._unread)

    def feed(self, data: bytes | bytearray) -> list[Envelope]:
        """The envelopes that `data`, the next bytes of the stream, completes."""
        unread = self._unread
        if unread:
            unread += data
            text: bytes | bytearray = unread
        else:
            text = data
        end = len(text)
        envelopes = []
        position = 0
        while position < end:
            match = None if self._unskipped or self._in_broken_number else _HEADER.match(text, position)
            if match is None:
                position = self._skip(text, position)
                if position == end:
                    break
                match = _HEADER.match(text, position)
            if match is not None:
                sender = int(match[1])
                receiver = sender + int(match[2])
                message = receiver + int(match[3])
                start = match.end()
                if start - position + message <= self.limit:
                    if end - start < message:
                        break
                    position = start + message
                    piece = text[start:position]
                    whole = piece.decode("ascii") if piece.isascii() else decode(piece)
                    envelopes.append(Envelope(whole[:sender], whole[sender:receiver], whole[receiver:]))
                    if text.startswith(b"\r\n", position):
                        position += 2
                    continue
            header = self._read_header(text, position)
            if header is None:
                break
            length, pieces, broke_in_number = header
            if pieces is None:
                self.dropped += length
                position += length
                self._in_broken_number = broke_in_number
                continue
            total = length + sum(pieces)
            if total <= self.limit:
                if end - position < total:
                    break
                whole = decode(text[position + length : position + total])
                sender, receiver = pieces[0], pieces[0] + pieces[1]
                envelopes.append(Envelope(whole[:sender], whole[sender:receiver], whole[receiver:]))
                position += total
            else:
                self._unskipped = total
                self.passed_over += 1
        if text is unread:
            del unread[:position]
        elif position < end:
            unread += memoryview(data)[position:]
        return envelopes

    def _skip(self, text: bytes | bytearray, position: int) -> int:
        """Moves over what is passed over or dropped from `position` on: the rest of an
        over-long envelope, the rest of a broken number, and bytes that are no digit. Returns
        the position of the next digit, or the end."""
        end = len(text)
        passed = min(self._unskipped, end - position)
        position += passed
        self._unskipped -= passed
        if self._in_broken_number:
            found = _NON_DIGIT.search(text, position)
            broken_end = end if found is None else found.start()
            self.dropped += broken_end - position
            position = broken_end
            self._in_broken_number = position == end
        found = _DIGIT.search(text, position)
        digit = end if found is None else found.start()
        if digit > position:
            self.dropped += digit - position - text.count(b"\r", position, digit) - text.count(b"\n", position, digit)
        return digit

    def _read_header(
        self, text: bytes | bytearray, start: int
    ) -> tuple[int, tuple[int, int, int] | None, bool] | None:
        """The header at `start`: (its length, the three lengths, False) when complete; (the
        length dropped, None, whether it broke at a digit) when broken; None while incomplete."""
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

"""Envelopes on a byte stream: the framing table of the C++ reader, replayed cut into fragments
of 1, 2, 3, ... bytes, must give the same envelopes however the stream is cut. A case may be
written in several writes, as a peer that pauses between them: no fragment then holds bytes of
two writes."""

from __future__ import annotations

from dataclasses import dataclass, field

import pytest

from tarn.codepage import decode
from tarn.framing import DEFAULT_LIMIT, EnvelopeReader, frame
from tarn.wire import Envelope


@dataclass
class Reading:
    envelopes: list[Envelope] = field(default_factory=list)
    most_unread: int = 0  # the most bytes left unread after an arrival was handled


def read_in_fragments(writes: list[bytes], fragment: int, limit: int = DEFAULT_LIMIT) -> Reading:
    """Feeds the reader each write cut into fragments, as a connection's arrivals."""
    reader = EnvelopeReader(limit)
    reading = Reading()
    for write in writes:
        for at in range(0, len(write), fragment):
            reading.envelopes += reader.feed(write[at : at + fragment])
            reading.most_unread = max(reading.most_unread, reader.unread)
    return reading


def envelopes_of(wire_strings: list[bytes]) -> list[Envelope]:
    """The envelopes of whole wire strings, as the parser of a single text reads them."""
    envelopes = [Envelope.from_string(decode(text)) for text in wire_strings]
    assert None not in envelopes
    return [envelope for envelope in envelopes if envelope is not None]


def fragment_sizes(writes: list[bytes]) -> list[int]:
    return [*range(1, 17), 1000, max(sum(map(len, writes)), 1)]


SKEL = b"3:4:3:A:1Skelx:y"
EMPTY = b"0:0:0:"
# A 24-character message that holds a line end and the text of another envelope.
SINK = b"1:4:24:PSinkhello\r\n1:4:6:PSinkforged"
CRLF_INSIDE = b"1:1:7:SRa\r\nb\r\nc"

FRAMING = [
    ("one envelope", [SKEL + b"\r\n"], [SKEL]),
    ("empty envelope", [EMPTY + b"\r\n"], [EMPTY]),
    ("CR LF inside a message", [CRLF_INSIDE + b"\r\n"], [CRLF_INSIDE]),
    ("two envelopes in one read", [SKEL + b"\r\n" + EMPTY + b"\r\n"], [SKEL, EMPTY]),
    ("no line end between envelopes", [SKEL + EMPTY + SKEL], [SKEL, EMPTY, SKEL]),
    ("stray CR and LF between envelopes", [b"\n\r\r\n" + SKEL + b"\n\n\r" + EMPTY + b"\r"], [SKEL, EMPTY]),
    ("message of colons and digits", [b"1:1:8:SR1:2:3:::\r\n"], [b"1:1:8:SR1:2:3:::"]),
    ("header cut in the middle waits", [b"12:5"], []),
    ("envelope cut short waits", [b"3:4:3:A:1Skelx"], []),
    ("a line of letters", [b"hello there\r\n"], []),
    ("letters, then an envelope on the next line", [b"hello\r\n" + SKEL + b"\r\n"], [SKEL]),
    ("letters run into the envelope on their line", [b"hello" + SKEL + b"\r\n" + EMPTY], [SKEL, EMPTY]),
    ("a letter, a pause, then an envelope holding another's text", [b"x", SINK + b"\r\n"], [SINK]),
    ("a letter right before an envelope holding another's text", [b"x" + SINK + b"\r\n"], [SINK]),
    ("bad text after an envelope", [SKEL + b"x:1\r\n" + EMPTY], [SKEL, EMPTY]),
    ("a sign is dropped alone: the number after it begins a header", [b"-1:0:0:\r\n" + SKEL], [b"1:0:0:\r", SKEL]),
    ("empty header field", [b"1::0:x\r\n" + SKEL], [SKEL]),
    ("a 20-digit length is dropped with its whole number",
     [b"12345678901234567890:1:1:abc\r\n" + SKEL + b"\r\n"], [SKEL]),
    ("lengths that add up to more than any wire string may hold",
     [b"1:1:2147483646:" + b"x" * 5000 + b"\r\n" + SKEL + b"\r\n"], [SKEL]),
    ("header announcing 2 GiB", [b"0:0:2147483648:" + b"x" * 5000 + b"\r\n" + SKEL + b"\r\n"], [SKEL]),
    ("leading zeros are read as numbers", [b"01:0:0:S\r\n"], [b"01:0:0:S"]),
]


@pytest.mark.parametrize("name, writes, envelopes", FRAMING, ids=[case[0] for case in FRAMING])
def test_framing_does_not_depend_on_how_the_stream_is_cut(
    name: str, writes: list[bytes], envelopes: list[bytes]
) -> None:
    for fragment in fragment_sizes(writes):
        assert read_in_fragments(writes, fragment).envelopes == envelopes_of(envelopes), f"fragments of {fragment}"


def envelope_of_size(size: int) -> bytes:
    """A wire string of exactly `size` bytes, from "S" to "R"."""
    header = 7
    while 4 + len(str(size - header - 2)) + 1 != header:
        header += 1
    return b"1:1:%d:SR" % (size - header - 2) + b"m" * (size - header - 2)


LIMIT = 100
FITS, OVER = envelope_of_size(LIMIT), envelope_of_size(LIMIT + 1)
MESSAGE = b"a" * 74 + b"\r\n1:4:6:PSinkforged\r\n" + b"b" * 74

LIMITED = [
    ("envelope exactly at the limit", FITS + b"\r\n" + SKEL, [FITS, SKEL]),
    ("envelope one byte over the limit", OVER + b"\r\n" + SKEL, [SKEL]),
    ("envelope over the limit, the next right after it", OVER + SKEL, [SKEL]),
    ("message over the limit holding CR LF and another envelope",
     b"1:4:169:PSink" + MESSAGE + b"\r\n" + SKEL + b"\r\n", [SKEL]),
    ("endless header digits", b"0" * 200 + b"1:0:0:S\r\n" + EMPTY, [EMPTY]),
    ("announced length far over the limit", b"0:0:9999:" + b"z" * 9999 + SKEL, [SKEL]),
]


@pytest.mark.parametrize("name, stream, envelopes", LIMITED, ids=[case[0] for case in LIMITED])
def test_limit_bounds_unread_bytes_and_reading_goes_on(name: str, stream: bytes, envelopes: list[bytes]) -> None:
    assert (len(FITS), len(OVER), len(MESSAGE)) == (LIMIT, LIMIT + 1, 169)
    for fragment in fragment_sizes([stream]):
        reading = read_in_fragments([stream], fragment, LIMIT)
        assert reading.envelopes == envelopes_of(envelopes), f"fragments of {fragment}"
        assert reading.most_unread <= LIMIT, f"fragments of {fragment}"


def test_many_line_ends_are_dropped_without_piling_up() -> None:
    stream = b"\r\n" * 200_000 + SKEL
    for fragment in (1, 4096, len(stream)):
        reading = read_in_fragments([stream], fragment)
        assert reading.envelopes == envelopes_of([SKEL]) and reading.most_unread <= len(SKEL)


def test_frame_reads_back_whole() -> None:
    envelope = Envelope("S:1", "€R", "a\r\n1:1:1:xyz")
    data = frame(envelope)
    assert data == b"3:2:12:S:1\x80Ra\r\n1:1:1:xyz\r\n"
    reader = EnvelopeReader()
    assert reader.feed(data) == [envelope] and reader.unread == 0 and reader.dropped == 0

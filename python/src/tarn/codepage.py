"""The 8-bit code page of texts on a socket.

Every character of a text travels as one byte per UTF-16 unit in the Western code page
(Windows-1252). The five bytes that code page leaves undefined (81, 8D, 8F, 90, 9D) stand for
the control characters of the same value, so every byte 00-FF survives the way to text and
back. A unit with no byte in the code page becomes ``?``; a character outside the Basic
Multilingual Plane is two UTF-16 units and therefore becomes ``??``.
"""

from __future__ import annotations

import codecs

__all__ = ["decode", "encode", "units"]

# The characters of bytes 80 to 9F; every other byte stands for the character of its value.
_HIGH_CONTROLS = (
    "\u20ac\u0081\u201a\u0192\u201e\u2026\u2020\u2021\u02c6\u2030\u0160\u2039\u0152\u008d\u017d\u008f"
    "\u0090\u2018\u2019\u201c\u201d\u2022\u2013\u2014\u02dc\u2122\u0161\u203a\u0153\u009d\u017e\u0178"
)
_DECODING_TABLE = "".join(map(chr, range(0x80))) + _HIGH_CONTROLS + "".join(map(chr, range(0xA0, 0x100)))
_ENCODING_MAP = codecs.charmap_build(_DECODING_TABLE)
_ERRORS = "tarn.codepage"


def _replace(error: UnicodeError) -> tuple[str, int]:
    # One "?" per UTF-16 unit of what the code page cannot hold, so that lengths counted in
    # units stay equal to byte counts on the wire.
    if not isinstance(error, UnicodeEncodeError):
        raise error
    unmapped = error.object[error.start : error.end]
    return "?" * units(unmapped), error.end


codecs.register_error(_ERRORS, _replace)


def units(text: str) -> int:
    """The length of `text` in UTF-16 code units, the unit every length on the wire counts."""
    if text.isascii():
        return len(text)
    return len(text.encode("utf-16-le", "surrogatepass")) // 2


def encode(text: str) -> bytes:
    """The bytes of `text`, one per UTF-16 unit."""
    if text.isascii():
        return text.encode("ascii")
    return codecs.charmap_encode(text, _ERRORS, _ENCODING_MAP)[0]


def decode(data: bytes | bytearray) -> str:
    """The text of code-page bytes, one character per byte."""
    if data.isascii():
        return data.decode("ascii")
    # A decoding table of 256 characters is a mapping the codec takes as it is.
    return codecs.charmap_decode(data, "strict", _DECODING_TABLE)[0]  # type: ignore[arg-type]

"""The texts of the wire, read and written as the C++ library reads and writes them."""

from __future__ import annotations

import pytest

from tarn import codepage
from tarn.wire import (
    Call,
    Envelope,
    MethodDescription,
    Result,
    call_body,
    describe_methods,
    read_call,
    read_count,
    read_int32,
    read_method_descriptions,
    read_result,
    result_body,
)

ENVELOPES = [
    ("3:4:3:A:1Skelx:y", Envelope("A:1", "Skel", "x:y")),
    ("3:4:3:A:1Skelx:y\r\n", Envelope("A:1", "Skel", "x:y")),
    ("0:0:0:", Envelope("", "", "")),
    ("0:0:0", Envelope("", "", "")),
    ("9:9:9:abc", Envelope("abc", "", "")),
    (" 1 :\t1:1:SRM", Envelope("S", "R", "M")),
    ("5:3", None),
    ("", None),
    ("a:1:1:xy", None),
    ("-1:0:0:", None),
    ("1.0:0:0:x", None),
    ("2147483648:0:0:", None),
    ("1 2:0:0:", None),
    ("0" * 5000 + "1:0:0:S", Envelope("S", "", "")),
]


@pytest.mark.parametrize("text, envelope", ENVELOPES)
def test_envelope_from_string(text: str, envelope: Envelope | None) -> None:
    assert Envelope.from_string(text) == envelope


def test_envelope_lengths_count_utf16_units() -> None:
    envelope = Envelope("é", "\U0001f600", "x")
    assert envelope.to_string() == "1:2:1:é\U0001f600x"
    # On the wire the pair becomes one "?" per unit, so the length still counts bytes.
    assert codepage.encode(envelope.to_string()) == b"1:2:1:\xe9??x"


def test_call_body_round_trip_and_examples() -> None:
    assert call_body("CProcedure|X1", "Divide", [10, 0]) == "13:6:2:CProcedure|X1DivideInt32:2:10Int32:1:0"
    assert call_body("CProcedure|X1", "hello", []) == "13:5:0:CProcedure|X1hello"
    body = call_body("id:1", "na:me", ["a:b", "", -7, "line\r\nend"])
    assert body == "4:5:4:id:1na:meString:3:a:bString:0:Int32:2:-7String:9:line\r\nend"
    assert read_call(body + "trailing") == Call("id:1", "na:me", ("a:b", "", -7, "line\r\nend"))


@pytest.mark.parametrize(
    "body",
    [
        "13:6:2",  # fewer than four fields
        "x:6:0:CProcedure|X1Divide",
        "13:6:2:CProcedure|X1DivideInt32:2:10",  # fewer sections than counted
        "13:6:1:CProcedure|X1Divideint32:1:5",  # type names are case-sensitive
        "13:6:1:CProcedure|X1DivideInt32:x:5",
        "13:6:1:CProcedure|X1DivideInt32:1:x",
        "13:6:1:CProcedure|X1DivideInt32:10:2147483648",
        "13:6:1:CProcedure|X1DivideString:99:short",  # a length past the end
        "99:6:0:CProcedure|X1Divide",
        "13:6:1:CProcedure|X1DivideString:5",  # a section without its second ":"
    ],
)
def test_call_that_does_not_read(body: str) -> None:
    assert read_call(body) is None


def test_int32_section_takes_blanks_and_sign() -> None:
    assert read_call("1:1:2:ifInt32:4: 17 Int32:3:+-1") is None
    assert read_call("1:1:2:ifInt32:4: 17 Int32:2:+1") == Call("i", "f", (17, 1))


@pytest.mark.parametrize(
    "text, number",
    [("-2147483648", -(2**31)), ("2147483647", 2**31 - 1), ("2147483648", None), ("abc", None),
     ("", None), (" 17 ", 17), ("\t-0", 0), ("1 7", None), ("٣", None), ("0" * 5000 + "5", 5)],
)
def test_read_int32(text: str, number: int | None) -> None:
    assert read_int32(text) == number


def test_read_count_refuses_what_writers_never_write() -> None:
    assert [read_count(f) for f in ("0", " 12\t", "+1", "1e3", "", "2147483647", "2147483648")] == [
        0, 12, None, None, None, 2**31 - 1, None]


RESULTS = [
    (("CProcedure|X1", "Divide", True, 5), "13:6:CProcedure|X1Divide1Int32:1:5"),
    (("CProcedure|X1", "Divide", False, None), "13:6:CProcedure|X1Divide0"),
    (("CProcedure|X1", "Divide", True, None), "13:6:CProcedure|X1Divide0"),
    (("", "", False, "a:b\r\nc"), "0:0:0String:6:a:b\r\nc"),
]


@pytest.mark.parametrize("fields, body", RESULTS)
def test_result_body(fields: tuple[str, str, bool, int | str | None], body: str) -> None:
    instance_id, name, valid, value = fields
    assert result_body(instance_id, name, valid, value) == body
    read = read_result(body)
    assert read is not None and (read.instance_id, read.function_name, read.value) == (instance_id, name, value)
    assert read.is_valid == (valid and value is not None)


def test_result_reading_edges() -> None:
    assert read_result("13:6:CProcedure|X1Divide1") == Result("CProcedure|X1", "Divide", True, None)
    assert not Result("i", "f", True, None).is_valid
    assert read_result("1:1:ifT") == Result("i", "f", False, None)
    for bad in ("13:6", "1:1:if", "1:1:if1Bool:1:1", "1:1:if1Int32:1", "99:1:if1"):
        assert read_result(bad) is None, bad


def test_description_round_trip_and_refusals() -> None:
    methods = [
        MethodDescription("Divide", ("Int32", "Int32"), "Int32"),
        MethodDescription("hello", (), "Empty"),
        MethodDescription("a:b", ("Variant", "String"), "Variant"),
    ]
    text = describe_methods(methods)
    assert text == "6:Divide(Int32,Int32):Int32\r\n5:hello():Empty\r\n3:a:b(Variant,String):Variant\r\n"
    assert read_method_descriptions(text) == methods
    assert read_method_descriptions("") == []
    for bad in ("6:Divide(Int32):Int32", "5:hello(Empty):Empty\r\n", "5:hello(Int32,):Int32\r\n",
                "9:hello():Empty\r\n", "5:hello:Empty\r\n", "1234567890:x():Empty\r\n"):
        assert read_method_descriptions(bad) is None, bad

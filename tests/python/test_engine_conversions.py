"""The engine's conversions at the Python boundary: values into the engine's
values in their fixed order, statement parameters, executemany rows, and engine
errors into `qel_mcp.errors` exceptions. Exercised through the test-only
`qel_engine_probe` extension, whose cursor runs on a scripted connection."""

import datetime
import decimal
import fractions
import sys

import numpy as np
import pytest

probe = pytest.importorskip("qel_engine_probe")
import qel_mcp.errors as errors  # noqa: E402


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IndexFailsFloatWorks:
    def __index__(self):
        raise ValueError("no index")

    def __float__(self):
        return 2.0


class FloatFails:
    def __float__(self):
        raise ValueError("no float")


class Real(float):
    def __float__(self):  # never consulted: a float subclass binds its own value
        return 99.0


class Integer(int):
    pass


class Text(str):
    pass


class Bytes(bytes):
    pass


class TextWithFloat(str):
    def __float__(self):
        return 3.5


class BytesWithIndex(bytes):
    def __index__(self):
        return 9


class MyDateTime(datetime.datetime):
    pass


def unsupported(name):
    return (RuntimeError, "unsupported bind parameter type: " + name)


AWARE = datetime.datetime(2024, 5, 6, 7, 8, 9, tzinfo=datetime.timezone(datetime.timedelta(hours=2)))

# (value, expected (kind, value back) or (exception class, message))
VALUES = [
    (None, ("Null", None)),
    (True, ("Integer", 1)),
    (False, ("Integer", 0)),
    (1.5, ("Real", 1.5)),
    (Real(2.5), ("Real", 2.5)),
    (float("inf"), ("Real", float("inf"))),
    (0, ("Integer", 0)),
    (2**63 - 1, ("Integer", 2**63 - 1)),
    (-(2**63), ("Integer", -(2**63))),
    (2**63, ("Real", 9223372036854775808.0)),
    (-(2**63) - 1, ("Real", -9223372036854775809.0)),
    (10**400, unsupported("int")),
    (-(10**400), unsupported("int")),
    (Integer(7), ("Integer", 7)),
    (Index(-5), ("Integer", -5)),
    (IndexFailsFloatWorks(), ("Real", 2.0)),
    (FloatFails(), unsupported("FloatFails")),
    (decimal.Decimal("1.25"), ("Real", 1.25)),
    (fractions.Fraction(1, 4), ("Real", 0.25)),
    (np.int64(-3), ("Integer", -3)),
    (np.int8(5), ("Integer", 5)),
    (np.uint64(2**64 - 1), ("Real", 18446744073709551615.0)),
    (np.float64(1.25), ("Real", 1.25)),
    (np.float32(0.1), ("Real", float(np.float32(0.1)))),
    # numpy's bool is not exactly bool and has no __index__: its float conversion decides
    (np.bool_(True), ("Real", 1.0)),
    (complex(1, 2), unsupported("complex")),
    ("h\u00e9llo \U0001f600", ("Text", "h\u00e9llo \U0001f600")),
    ("", ("Text", "")),
    (Text("sub"), ("Text", "sub")),
    (np.str_("np"), ("Text", "np")),
    ("a\ud800b", unsupported("str")),
    (b"ab\x00c", ("Blob", b"ab\x00c")),
    (Bytes(b"xy"), ("Blob", b"xy")),
    # the number protocols come before str and bytes, also for their subclasses
    (TextWithFloat("t"), ("Real", 3.5)),
    (BytesWithIndex(b"b"), ("Integer", 9)),
    (bytearray(b"ab"), unsupported("bytearray")),
    (memoryview(b"ab"), unsupported("memoryview")),
    (datetime.datetime(2024, 5, 6, 7, 8, 9), ("Text", "2024-05-06 07:08:09")),
    (datetime.datetime(2024, 5, 6, 7, 8, 9, 123), ("Text", "2024-05-06 07:08:09.000123")),
    (AWARE, ("Text", "2024-05-06 07:08:09+02:00")),
    (MyDateTime(2024, 1, 2, 3, 4, 5), ("Text", "2024-01-02 03:04:05")),
    (datetime.date(2024, 5, 6), ("Text", "2024-05-06")),
    (datetime.time(7, 8), unsupported("time")),
    ([1], unsupported("list")),
    ({}, unsupported("dict")),
    (object(), unsupported("object")),
]


@pytest.mark.parametrize("value,expected", VALUES, ids=[repr(v)[:40] for v, _ in VALUES])
def test_value_conversion(value, expected):
    if isinstance(expected[0], type):
        exc_class, message = expected
        with pytest.raises(exc_class) as info:
            probe.to_value(value)
        assert type(info.value) is exc_class
        assert str(info.value) == message
    else:
        kind, back = probe.to_value(value)
        assert (kind, back) == expected
        assert type(back) is type(expected[1])


def test_datetime_step_errors_are_raised_not_discarded(monkeypatch):
    class BadIso(datetime.datetime):
        def isoformat(self, sep="T"):
            raise ZeroDivisionError("isoformat broke")

    class NotText(datetime.date):
        def isoformat(self):
            return 5

    with pytest.raises(ZeroDivisionError, match="isoformat broke"):
        probe.to_value(BadIso(2024, 1, 1))
    with pytest.raises(TypeError, match="isoformat"):
        probe.to_value(NotText(2024, 1, 1))
    # datetime is imported at each conversion that reaches that step
    monkeypatch.setitem(sys.modules, "datetime", None)
    with pytest.raises(ImportError):
        probe.to_value(object())
    assert probe.to_value(3) == ("Integer", 3)  # earlier steps need no import


def test_unreadable_type_name_is_raised():
    class Meta(type):
        @property
        def __name__(cls):
            raise LookupError("no name here")

    Nameless = Meta("Nameless", (), {})
    with pytest.raises(LookupError, match="no name here"):
        probe.to_value(Nameless())


@pytest.mark.parametrize(
    "params,expected",
    [
        (None, ("positional", [])),
        ((1, "a", None), ("positional", [1, "a", None])),
        ([2.5, b"x"], ("positional", [2.5, b"x"])),
        ("ab", ("positional", ["a", "b"])),
        ((x for x in (3, 4)), ("positional", [3, 4])),
        ({}, ("named", {})),
        ({"a": 1, "b": "x"}, ("named", {"a": 1, "b": "x"})),
        (type("D", (dict,), {})(k=True), ("named", {"k": 1})),
    ],
)
def test_params_become_bind_params(params, expected):
    assert probe.bind(params) == expected


def test_params_absent_is_an_empty_positional_list():
    assert probe.bind() == ("positional", [])


@pytest.mark.parametrize(
    "params,exc_class,message",
    [
        ({1: 2}, TypeError, "argument 'params': expected str, got 'int'"),
        ({"a": [1]}, RuntimeError, "unsupported bind parameter type: list"),
        (5, TypeError, "'int' object is not iterable"),
        ([1, bytearray()], RuntimeError, "unsupported bind parameter type: bytearray"),
    ],
)
def test_params_errors(params, exc_class, message):
    with pytest.raises(exc_class) as info:
        probe.bind(params)
    assert str(info.value) == message


def test_params_error_inside_iteration_propagates():
    def rows():
        yield 1
        raise KeyError("from the generator")

    with pytest.raises(KeyError, match="from the generator"):
        probe.bind(rows())


def test_dict_changed_by_a_value_conversion_is_safe():
    params = {}

    class Clearing:
        def __index__(self):
            params.clear()
            return 1

    params.update({"a": Clearing(), "b": Clearing(), "c": "x" * 100})
    kind, named = probe.bind(params)
    assert kind == "named" and named.get("a") == 1


def test_executemany_rows():
    assert probe.rows([(1,), [2, "x"], "ab"]) == [[1], [2, "x"], ["a", "b"]]
    assert probe.rows([]) == []
    assert probe.rows(((i, i * 2) for i in range(3))) == [[0, 0], [1, 2], [2, 4]]


@pytest.mark.parametrize("row", [{"a": 1}, type("D", (dict,), {})(a=1), {}])
def test_executemany_refuses_dict_rows(row):
    with pytest.raises(errors.ProgrammingError) as info:
        probe.rows([(1,), row])
    assert str(info.value) == "executemany: parameter rows must be sequences, not dict"


@pytest.mark.parametrize(
    "rows,exc_class",
    [([(1,), None], TypeError), (5, TypeError), ([(1,), (2, [3])], RuntimeError)],
)
def test_executemany_row_errors(rows, exc_class):
    with pytest.raises(exc_class):
        probe.rows(rows)


def test_executemany_converts_everything_before_running():
    cursor = probe.open()
    cursor.execute("rows 2")
    cursor.fetchone()
    with pytest.raises(TypeError):
        cursor.executemany("echo", [(1,), (2,), None])
    # nothing ran: the old result stands where it was
    assert cursor.fetchone()[0] == 1
    cursor.close()


# (script kind, expected class, expected message)
ERRORS = [
    ("Operational", errors.OperationalError, "no such table: t"),
    ("Unsupported", errors.OperationalError, "no such table: t"),
    ("Programming", errors.ProgrammingError, "no such table: t"),
    ("Integrity", errors.IntegrityError, "no such table: t"),
    ("Corrupt", errors.DatabaseError, "storage corruption: no such table: t"),
    ("Io", errors.OperationalError, "storage io error: no such table: t"),
]


@pytest.mark.parametrize("kind,cls,message", ERRORS)
def test_engine_errors_map_to_host_classes(kind, cls, message):
    cursor = probe.open()
    with pytest.raises(cls) as info:
        cursor.execute("error " + kind + " no such table: t")
    assert type(info.value) is cls
    assert info.value.args == (message,)
    cursor.close()


def test_snapshot_fence_error_is_an_operational_error():
    cursor = probe.open()
    with pytest.raises(errors.OperationalError) as info:
        cursor.execute("error SnapshotFence fence tripped")
    fence = probe.fence_class()
    assert type(info.value) is fence
    assert fence.__module__ == "qel_mcp_native.engine" and fence.__name__ == "SnapshotFenceError"
    assert str(info.value) == "fence tripped"
    cursor.close()


def test_engine_error_classes_are_looked_up_at_each_conversion(monkeypatch):
    cursor = probe.open()

    class Replacement(Exception):
        pass

    monkeypatch.setattr(errors, "IntegrityError", Replacement)
    with pytest.raises(Replacement, match="^dup$"):
        cursor.execute("error Integrity dup")

    # each failure on the mapping path degrades to RuntimeError with the text
    monkeypatch.setattr(errors, "IntegrityError", lambda text: 42)  # not an exception
    with pytest.raises(RuntimeError, match="^dup$"):
        cursor.execute("error Integrity dup")

    def refusing(text):
        raise ValueError("refused")

    monkeypatch.setattr(errors, "IntegrityError", refusing)
    with pytest.raises(RuntimeError, match="^dup$"):
        cursor.execute("error Integrity dup")

    monkeypatch.delattr(errors, "IntegrityError")
    with pytest.raises(RuntimeError, match="^dup$"):
        cursor.execute("error Integrity dup")

    monkeypatch.setitem(sys.modules, "qel_mcp.errors", None)
    with pytest.raises(RuntimeError) as info:
        cursor.execute("error Corrupt page 9")
    assert type(info.value) is RuntimeError and str(info.value) == "storage corruption: page 9"
    cursor.close()


def test_closed_handle_errors_use_the_cached_programming_error(monkeypatch):
    for which, message in (("database", "Cannot operate on a closed database."),
                           ("cursor", "Cannot operate on a closed cursor.")):
        with pytest.raises(errors.ProgrammingError) as info:
            probe.closed_error(which)
        assert info.value.args == (message,)
    # found once, kept: a later change of the host module does not matter
    monkeypatch.setattr(errors, "ProgrammingError", type("Other", (Exception,), {}))
    with pytest.raises(Exception) as info:
        probe.closed_error("cursor")
    assert type(info.value).__name__ == "ProgrammingError"


def test_failed_programming_error_lookup_is_not_cached(run_python):
    result = run_python(
        """
        import sys
        import qel_engine_probe as probe
        try:
            probe.closed_error("cursor")
        except SystemError as e:
            print("first:", e)
        sys.path.insert(0, %r)
        try:
            probe.closed_error("cursor")
        except Exception as e:
            print("second:", type(e).__module__, type(e).__name__, e)
        """ % str(__import__("pathlib").Path(__file__).resolve().parents[2] / "support"),
        with_support=False,
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith(
        "first: failed to import exception qel_mcp.errors.ProgrammingError: No module named 'qel_mcp'")
    assert lines[1] == "second: qel_mcp.errors ProgrammingError Cannot operate on a closed cursor."


def test_value_round_trip_through_a_cursor():
    cursor = probe.open()
    values = (None, 1, -(2**63), 2.5, "t\u00e9xt", b"\x00\xff", True)
    row = cursor.execute("echo", values).fetchone()
    assert list(row) == [None, 1, -(2**63), 2.5, "t\u00e9xt", b"\x00\xff", 1]
    assert [type(v) for v in row] == [type(None), int, int, float, str, bytes, int]
    row = cursor.execute("echo", {"b": 2, "a": datetime.date(2024, 5, 6)}).fetchone()
    assert row.keys() == ["a", "b"] and list(row) == ["2024-05-06", 2]
    cursor.close()


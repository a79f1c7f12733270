"""The binding layer's argument matching, conversions and fault guard, through
the test-only `qel_bindings_probe` extension built beside the module."""

import threading

import pytest

probe = pytest.importorskip("qel_bindings_probe")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


NOT_INT = "'str' object cannot be interpreted as an integer"

# (kind, value, expected result or (exception class, exact message or None))
CONVERSIONS = [
    ("i64", 5, 5),
    ("i64", True, 1),
    ("i64", Index(-7), -7),
    ("i64", -(2**63), -(2**63)),
    ("i64", 2**63, (OverflowError, None)),
    ("i64", "5", (TypeError, "argument 'value': " + NOT_INT)),
    ("i64", 1.5, (TypeError, "argument 'value': 'float' object cannot be interpreted as an integer")),
    ("u64", 2**64 - 1, 2**64 - 1),
    ("u64", -1, (OverflowError, None)),
    ("u64", 2**64, (OverflowError, None)),
    ("u32", 2**32 - 1, 2**32 - 1),
    ("u32", 2**32, (OverflowError, "out of range integral type conversion attempted")),
    ("u32", -1, (OverflowError, None)),
    ("u32", None, (TypeError, "argument 'value': 'NoneType' object cannot be interpreted as an integer")),
    ("i32", -(2**31), -(2**31)),
    ("i32", 2**31, (OverflowError, "out of range integral type conversion attempted")),
    ("f64", 2, 2.0),
    ("f64", "x", (TypeError, "argument 'value': must be real number, not str")),
    ("f32", 0.1, float(__import__("numpy").float32(0.1))),
    ("strict_bool", True, True),
    ("strict_bool", 1, (TypeError, "argument 'value': expected bool, got 'int'")),
    ("bytes", b"ab\x00c", b"ab\x00c"),
    ("bytes", bytearray(b"ab"), (TypeError, "argument 'value': expected bytes, got 'bytearray'")),
    ("bytes", memoryview(b"ab"), (TypeError, "argument 'value': expected bytes, got 'memoryview'")),
    ("str", "h\u00e9llo \U0001f600", "h\u00e9llo \U0001f600"),
    ("str", b"x", (TypeError, "argument 'value': expected str, got 'bytes'")),
    ("str", "\ud800", (UnicodeEncodeError, None)),
    ("optional_u64", None, None),
    ("optional_u64", 3, 3),
    ("optional_u64", -3, (OverflowError, None)),
]


@pytest.mark.parametrize("kind,value,expected", CONVERSIONS)
def test_conversions(kind, value, expected):
    if isinstance(expected, tuple) and isinstance(expected[0], type):
        exc_class, message = expected
        with pytest.raises(exc_class) as info:
            probe.convert(kind, value)
        assert type(info.value) is exc_class
        if message is not None:
            assert str(info.value) == message
        if exc_class is TypeError:
            # the original error is kept as the cause
            assert isinstance(info.value.__cause__, TypeError)
            assert str(info.value).endswith(str(info.value.__cause__))
        if exc_class is OverflowError:
            assert info.value.__cause__ is None
    else:
        assert probe.convert(kind, value) == expected


@pytest.mark.parametrize(
    "args,kwargs,message",
    [
        ((), {}, "Probe.signature() missing 2 required positional arguments: 'a' and 'b'"),
        ((1,), {}, "Probe.signature() missing 1 required positional argument: 'b'"),
        ((1, 2, 3, 4), {}, "Probe.signature() takes 3 positional arguments but 4 were given"),
        ((1, 2), {"d": 1}, "Probe.signature() got an unexpected keyword argument 'd'"),
        ((1, 2), {"a": 1}, "Probe.signature() got multiple values for argument 'a'"),
    ],
)
def test_argument_matching_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        probe.signature(*args, **kwargs)
    assert str(info.value) == message


def test_argument_matching_accepts_positions_and_keywords():
    assert probe.signature(1, 2) == (1, 2, None)
    assert probe.signature(1, b=2, c=3) == (1, 2, 3)
    assert probe.signature(c=3, b=2, a=1) == (1, 2, 3)


def test_text_signatures_are_split_from_docstrings():
    assert probe.signature.__text_signature__ == "(a, b, c=None)"
    assert probe.signature.__doc__ == "Match arguments."


def test_fault_guard_turns_cpp_exceptions_into_system_error():
    with pytest.raises(SystemError, match="^invariant broken: demo$"):
        probe.fault("runtime")
    with pytest.raises(MemoryError):
        probe.fault("alloc")
    with pytest.raises(SystemError, match="unknown C\\+\\+ exception"):
        probe.fault("other")


def test_class_without_constructor():
    with pytest.raises(TypeError, match="^No constructor defined for Closed$"):
        probe.Closed()
    with pytest.raises(TypeError):

        class Sub(probe.Closed):  # not subclassable
            pass

    assert not hasattr(probe.Closed, "__dict__") or "__weakref__" not in probe.Closed.__dict__


def test_gil_release_guard():
    assert probe.release_gil() is True
    # the interpreter keeps working from other threads around it
    results = []
    threads = [threading.Thread(target=lambda: results.append(probe.release_gil())) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [True] * 8


def test_add_to_module_keeps_all_in_order():
    assert probe.__all__ == ["convert", "signature", "fault", "release_gil", "Closed"]

"""qel_mcp_native.hd as Python sees it: registration, argument kinds and the
order they are checked in, error texts, and which calls let other threads run."""

import array
import inspect
import sys
import threading
import time

import numpy as np
import pytest

import qel_mcp_native
from qel_mcp_native import hd

NAMES = [
    "project", "bsc_bind", "bsc_bundle", "bsc_permute", "bsc_hamming", "bsc_cosine_packed",
    "fhrr_bind", "fhrr_unbind", "fhrr_bundle", "fhrr_permute", "fhrr_similarity",
    "sparse_bind", "sparse_unbind", "sparse_bundle", "sparse_permute", "sparse_similarity",
]
PARAMS = {
    "project": ["emb"], "bsc_bind": ["a", "b"], "bsc_bundle": ["bound_hvs", "d"],
    "bsc_permute": ["hv", "shift"], "bsc_hamming": ["a", "b"], "bsc_cosine_packed": ["a", "b"],
    "fhrr_bind": ["a", "b"], "fhrr_unbind": ["bound", "key"], "fhrr_bundle": ["hvs"],
    "fhrr_permute": ["hv", "shift"], "fhrr_similarity": ["a", "b"], "sparse_bind": ["a", "b"],
    "sparse_unbind": ["bound", "key"], "sparse_bundle": ["hvs"], "sparse_permute": ["hv", "shift"],
    "sparse_similarity": ["a", "b"],
}


def test_registration():
    assert hd.__all__ == NAMES
    assert qel_mcp_native.hd is hd
    for name in NAMES:
        fn = getattr(hd, name)
        assert type(fn).__name__ == "builtin_function_or_method"
        assert fn.__name__ == name
        assert fn.__module__ == "qel_mcp_native.hd"
        assert fn.__doc__ is None
        params = inspect.signature(fn).parameters
        assert list(params) == PARAMS[name]
        assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params.values())
        assert all(p.default is inspect.Parameter.empty for p in params.values())


def test_keywords_and_argument_matching():
    assert hd.bsc_bind(a=b"\x0f", b=b"\xff") == hd.bsc_bind(b"\x0f", b"\xff") == b"\xf0"
    assert hd.sparse_permute(shift=1, hv=[2047]) == [0]
    cases = [
        (lambda: hd.bsc_bind(b""), "bsc_bind() missing 1 required positional argument: 'b'"),
        (lambda: hd.bsc_bind(), "bsc_bind() missing 2 required positional arguments: 'a' and 'b'"),
        (lambda: hd.bsc_bind(b"", b"", b""), "bsc_bind() takes 2 positional arguments but 3 were given"),
        (lambda: hd.bsc_bind(b"", a=b""), "bsc_bind() got multiple values for argument 'a'"),
        (lambda: hd.fhrr_bundle(hvs=[], d=1), "fhrr_bundle() got an unexpected keyword argument 'd'"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message


B = b"\x01\x02"
BAD_KIND_CASES = [
    # (call, exception, exact message or None, names the parameter)
    (lambda: hd.bsc_bind(bytearray(B), B), TypeError, "argument 'a': expected bytes, got 'bytearray'"),
    (lambda: hd.bsc_bind(B, memoryview(B)), TypeError, "argument 'b': expected bytes, got 'memoryview'"),
    (lambda: hd.bsc_hamming(B, [1, 2]), TypeError, "argument 'b': expected bytes, got 'list'"),
    (lambda: hd.bsc_cosine_packed("ab", B), TypeError, "argument 'a': expected bytes, got 'str'"),
    (lambda: hd.fhrr_unbind(B, None), TypeError, "argument 'key': expected bytes, got 'NoneType'"),
    (lambda: hd.fhrr_similarity(B, 3), TypeError, "argument 'b': expected bytes, got 'int'"),
    (lambda: hd.bsc_permute(B, 1.0), TypeError, "argument 'shift': 'float' object cannot be interpreted as an integer"),
    (lambda: hd.fhrr_permute(bytearray(B), 1), TypeError, "argument 'hv': expected bytes, got 'bytearray'"),
    (lambda: hd.bsc_permute(B, 2**63), OverflowError, None),
    (lambda: hd.sparse_permute([1], -(2**63) - 1), OverflowError, None),
    (lambda: hd.bsc_bundle((B,), 16), TypeError, "argument 'bound_hvs': expected list, got 'tuple'"),
    (lambda: hd.bsc_bundle([B], "16"), TypeError, "argument 'd': 'str' object cannot be interpreted as an integer"),
    (lambda: hd.bsc_bundle([], -8), OverflowError, None),
    (lambda: hd.bsc_bundle([], 2**64), OverflowError, None),
    (lambda: hd.bsc_bundle(["x"], 10), TypeError, "expected a sequence of integers 0 to 255, got 'str'"),
    (lambda: hd.bsc_bundle([5], 8), TypeError, "expected a sequence of integers 0 to 255, got 'int'"),
    (lambda: hd.bsc_bundle([[1, 2.0]], 16), TypeError, "'float' object cannot be interpreted as an integer"),
    (lambda: hd.fhrr_bundle([[256]]), OverflowError, "out of range integral type conversion attempted"),
    (lambda: hd.fhrr_bundle([[-1]]), OverflowError, None),
    (lambda: hd.fhrr_bundle({}), TypeError, "argument 'hvs': expected list, got 'dict'"),
    (lambda: hd.sparse_bind((1,), []), TypeError, "argument 'a': expected list, got 'tuple'"),
    (lambda: hd.sparse_bind([1], range(3)), TypeError, "argument 'b': expected list, got 'range'"),
    (lambda: hd.sparse_bind([70000], []), OverflowError, "out of range integral type conversion attempted"),
    (lambda: hd.sparse_similarity([1], ["1"]), TypeError, "'str' object cannot be interpreted as an integer"),
    (lambda: hd.sparse_unbind([], [-1]), OverflowError, None),
    (lambda: hd.sparse_bundle([[1], (2,)]), TypeError, "expected list, got 'tuple'"),
    (lambda: hd.sparse_bundle([[1, 65536]]), OverflowError, None),
    (lambda: hd.sparse_permute((1,), 0), TypeError, "argument 'hv': expected list, got 'tuple'"),
    (lambda: hd.project([0.0] * 384), TypeError, "argument 'emb': expected a one-dimensional float32 numpy.ndarray, got 'list'"),
    (lambda: hd.project(np.zeros(384)), TypeError, None),
    (lambda: hd.project(np.zeros((1, 384), np.float32)), TypeError, None),
    (lambda: hd.project(np.zeros(384, ">f4")), TypeError, None),
    (lambda: hd.project(np.zeros(768, np.float32)[::2]), TypeError, "The given array is not contiguous"),
    (lambda: hd.project(np.zeros(384, np.float32)[::-1]), TypeError, "The given array is not contiguous"),
]


@pytest.mark.parametrize("index", range(len(BAD_KIND_CASES)))
def test_refused_argument_kinds(index):
    call, exc_type, message = BAD_KIND_CASES[index]
    with pytest.raises(exc_type) as info:
        call()
    assert type(info.value) is exc_type
    if message is not None:
        assert str(info.value) == message
    if exc_type is TypeError and message and message.startswith("argument 'emb'"):
        assert isinstance(info.value.__cause__, TypeError)


def test_conversion_comes_before_operation_errors():
    # The str item fails conversion before the bit count is looked at; a bad
    # second sparse list fails even though the first would be fine, and the
    # first list is converted before the second.
    with pytest.raises(TypeError):
        hd.bsc_bundle(["ab"], 10)
    with pytest.raises(OverflowError):
        hd.bsc_bundle([b"\x00"], -8)
    with pytest.raises(OverflowError, match="out of range"):
        hd.sparse_bind([70000], ["x"])
    with pytest.raises(TypeError):
        hd.sparse_bind(["x"], [70000])
    # Operation errors once everything converted.
    with pytest.raises(ValueError, match="^length mismatch: expected 2, got 1$"):
        hd.bsc_bundle([[1]], 16)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_accepted_argument_kinds():
    class Blob(bytes):
        pass

    x = bytes([0b10110000, 0x0F])
    # Bundle items: bytes, bytearray, lists, tuples, unsigned-byte buffers,
    # integer-like elements and NumPy arrays all count the same.
    items = [
        x, bytearray(x), list(x), tuple(x), array.array("B", x), memoryview(x),
        np.frombuffer(x, np.uint8), np.array(list(x), np.int64), [Index(v) for v in x],
        Blob(x), [True, 15],
    ]
    for item in items[:-1]:
        assert hd.bsc_bundle([item], 16) == x, item
    assert hd.bsc_bundle([items[-1]], 16) == bytes([1, 15])
    assert hd.bsc_bundle([x], Index(16)) == x
    assert hd.bsc_bind(Blob(x), x) == b"\x00\x00"
    assert hd.bsc_permute(x, Index(8)) == x[::-1]
    assert hd.sparse_permute([Index(3), True], np.int64(1)) == [2, 4]

    class Indices(list):
        pass

    assert hd.sparse_similarity(Indices([1, 2]), [2]) == 0.5
    # Signed-byte buffers take the element path: -1 is refused, not wrapped;
    # the items of a 2-D array are rows, not integers.
    with pytest.raises(OverflowError):
        hd.bsc_bundle([array.array("b", [-1])], 8)
    with pytest.raises(TypeError):
        hd.bsc_bundle([np.zeros((2, 1), np.uint8)], 16)


def test_list_mutated_during_conversion_is_safe():
    # __index__ empties the list being converted; conversion must neither
    # crash nor read freed items.
    victim = []

    class Shrink:
        def __index__(self):
            victim.clear()
            return 1

    victim.extend([[Shrink(), 2], b"\x00\x00", b"\xff\xff"])
    result = hd.bsc_bundle(victim, 16)
    assert result == bytes([1, 2])
    victim2 = [Shrink(), 5, 6]
    victim = victim2
    assert hd.sparse_permute(victim2, 0) == [1]


def test_operation_error_texts():
    cases = [
        (lambda: hd.bsc_bind(b"\x01", b""), "operands differ in length: 1 vs 0"),
        (lambda: hd.fhrr_bind(b"abc", b"ab"), "operands differ in length: 3 vs 2"),
        (lambda: hd.fhrr_unbind(b"a", b"ab"), "operands differ in length: 1 vs 2"),
        (lambda: hd.bsc_bundle([], 10), "length mismatch: expected 16, got 10"),
        (lambda: hd.bsc_bundle([b"\x01"], 10), "length mismatch: expected 16, got 10"),
        (lambda: hd.bsc_bundle([b"\x01"], 16), "length mismatch: expected 2, got 1"),
        (lambda: hd.bsc_bundle([], 2**64 - 1), "length mismatch: expected 18446744073709551616, got 18446744073709551615"),
        (lambda: hd.fhrr_bundle([b"\x00" * 9999]), "length mismatch: expected 10000, got 9999"),
        (lambda: hd.fhrr_bundle([b"\x00" * 10000, [1]]), "length mismatch: expected 10000, got 1"),
        (lambda: hd.project(np.zeros(383, np.float32)), "length mismatch: expected 384, got 383"),
        (lambda: hd.project(np.zeros(0, np.float32)), "length mismatch: expected 384, got 0"),
        (lambda: hd.project(np.full(383, np.nan, np.float32)), "length mismatch: expected 384, got 383"),
        (lambda: hd.project(np.r_[np.zeros(383), np.inf].astype(np.float32)), "input contains a non-finite value"),
        (lambda: hd.project(np.r_[np.nan, np.zeros(383)].astype(np.float32)), "input contains a non-finite value"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as info:
            call()
        assert type(info.value) is ValueError
        assert str(info.value) == message


def test_unallocatable_bundle_fails_saying_what_and_the_process_survives():
    # Past the largest bytes object, past the machine's memory (refused
    # before anything is allocated, so no overcommitted zero-fill reaches the
    # OOM killer), and at the top of the 64-bit range.
    for bits in (2**64 - 8, 2**63, 2**50, 2**48, 2**40):
        with pytest.raises(MemoryError) as info:
            hd.bsc_bundle([], bits)
        assert str(info.value) == f"not enough memory for a bundle of {bits} bits ({bits // 8} bytes)"
    assert hd.bsc_bundle([], 16) == b"\x00\x00"


def _progress_during(call):
    """How far a pure-Python counter thread got while `call(progress)` ran.
    With a long switch interval the calling thread never hands the
    interpreter over on its own, so any progress means a call released it.
    `progress()` reads the counter."""
    count = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            count[0] += 1

    old = sys.getswitchinterval()
    sys.setswitchinterval(0.2)
    thread = threading.Thread(target=spin)
    thread.start()
    try:
        threading.Event().wait(0.01)  # let the counter start, then take the lock back
        before = count[0]
        call(lambda: count[0])
        return count[0] - before
    finally:
        stop.set()
        sys.setswitchinterval(old)
        thread.join()


def test_bundles_let_other_threads_run_while_similarities_do_not():
    rng = np.random.default_rng(0)
    bits = [bytes(v) for v in rng.integers(0, 256, size=(4000, 1250), dtype=np.uint8)]
    phases = [bytes(v) for v in rng.integers(0, 256, size=(400, 10000), dtype=np.uint8)]
    big = bytes(rng.integers(0, 256, size=20_000_000, dtype=np.uint8))

    def until_progress(fn, attempts=200):
        # A waiting thread may be slow to wake on a loaded machine; a call
        # that releases the lock lets it in within a few attempts.
        def run(progress):
            for _ in range(attempts):
                before = progress()
                fn()
                if progress() != before:
                    return

        return run

    assert _progress_during(until_progress(lambda: hd.bsc_bundle(bits, 10000))) > 0
    assert _progress_during(until_progress(lambda: hd.fhrr_bundle(phases))) > 0
    # A call that holds the lock shows no progress unless it outlasts the
    # switch interval (the machine can stall a thread for that long); one
    # that releases it shows progress however fast it is. So only a call
    # that ends well inside the interval counts.
    for _ in range(20):
        took = []

        def similarities(progress):
            start = time.perf_counter()
            for _ in range(2):
                hd.bsc_hamming(big, big)
            took.append(time.perf_counter() - start)

        progress = _progress_during(similarities)
        if took[0] < 0.05:
            assert progress == 0
            break
    else:
        pytest.fail("no similarity call ended within 50 ms in 20 attempts")

"""The Python surface of qel_mcp_native.vec.ExactIndex: the type, its
signatures and contract docstrings, argument conversion and every error."""

import inspect
import pathlib

import numpy as np
import pytest

from qel_mcp_native import vec
from qel_mcp_native.vec import ExactIndex


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def unit(dim, axis):
    v = np.zeros(dim, dtype=np.float32)
    v[axis] = 1
    return v


@pytest.fixture
def small():
    index = ExactIndex(4, 10)
    index.add_items(np.eye(4, dtype=np.float32)[:3], [10, 20, 30])
    return index


def test_type_shape_and_documentation():
    assert vec.__all__ == ["ExactIndex"]
    assert ExactIndex.__name__ == "ExactIndex"
    assert ExactIndex.__module__ == "qel_mcp_native.vec"
    assert ExactIndex.__bases__ == (object,)
    assert ExactIndex.__doc__ == "Exact cosine index with the ANN-shaped surface the storage layer calls."
    assert ExactIndex.__text_signature__ == "(dim, max_elements)"
    with pytest.raises(TypeError):
        type("Sub", (ExactIndex,), {})
    index = ExactIndex(2, 0)
    assert not hasattr(index, "__dict__")
    with pytest.raises(TypeError):
        __import__("weakref").ref(index)
    own = {name for name, value in vars(ExactIndex).items() if callable(value) or isinstance(value, staticmethod)}
    assert own == {
        "__new__", "load", "add_items", "knn_query", "mark_deleted", "unmark_deleted", "get_current_count",
        "get_ids_list", "get_items", "get_max_elements", "resize_index", "save_index",
    }
    assert ExactIndex.__repr__ is object.__repr__
    assert ExactIndex.__eq__ is object.__eq__


SIGNATURES = [
    ("load", "(path, max_elements)"),
    ("add_items", "(self, /, vecs, labels)"),
    ("knn_query", "(self, /, vec, k)"),
    ("mark_deleted", "(self, /, label)"),
    ("unmark_deleted", "(self, /, label)"),
    ("get_current_count", "(self, /)"),
    ("get_ids_list", "(self, /)"),
    ("get_items", "(self, /, labels)"),
    ("get_max_elements", "(self, /)"),
    ("resize_index", "(self, /, new_size)"),
    ("save_index", "(self, /, path)"),
]


@pytest.mark.parametrize("name,signature", SIGNATURES)
def test_method_signatures(name, signature):
    assert str(inspect.signature(getattr(ExactIndex, name))) == signature


def test_contract_docstrings_verbatim():
    assert ExactIndex.mark_deleted.__doc__ == (
        "Raises on a missing label AND on a label that is already deleted \u2014\n"
        'callers distinguish "freshly hidden" from "was already hidden" by\n'
        "catching RuntimeError, so the double-delete raise is load-bearing."
    )
    assert ExactIndex.unmark_deleted.__doc__ == (
        "Raises on a missing label AND on a label that is not deleted \u2014 the\n"
        'refill path treats that raise as "nothing to restore".'
    )
    assert ExactIndex.get_current_count.__doc__ == (
        "Count of occupied slots, INCLUDING mark_deleted ones (parity with the\n"
        "previous ANN library's element counting, which the swap accounting\n"
        "relies on)."
    )
    assert ExactIndex.get_items.__doc__ == (
        "Vectors for the given labels, in order. Raises on any missing label \u2014\n"
        'callers use that raise as the "standby lacks labels" signal.'
    )
    for name in ("add_items", "knn_query", "get_ids_list", "get_max_elements", "resize_index", "save_index"):
        assert not getattr(ExactIndex, name).__doc__


def test_arguments_by_keyword_and_index_objects():
    index = ExactIndex(dim=Index(3), max_elements=Index(2))
    index.add_items(labels=(5, Index(-6)), vecs=np.ones((2, 3), np.float32))
    labels, dist = index.knn_query(k=Index(1), vec=np.ones(3, np.float32))
    assert labels.tolist() == [[5]]
    index.mark_deleted(label=Index(5))
    index.unmark_deleted(label=5)
    index.resize_index(new_size=7)
    assert index.get_max_elements() == 7
    assert index.get_items(labels=np.array([-6], np.int64))[0] == pytest.approx([3**-0.5] * 3)


@pytest.mark.parametrize(
    "call,exc,message",
    [
        (lambda: ExactIndex(4), TypeError, "ExactIndex() missing 1 required positional argument: 'max_elements'"),
        (lambda: ExactIndex(4, 1, 2), TypeError, None),
        (lambda: ExactIndex(-1, 0), OverflowError, None),
        (lambda: ExactIndex(2**64, 0), OverflowError, None),
        (lambda: ExactIndex(1.0, 0), TypeError, "argument 'dim': "),
        (lambda: ExactIndex(4, "8"), TypeError, "argument 'max_elements': "),
        (lambda: ExactIndex(4, 0, bogus=1), TypeError, None),
        (lambda: ExactIndex.load(pathlib.Path("x.vec"), 0), TypeError, "argument 'path': "),
        (lambda: ExactIndex.load(b"x.vec", 0), TypeError, "argument 'path': "),
        (lambda: ExactIndex.load("x.vec", -1), OverflowError, None),
    ],
)
def test_constructor_and_load_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value).startswith(message), str(info.value)
        if exc is TypeError and message.startswith("argument"):
            assert info.value.__cause__ is not None


F32 = np.float32


@pytest.mark.parametrize(
    "vecs,labels,exc,message",
    [
        (np.ones((2, 4), np.float64), [1, 2], TypeError, "argument 'vecs': "),
        (np.ones((2, 4), np.float16), [1, 2], TypeError, "argument 'vecs': "),
        ([[1.0, 0, 0, 0]], [1], TypeError, "argument 'vecs': "),
        (np.ones((2, 4), F32), "ab", TypeError, "argument 'labels': "),
        (np.ones((2, 4), F32), 5, TypeError, "argument 'labels': "),
        (np.ones((2, 4), F32), {1, 2}, TypeError, "argument 'labels': "),
        (np.ones((2, 4), F32), [1, "2"], TypeError, "argument 'labels': "),
        (np.ones((2, 4), F32), [1, 2.0], TypeError, "argument 'labels': "),
        (np.ones((2, 4), F32), [1, 2**63], OverflowError, None),
        (np.ones((2, 4), F32), np.array([1, 2**63], np.uint64), OverflowError, None),
        (np.ones((2, 4), F32), [1], ValueError, "2 vectors for 1 labels"),
        (np.ones((3, 4), F32), [1, 2], ValueError, "3 vectors for 2 labels"),
        (np.ones((2, 5), F32), [1, 2], ValueError, "vector length 5 != index dim 4"),
        (np.ones(3, F32), [1], ValueError, "vector length 3 != index dim 4"),
        (np.array(1.0, F32), [1], ValueError, "expected 1-D or 2-D vector array, got 0-D"),
        (np.ones((1, 1, 4), F32), [1], ValueError, "expected 1-D or 2-D vector array, got 3-D"),
    ],
)
def test_add_items_argument_errors_change_nothing(small, vecs, labels, exc, message):
    with pytest.raises(exc) as info:
        small.add_items(vecs, labels)
    if message is not None:
        assert str(info.value).startswith(message), str(info.value)
        if message.endswith(": "):
            assert len(str(info.value)) > len(message)
        else:
            assert str(info.value) == message
    assert small.get_ids_list() == [10, 20, 30]


def test_add_items_accepts_layouts_in_logical_order():
    base = np.arange(1, 25, dtype=np.float32).reshape(6, 4)
    layouts = {
        "c": base,
        "fortran": np.asfortranarray(base),
        "transposed view": np.ascontiguousarray(base.T).T,
        "sliced": np.repeat(base, 2, axis=0)[::2],
        "column slice": np.hstack([base, base])[:, ::2] * 0 + base,
        "big endian": base.astype(">f4"),
        "negative stride": base[::-1][::-1],
    }
    reference = ExactIndex(4, 0)
    reference.add_items(base, list(range(6)))
    want = reference.get_items(list(range(6)))
    for name, array in layouts.items():
        assert array.dtype.kind == "f" and array.dtype.itemsize == 4
        index = ExactIndex(4, 0)
        index.add_items(array, np.arange(6))
        assert index.get_items(list(range(6))) == want, name
    # A strided 1-D query is read in order too.
    q = np.array([4, 0, 3, 0, 2, 0, 1, 0], np.float32)[::2]
    assert reference.knn_query(q, 6)[0].tolist() == reference.knn_query(np.ascontiguousarray(q), 6)[0].tolist()


def test_labels_from_any_sequence():
    index = ExactIndex(2, 0)
    rows = np.ones((3, 2), np.float32)
    for labels in ([1, 2, 3], (1, 2, 3), range(1, 4), np.array([1, 2, 3], np.int32),
                   np.array([1, 2, 3], np.uint64), np.array([9, 1, 9, 2, 9, 3], np.int64)[1::2]):
        index.add_items(rows, labels)
    assert index.get_ids_list() == [1, 2, 3]
    index.add_items(np.zeros((0, 2), np.float32), [])
    assert index.get_current_count() == 3
    assert index.add_items(np.zeros((0, 2), np.float32), ()) is None


def test_repeated_label_in_one_call_is_an_upsert():
    index = ExactIndex(2, 0)
    index.add_items(np.array([[1, 0], [0, 1], [0, 3]], np.float32), [7, 8, 7])
    assert index.get_ids_list() == [7, 8]
    assert index.get_items([7]) == [[0.0, 1.0]]


def test_knn_query_shapes_and_results(small):
    labels, dist = small.knn_query(unit(4, 1), 2)
    assert labels.dtype == np.int64 and dist.dtype == np.float32
    assert labels.shape == dist.shape == (1, 2)
    assert labels.flags.c_contiguous and labels.flags.writeable and labels.flags.owndata
    assert dist.flags.c_contiguous and dist.flags.writeable
    assert labels.tolist() == [[20, 10]]
    assert dist.tolist() == [[0.0, 1.0]]
    two_d = small.knn_query(unit(4, 1).reshape(1, 4), 2)
    assert two_d[0].tolist() == labels.tolist() and two_d[1].tolist() == dist.tolist()
    # k beyond the live count, k = 0, huge k.
    assert small.knn_query(unit(4, 0), 100)[0].shape == (1, 3)
    assert small.knn_query(unit(4, 0), 0)[0].shape == (1, 0)
    assert small.knn_query(unit(4, 0), 2**64 - 1)[0].shape == (1, 3)
    empty = ExactIndex(4, 0)
    labels, dist = empty.knn_query(unit(4, 0), 5)
    assert labels.shape == (1, 0) and dist.shape == (1, 0)
    assert labels.dtype == np.int64 and dist.dtype == np.float32


@pytest.mark.parametrize(
    "vec,k,exc,message",
    [
        (np.ones((2, 4), F32), 1, ValueError, "knn_query expects exactly one query vector"),
        (np.ones((0, 4), F32), 1, ValueError, "knn_query expects exactly one query vector"),
        (np.ones(4, F32), -1, OverflowError, None),
        (np.ones(4, F32), 2**64, OverflowError, None),
        (np.ones(4, F32), 1.5, TypeError, "argument 'k': "),
        (np.ones(4, np.float64), 1, TypeError, "argument 'vec': "),
        (np.ones(5, F32), 1, ValueError, "vector length 5 != index dim 4"),
        (np.ones((1, 1, 4), F32), 1, ValueError, "expected 1-D or 2-D vector array, got 3-D"),
    ],
)
def test_knn_query_errors(small, vec, k, exc, message):
    with pytest.raises(exc) as info:
        small.knn_query(vec, k)
    if message is not None:
        assert str(info.value).startswith(message)


def test_soft_deletion_contract(small):
    small.mark_deleted(20)
    assert 20 not in small.knn_query(unit(4, 1), 10)[0][0].tolist()
    assert small.get_current_count() == 3
    assert small.get_ids_list() == [10, 20, 30]
    assert small.get_items([20]) == [[0.0, 1.0, 0.0, 0.0]]
    cases = [
        (lambda: small.mark_deleted(20), "label 20 is already deleted"),
        (lambda: small.mark_deleted(99), "label 99 not in index"),
        (lambda: small.unmark_deleted(10), "label 10 is not deleted"),
        (lambda: small.unmark_deleted(-5), "label -5 not in index"),
        (lambda: small.get_items([10, 77, 78]), "label 77 not in index"),
    ]
    for call, message in cases:
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == message
    small.unmark_deleted(20)
    assert small.knn_query(unit(4, 1), 1)[0].tolist() == [[20]]
    with pytest.raises(OverflowError):
        small.mark_deleted(2**63)
    with pytest.raises(TypeError, match="^argument 'label': "):
        small.mark_deleted("20")


def test_capacity_growth_and_resize():
    index = ExactIndex(4, 2)
    rows = np.ones((5, 4), np.float32)
    index.add_items(rows[:3], [1, 2, 3])
    assert index.get_max_elements() == 4
    index.add_items(rows[:2], [4, 5])
    assert index.get_max_elements() == 8
    with pytest.raises(ValueError) as info:
        index.resize_index(4)
    assert str(info.value) == "cannot shrink below element count 5"
    index.resize_index(5)
    assert index.get_max_elements() == 5
    index.resize_index(100)
    index.add_items(np.ones((95, 4), np.float32), range(100, 195))
    assert index.get_max_elements() == 100
    index.add_items(np.ones((1, 4), np.float32), [1000])
    assert index.get_max_elements() == 128
    assert ExactIndex(3, 0).get_max_elements() == 0
    # Impossible reservations are skipped, never fatal.
    huge = ExactIndex(384, 2**64 - 1)
    assert huge.get_max_elements() == 2**64 - 1
    huge.add_items(np.ones((1, 384), np.float32), [1])
    assert huge.knn_query(np.ones(384, np.float32), 3)[0].tolist() == [[1]]


def test_dimension_zero():
    index = ExactIndex(0, 0)
    index.add_items(np.zeros((3, 0), np.float32), [1, 2, 3])
    index.add_items(np.zeros(0, np.float32), [4])
    labels, dist = index.knn_query(np.zeros(0, np.float32), 10)
    assert labels.tolist() == [[1, 2, 3, 4]]
    assert dist.tolist() == [[1.0] * 4]
    assert index.get_items([2]) == [[]]

"""ExactIndex against a NumPy model that sums in the same order: results
must agree bit for bit, including ties, deletions, upserts and both sides of
the parallel threshold (32768 slots)."""

import numpy as np
import pytest

from qel_mcp_native.vec import ExactIndex
from vec_oracle import Model, normalize_rows


def check_query(index, model, query, k):
    got_labels, got_dist = index.knn_query(query, k)
    want_labels, want_dist = model.search(query, k)
    assert got_labels.shape == (1, len(want_labels))
    np.testing.assert_array_equal(got_labels[0], want_labels)
    # Bit-exact, NaN included.
    assert got_dist[0].tobytes() == want_dist.astype(np.float32).tobytes()


@pytest.mark.parametrize(
    "slots,dim",
    [(1, 5), (333, 7), (5000, 64), (32767, 24), (32768, 24), (70001, 16)],
)
def test_search_agrees_bit_for_bit(slots, dim):
    rng = np.random.default_rng(slots * 31 + dim)
    index = ExactIndex(dim, 16)
    model = Model(dim)
    data = rng.standard_normal((slots, dim)).astype(np.float32)
    # Exact duplicates of one row every 7 slots: ties must come back in slot
    # order, also when they fall into different parallel ranges.
    data[::7] = data[0]
    labels = rng.permutation(slots * 4)[:slots] - slots  # negative labels too
    for start in range(0, slots, 20000):
        index.add_items(data[start : start + 20000], labels[start : start + 20000])
        model.add(data[start : start + 20000], labels[start : start + 20000])
    # Soft-delete a third, revive a few, upsert a few (one of them deleted).
    for slot in range(0, slots, 3):
        index.mark_deleted(int(labels[slot]))
        model.deleted[slot] = True
    for slot in range(0, slots, 30):
        index.unmark_deleted(int(labels[slot]))
        model.deleted[slot] = False
    upsert_slots = sorted({0, slots // 2, slots - 1, min(3, slots - 1)})
    upserts = rng.standard_normal((len(upsert_slots), dim)).astype(np.float32)
    index.add_items(upserts, labels[upsert_slots])
    model.add(upserts, labels[upsert_slots])
    assert index.get_current_count() == slots

    for k in (1, 10, 100, slots, 2**64 - 1):
        check_query(index, model, rng.standard_normal(dim).astype(np.float32), k)
    check_query(index, model, data[0], 50)  # the tied rows at distance ~0
    check_query(index, model, np.zeros(dim, dtype=np.float32), 20)  # all at 1.0


def test_stored_rows_are_the_normalised_vectors():
    rng = np.random.default_rng(4)
    dim = 33
    data = rng.standard_normal((50, dim)).astype(np.float32) * np.float32(1e3)
    data[3] = 0.0
    data[4, 5] = np.nan
    data[5] = np.float32(1e-30)  # sum of squares underflows
    data[6] = np.float32(1e30)  # and overflows: finite / inf = 0
    index = ExactIndex(dim, 0)
    index.add_items(data, list(range(50)))
    got = np.array(index.get_items(list(range(50))), dtype=np.float32)
    want = normalize_rows(data)
    assert got.tobytes() == want.tobytes()
    assert not got[3:7].any()


def test_nan_rows_rank_after_every_number():
    index = ExactIndex(3, 0)
    index.add_items(np.array([[np.inf, 1, 0], [1, 0, 0], [0, np.inf, 1], [0, 1, 0]], np.float32), [10, 11, 12, 13])
    labels, dist = index.knn_query(np.array([1, 0, 0], np.float32), 10)
    assert labels.tolist() == [[11, 13, 10, 12]]
    assert np.isnan(dist[0, 2:]).all()
    labels, dist = index.knn_query(np.array([1, 0, 0], np.float32), 2)
    assert labels.tolist() == [[11, 13]]

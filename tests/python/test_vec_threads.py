"""ExactIndex under threads: the long calls release the interpreter lock,
and one index shared by many threads stays consistent."""

import threading
import time

import numpy as np

from qel_mcp_native.vec import ExactIndex
from vec_oracle import Model


def test_other_python_threads_run_during_a_large_query():
    # Below the parallel threshold the query runs on its calling thread only,
    # so this thread has a core to run on while it waits.
    dim = 1024
    slots = 30_000
    rng = np.random.default_rng(0)
    index = ExactIndex(dim, slots)
    for start in range(0, slots, 10_000):
        index.add_items(rng.standard_normal((10_000, dim)).astype(np.float32), range(start, start + 10_000))
    query = rng.standard_normal(dim).astype(np.float32)
    windows = []

    def run_queries():
        for _ in range(5):
            start = time.perf_counter()
            index.knn_query(query, 10)
            windows.append((start, time.perf_counter()))

    stamps = []
    worker = threading.Thread(target=run_queries)
    worker.start()
    while worker.is_alive():
        stamps.append(time.perf_counter())
    worker.join()
    inside = sum(1 for t in stamps if any(a < t < b for a, b in windows))
    # Holding the interpreter lock through a query would leave this thread
    # without a single step inside any query's window; released, it spins.
    assert inside > 1000, (inside, [b - a for a, b in windows])


def test_many_threads_adding_and_querying_one_index():
    dim = 16
    threads = 8
    per_thread = 400
    index = ExactIndex(dim, 0)
    data = np.random.default_rng(5).standard_normal((threads, per_thread, dim)).astype(np.float32)
    errors = []

    def work(tid):
        try:
            for batch in range(0, per_thread, 50):
                labels = [tid * 100_000 + i for i in range(batch, batch + 50)]
                index.add_items(data[tid, batch : batch + 50], labels)
                got, dist = index.knn_query(data[tid, batch], 5)
                assert got.shape[1] == 5 or index.get_current_count() < 5
                if batch % 100 == 0:
                    index.mark_deleted(labels[0])
                assert index.get_current_count() >= batch + 50
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    workers = [threading.Thread(target=work, args=(tid,)) for tid in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert not errors
    assert index.get_current_count() == threads * per_thread
    # The final state equals a model fed the same batches (slot order differs
    # between runs, so compare per label).
    ids = index.get_ids_list()
    assert sorted(ids) == sorted(t * 100_000 + i for t in range(threads) for i in range(per_thread))
    model = Model(dim)
    model.add(np.concatenate([data[t] for t in range(threads)]),
              [t * 100_000 + i for t in range(threads) for i in range(per_thread)])
    rows = np.array(index.get_items(ids), np.float32)
    want = model.rows[[model.slot_of[label] for label in ids]]
    assert rows.tobytes() == want.tobytes()
    deleted = {t * 100_000 + b for t in range(threads) for b in range(0, per_thread, 100)}
    labels, _ = index.knn_query(data[0, 0], threads * per_thread)
    assert set(labels[0].tolist()) == set(ids) - deleted

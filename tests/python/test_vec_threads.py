"""ExactIndex under threads: the long calls release the interpreter lock,
and one index shared by many threads stays consistent."""

import os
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


def test_queries_beside_a_writer_each_see_one_whole_state():
    """Threads query one index while another thread changes it call by call
    (fresh labels, upserts of earlier ones, deletions and undeletions). Every
    answer must be the exact answer (labels and distance bits) of the index
    after some prefix of those calls, no older than the calls finished before
    the query began and no newer than the calls begun before it returned: a
    query never sees half a call, and never a stale state."""
    budget_s = int(os.environ.get("QEL_VEC_STRESS_MS", "300")) / 1000
    dim = 6
    # Above the parallel threshold, so the pool's ranges and the callers'
    # threads all share the index.
    base = 33_000
    batch = 40
    k = 12
    rng = np.random.default_rng(11)
    base_rows = rng.standard_normal((base, dim)).astype(np.float32)
    index = ExactIndex(dim, 0)
    index.add_items(base_rows, range(base))

    # The writer's calls, planned ahead on the model, with the model's state
    # after every prefix of them.
    model = Model(dim)
    model.add(base_rows, range(base))

    def snapshot():
        m = Model(dim)
        m.rows, m.labels, m.deleted = model.rows.copy(), list(model.labels), list(model.deleted)
        return m

    states = [snapshot()]
    calls = []
    aimed = []
    for step in range(30):
        if step % 3 == 2:
            label = int(rng.integers(base, len(model.labels)))
            slot = model.slot_of[label]
            calls.append(("unmark_deleted" if model.deleted[slot] else "mark_deleted", (label,)))
            model.deleted[slot] = not model.deleted[slot]
        else:
            if step % 3 == 0:
                labels = list(range(len(model.labels), len(model.labels) + batch))
            else:
                labels = rng.choice(len(model.labels), batch, replace=False).tolist()
            vecs = rng.standard_normal((batch, dim)).astype(np.float32)
            calls.append(("add_items", (vecs, labels)))
            model.add(vecs, labels)
            aimed.append(vecs[0])
        states.append(snapshot())
    # Queries aimed at what the writer touches, so that its calls show in
    # the top k.
    queries = np.array(aimed, dtype=np.float32)

    started = [0]
    finished = [0]
    writer_done = threading.Event()

    def writer():
        try:
            for name, call_args in calls:
                started[0] += 1
                getattr(index, name)(*call_args)
                finished[0] += 1
                time.sleep(budget_s / len(calls))
        finally:
            writer_done.set()

    seen = []
    errors = []

    def reader(rid):
        try:
            i = rid
            while not writer_done.is_set() or i < 40:
                q = i % len(queries)
                lo = finished[0]
                labels, dists = index.knn_query(queries[q], k)
                hi = started[0]
                seen.append((lo, hi, q, labels[0], dists[0]))
                i += 1
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=reader, args=(r,)) for r in range(6)]
    threads.append(threading.Thread(target=writer))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    assert finished[0] == len(calls)

    answers = {}
    for lo, hi, q, labels, dists in seen:
        for state in range(lo, hi + 1):
            if (state, q) not in answers:
                answers[state, q] = states[state].search(queries[q], k)
            want_labels, want_dists = answers[state, q]
            if labels.tolist() == want_labels.tolist() and dists.tobytes() == want_dists.tobytes():
                break
        else:
            raise AssertionError(f"query {q} between calls {lo} and {hi} matches no state: {labels}")

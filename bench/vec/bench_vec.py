"""knn_query latency and throughput of qel_mcp_native.vec.ExactIndex against
the two exact searches a user would otherwise reach for: NumPy brute force
(`X @ q` then `argpartition`) and hnswlib's brute-force index `BFIndex`.
Also add_items, save_index and load throughput, and the memory bandwidth the
search achieves against what this machine's memory delivers.

Every ratio is measured in the same run. All three get the same number of
threads (--threads, default: all cores): ExactIndex through the process-wide
pool, NumPy through OpenBLAS, hnswlib through its num_threads argument.

    PYTHONPATH=build/dev/python:support python bench/vec/bench_vec.py [--sizes 10000,100000,1000000]
"""

import argparse
import os
import sys
import tempfile
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("--sizes", default="10000,100000,1000000")
ap.add_argument("--dim", type=int, default=384)
ap.add_argument("--threads", type=int, default=os.cpu_count())
ap.add_argument("--queries", type=int, default=40, help="timed queries per case")
ap.add_argument("--clients", type=int, default=8, help="client threads for the throughput runs")
ap.add_argument("--numpy-only", action="store_true", help=argparse.SUPPRESS)
args = ap.parse_args()

# OpenBLAS reads its thread count at load time.
os.environ["OPENBLAS_NUM_THREADS"] = str(args.threads)
os.environ["OMP_NUM_THREADS"] = str(args.threads)

import numpy as np  # noqa: E402

import hnswlib  # noqa: E402
from qel_mcp_native.vec import ExactIndex  # noqa: E402


def median_time(fn, repeats):
    fn()  # warm
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return float(np.median(times))


def interleaved_medians(fns, queries, repeats, rounds=4):
    """Median latency of each function, timed in alternating blocks (a few
    rounds of `repeats / rounds` queries each) so that a noisy machine weighs
    on all of them alike. Each block starts with one untimed query, so that no
    one pays for the thread pool the previous one left spinning."""
    times = [[] for _ in fns]
    per_block = max(1, repeats // rounds)
    for r in range(rounds):
        for i, fn in enumerate(fns):
            fn(queries[0])
            for j in range(per_block):
                q = queries[(r * per_block + j) % len(queries)]
                start = time.perf_counter()
                fn(q)
                times[i].append(time.perf_counter() - start)
    return [float(np.median(t)) for t in times]


def throughput(fn, queries, clients, seconds=1.5):
    """Queries per second with `clients` threads each issuing single queries."""
    count = [0] * clients
    stop = time.perf_counter() + seconds

    def client(cid):
        i = cid
        while time.perf_counter() < stop:
            fn(queries[i % len(queries)])
            i += clients
            count[cid] += 1

    threads = [threading.Thread(target=client, args=(c,)) for c in range(clients)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(count) / (time.perf_counter() - start)


def machine_bandwidth(threads):
    """Read bandwidth of this machine: `threads` threads each streaming a
    disjoint 1/threads of a 2 GiB array through a NumPy reduction (which
    releases the interpreter lock)."""
    data = np.ones(2**29, dtype=np.float32)
    parts = np.array_split(data, threads)

    def run():
        workers = [threading.Thread(target=np.max, args=(p,)) for p in parts]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    seconds = median_time(run, 5)
    return data.nbytes / seconds / 1e9


class NumpyBrute:
    name = "numpy"

    def __init__(self, data, deleted_mask):
        norms = np.linalg.norm(data, axis=1, keepdims=True)
        norms[norms == 0] = 1
        self.x = (data / norms).astype(np.float32)
        self.deleted = deleted_mask if deleted_mask.any() else None

    def query(self, q, k):
        q = q / (np.linalg.norm(q) or 1)
        scores = self.x @ q
        if self.deleted is not None:
            scores[self.deleted] = -np.inf
        k = min(k, len(scores))
        top = np.argpartition(-scores, k - 1)[:k]
        top = top[np.argsort(-scores[top], kind="stable")]
        return top, 1 - scores[top]


class HnswBrute:
    name = "hnswlib.BFIndex"

    def __init__(self, data, labels, deleted_labels, threads):
        self.index = hnswlib.BFIndex(space="cosine", dim=data.shape[1])
        self.index.init_index(max_elements=len(data))
        self.index.add_items(data, labels)
        for label in deleted_labels:
            self.index.delete_vector(int(label))
        self.threads = threads

    def query(self, q, k):
        return self.index.knn_query(q, k=k, num_threads=self.threads)


def numpy_only():
    """Child mode: NumPy brute-force latency per (n, k), one JSON line each."""
    import json

    rng = np.random.default_rng(0)
    for n in [int(s) for s in args.sizes.split(",")]:
        data = rng.standard_normal((n, args.dim), dtype=np.float32)
        queries = rng.standard_normal((64, args.dim), dtype=np.float32)
        peer = NumpyBrute(data, np.zeros(n, dtype=bool))
        for k in (10, 100):
            qi = iter(range(10**9))
            seconds = median_time(lambda: peer.query(queries[next(qi) % 64], k), args.queries)
            print(json.dumps({"n": n, "k": k, "seconds": seconds}), flush=True)


def numpy_single_thread_latencies():
    """NumPy with one BLAS thread, measured in a child (OpenBLAS fixes its
    thread count when it loads): the faster choice for small n on a busy
    machine, so the comparison does not rest on thread start-up costs."""
    import json
    import subprocess

    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    child = subprocess.run(
        [sys.executable, __file__, "--numpy-only", "--threads", "1", "--sizes", args.sizes,
         "--dim", str(args.dim), "--queries", str(args.queries)],
        env=env, capture_output=True, text=True, check=True)
    return {(r["n"], r["k"]): r["seconds"] for r in map(json.loads, child.stdout.split("\n")[:-1])}


def main():
    if args.numpy_only:
        return numpy_only()
    np.random.seed(0)
    rng = np.random.default_rng(0)
    dim = args.dim
    print(f"# dim {dim}, threads {args.threads}, {args.queries} timed queries per case, "
          f"{args.clients} clients for throughput")
    print(f"# load average at start: {' '.join(f'{x:.1f}' for x in os.getloadavg())} on {os.cpu_count()} cores")
    bandwidth = machine_bandwidth(args.threads)
    print(f"# machine read bandwidth ({args.threads} threads streaming 2 GiB): {bandwidth:.1f} GB/s")
    print()
    header = (f"{'n':>8} {'del':>4} {'k':>4} | {'ours ms':>8} {'numpy ms':>8} {'hnsw ms':>8} | "
              f"{'vs numpy':>8} {'vs hnsw':>8} | {'ours GB/s':>9} {'%bw':>4} | "
              f"{'ours qps':>8} {'numpy qps':>9} {'hnsw qps':>8} | {'vs numpy':>8} {'vs hnsw':>8}")
    rows = []
    builds = []
    for n in [int(s) for s in args.sizes.split(",")]:
        data = rng.standard_normal((n, dim), dtype=np.float32)
        labels = np.arange(n, dtype=np.int64) * 3 + 1
        queries = rng.standard_normal((64, dim), dtype=np.float32)

        ours = ExactIndex(dim, n)
        t = time.perf_counter()
        ours.add_items(data, labels)
        add_s = time.perf_counter() - t
        hnsw_t = time.perf_counter()
        hnsw_full = HnswBrute(data, labels, [], args.threads)
        hnsw_add_s = time.perf_counter() - hnsw_t
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "bench.vec")
            t = time.perf_counter()
            ours.save_index(path)
            save_s = time.perf_counter() - t
            t = time.perf_counter()
            loaded = ExactIndex.load(path, 0)
            load_s = time.perf_counter() - t
            hpath = os.path.join(tmp, "bench.hnsw")
            t = time.perf_counter()
            hnsw_full.index.save_index(hpath)
            hsave_s = time.perf_counter() - t
            t = time.perf_counter()
            reloaded = hnswlib.BFIndex(space="cosine", dim=dim)
            reloaded.load_index(hpath, max_elements=n)
            hload_s = time.perf_counter() - t
            del loaded, reloaded
        mb = data.nbytes / 1e6
        builds.append((n, mb / add_s, mb / hnsw_add_s, mb / save_s, mb / hsave_s, mb / load_s, mb / hload_s))

        for deleted_fraction in (0.0, 0.3):
            deleted_slots = rng.permutation(n)[: int(n * deleted_fraction)]
            deleted_mask = np.zeros(n, dtype=bool)
            deleted_mask[deleted_slots] = True
            for label in labels[deleted_slots]:
                ours.mark_deleted(int(label))
            numpy_peer = NumpyBrute(data, deleted_mask)
            hnsw_peer = hnsw_full if deleted_fraction == 0 else HnswBrute(
                data, labels, labels[deleted_slots], args.threads)
            for k in (10, 100):
                # Same answers first (labels of the top k; ties aside).
                got = ours.knn_query(queries[0], k)[0][0]
                want = labels[numpy_peer.query(queries[0], k)[0]]
                overlap = len(set(got.tolist()) & set(want.tolist())) / k
                assert overlap >= 0.9, overlap
                ours_s, numpy_s, hnsw_s = interleaved_medians(
                    [lambda q: ours.knn_query(q, k), lambda q: numpy_peer.query(q, k),
                     lambda q: hnsw_peer.query(q, k)], queries, args.queries)
                ours_qps = throughput(lambda q: ours.knn_query(q, k), queries, args.clients)
                numpy_qps = throughput(lambda q: numpy_peer.query(q, k), queries, args.clients)
                hnsw_qps = throughput(lambda q: hnsw_peer.query(q, k), queries, args.clients)
                gbs = n * dim * 4 / ours_s / 1e9
                rows.append((n, deleted_fraction, k, ours_s, numpy_s, hnsw_s, gbs, ours_qps, numpy_qps, hnsw_qps))
                print(header if len(rows) == 1 else "", end="\n" if len(rows) == 1 else "")
                print(f"{n:>8} {int(deleted_fraction * 100):>3}% {k:>4} | {ours_s * 1e3:8.3f} {numpy_s * 1e3:8.3f} "
                      f"{hnsw_s * 1e3:8.3f} | {numpy_s / ours_s:7.2f}x {hnsw_s / ours_s:7.2f}x | {gbs:9.1f} "
                      f"{gbs / bandwidth * 100:3.0f}% | {ours_qps:8.0f} {numpy_qps:9.0f} {hnsw_qps:8.0f} | "
                      f"{ours_qps / numpy_qps:7.2f}x {ours_qps / hnsw_qps:7.2f}x", flush=True)
            for label in labels[deleted_slots]:
                ours.unmark_deleted(int(label))
            del numpy_peer, hnsw_peer
            hnsw_full = None  # the 30% case builds its own
        del ours, data

    print("# qps: client threads each issuing single queries against one shared index. ExactIndex")
    print("# runs concurrent queries on one object side by side (a shared lock) and, from 32768")
    print("# slots, answers the queries waiting on it together in one pass over the rows (on the")
    print("# pool); BFIndex and NumPy run the clients' queries side by side, one thread each.")
    print("# BFIndex deletes for real (delete_vector), so at 30% it scans 30% less data.")
    print()
    print("# numpy with a single BLAS thread (separate process), no deletions")
    single = numpy_single_thread_latencies()
    for n, deleted_fraction, k, ours_s, *_ in rows:
        if deleted_fraction == 0 and (n, k) in single:
            print(f"{n:>8} {k:>4} | ours {ours_s * 1e3:8.3f} ms  numpy-1-thread {single[(n, k)] * 1e3:8.3f} ms  "
                  f"ratio {single[(n, k)] / ours_s:6.2f}x")

    print()
    print("# build and file throughput, MB of float32 vectors per second (ours vs hnswlib.BFIndex)")
    print(f"{'n':>8} | {'add ours':>9} {'add hnsw':>9} {'ratio':>6} | {'save ours':>9} {'save hnsw':>9} "
          f"{'ratio':>6} | {'load ours':>9} {'load hnsw':>9} {'ratio':>6}")
    for n, add, hadd, save, hsave, load, hload in builds:
        print(f"{n:>8} | {add:9.0f} {hadd:9.0f} {add / hadd:5.2f}x | {save:9.0f} {hsave:9.0f} {save / hsave:5.2f}x | "
              f"{load:9.0f} {hload:9.0f} {load / hload:5.2f}x")
    print(f"# load average at end: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")
    print("# (save_index of ours syncs the file to stable storage before its rename; hnswlib's does not sync)")


if __name__ == "__main__":
    sys.exit(main())

"""ExactIndex (exact cosine k-nearest-neighbour search) against the exact
searches a user would otherwise pick: NumPy brute force (`X @ q` then
`argpartition`), FAISS `IndexFlatIP` on normalised rows, USearch in exact
mode and hnswlib's brute-force `BFIndex`. Also add_items, save_index and load
against NumPy and FAISS, and the bandwidth of the memory-bound cases against
what this machine's memory delivers.

ExactIndex picks its kernels by the processor's vector instructions
(AVX-512, AVX2 or none), capped by the environment variable QEL_SIMD. By
default the benchmark runs itself once per level this processor has, each in
a child process with QEL_SIMD set and its peers measured again in that same
child, and ends with a table of the levels side by side; `--simd LEVEL` runs
one level in this process.

Every side runs in this process, on the same data. Libraries whose idle
workers keep spinning after a call (OpenMP, OpenBLAS, oneTBB) would slow the
next library's call, so each side takes its turn in blocks, after a short
pause, and the order of the sides rotates from round to round (--rounds,
default 5; each round a block of timed calls per side). Answers are checked
for agreement before anything is timed. Times are the median of every timed
call with the range [min - max] of the rounds' medians. Ratios are our speed
relative to the peer's: the peer's time / ours (above 1: ExactIndex is
faster), taken round by round (each round's median call, the sides' blocks
of one round next to each other) and given as the median of those ratios
with their range [min - max].

NumPy runs with its BLAS threads as a user has them: the variables that pin
OpenBLAS's kernel or cache size are removed here (and only here). With
`--peers-simd avx2` the peers run the kernels they pick on a processor
without AVX-512 (OpenBLAS's Haswell kernels, FAISS's AVX2 level), so that the
AVX2 level, forced on an AVX-512 machine, meets its peers as a user of such a
processor has them; the header says which kernels the peers ran.

    PYTHONPATH=build/release/python:support python bench/vec/bench_vec.py [--sizes 10000,100000,1000000]
        [--only load]   (just the load comparison; the files are written untimed)
        [--only queries]   (just the single and batched queries)
        [--simd avx512|avx2|portable]   (one kernel level, in this process)
        [--peers-simd avx2]   (the peers on their AVX2 kernels)
"""

import argparse
import collections
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

for _pinned in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE", "FAISS_SIMD_LEVEL"):
    os.environ.pop(_pinned, None)

ap = argparse.ArgumentParser()
ap.add_argument("--sizes", default="10000,100000,1000000")
ap.add_argument("--dim", type=int, default=384)
ap.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)),
                help="threads for FAISS, USearch and hnswlib (ExactIndex uses its pool: every core)")
ap.add_argument("--clients", type=int, default=8, help="Python threads issuing the concurrent queries")
ap.add_argument("--batch", type=int, default=64, help="queries in the concurrent case")
ap.add_argument("--rounds", type=int, default=5)
ap.add_argument("--only", choices=("load", "queries"),
                help="run just this comparison (load: files saved untimed, then loaded; queries: single and batched)")
ap.add_argument("--simd", choices=("avx512", "avx2", "portable"),
                help="the kernel level to run, in this process (default: each level the processor has, in turn)")
ap.add_argument("--peers-simd", choices=("native", "avx2"), default="native",
                help="the peers' kernels: as this processor picks them, or those of a processor without AVX-512")
args = ap.parse_args()

if args.peers_simd == "avx2":
    # Read when the libraries load, below (children inherit them).
    os.environ["OPENBLAS_CORETYPE"] = "Haswell"
    os.environ["FAISS_SIMD_LEVEL"] = "AVX2"

LEVELS = ("portable", "avx2", "avx512")
# Seconds per call of one side: the median of every timed call, each round's
# median, and the timed calls per round.
Timing = collections.namedtuple("Timing", "median rounds calls")
LEGEND = ("# times: ms per call, the median of every timed call [min - max of the rounds' medians]; speed = the"
          " peer's time / ours (above 1: ours is faster), round by round: median [min - max]")


def speed(ours, peer):
    """Our speed relative to the peer's, round by round (the peer's round
    median / ours): the median and the range of those ratios."""
    ratios = sorted(p / o for o, p in zip(ours, peer))
    return statistics.median(ratios), ratios[0], ratios[-1]


def fmt_speed(ours, peer):
    return "%5.2f [%5.2f - %5.2f]" % speed(ours, peer)


def cpu_level():
    """The widest kernel level this processor runs, as the module decides it."""
    flags = set()
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("flags"):
                flags = set(line.split(":", 1)[1].split())
                break
    if {"avx512f", "avx512bw", "avx512dq", "avx512vl"} <= flags:
        return "avx512", "avx512_vnni" in flags
    if {"avx2", "fma", "f16c"} <= flags:
        return "avx2", False
    return "portable", False


def run_levels():
    """This benchmark once per kernel level the processor has, each in a child
    with QEL_SIMD set, then their figures side by side."""
    widest, _ = cpu_level()
    levels = list(reversed(LEVELS[1:LEVELS.index(widest) + 1])) or ["portable"]
    results = {}
    for level in levels:
        print(f"\n# ===== kernel level {level} (QEL_SIMD={level}) =====", flush=True)
        env = dict(os.environ, QEL_SIMD=level)
        child = subprocess.run([sys.executable, os.path.abspath(__file__), *sys.argv[1:], "--simd", level], env=env,
                               stdout=subprocess.PIPE, text=True, check=True)
        for line in child.stdout.splitlines():
            if line.startswith("#figure "):
                figure = json.loads(line[len("#figure "):])
                results.setdefault(figure["case"], {})[level] = figure
            else:
                print(line, flush=True)
    if not results:
        return
    print("\n## the kernel levels side by side (ms per call, the median of every timed call; speed = the peer's"
          " time / ours at that level (above 1: ours is faster), round by round: median [min - max]; peers measured"
          " in the same child)")
    for case, by_level in results.items():
        cells = []
        for level in levels:
            figure = by_level.get(level)
            if figure is None:
                continue
            times, rounds = figure["times"], figure["rounds"]
            peers = "  ".join(f"{name} {t * 1e3:.3f} (speed {fmt_speed(rounds['ours'], rounds[name])})"
                              for name, t in times.items() if name != "ours")
            cells.append(f"{level}: ours {times['ours'] * 1e3:.3f} | {peers}")
        first = next(iter(by_level.values()))
        print(f"{case} ({len(first['rounds']['ours'])} rounds x {first['calls']} timed call(s) per side)")
        for cell in cells:
            print(f"    {cell}")


if args.simd is None:
    sys.exit(run_levels())
os.environ["QEL_SIMD"] = args.simd

import numpy as np  # noqa: E402

import faiss  # noqa: E402
import hnswlib  # noqa: E402
from threadpoolctl import threadpool_info  # noqa: E402
from usearch.index import MetricKind, search as usearch_search  # noqa: E402

from qel_mcp_native.vec import ExactIndex  # noqa: E402

faiss.omp_set_num_threads(args.threads)
OURS_THREADS = len(os.sched_getaffinity(0))
PAUSE = 0.2


def timed_blocks(sides, per_block, rounds=args.rounds):
    """A Timing of each side. Each round runs every side in turn: a pause,
    one untimed call, then `per_block` timed calls."""
    times = {name: [] for name, _ in sides}
    for round_idx in range(rounds):
        order = sides[round_idx % len(sides):] + sides[:round_idx % len(sides)]
        for name, fn in order:
            time.sleep(PAUSE)
            fn()
            block = []
            for _ in range(per_block):
                start = time.perf_counter()
                fn()
                block.append(time.perf_counter() - start)
            times[name].append(block)
    return {name: Timing(float(np.median(np.concatenate(blocks))), [float(np.median(b)) for b in blocks], per_block)
            for name, blocks in times.items()}


def machine_bandwidth(threads):
    """Read bandwidth: `threads` threads each reducing a disjoint part of a
    2 GiB array (larger than every cache), the interpreter lock released."""
    data = np.ones(2**29, dtype=np.float32)
    parts = np.array_split(data, threads)

    def run():
        workers = [threading.Thread(target=np.max, args=(p,)) for p in parts]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    run()
    best = min(timed_once(run) for _ in range(5))
    return data.nbytes / best / 1e9


def timed_once(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def normalised(data):
    norms = np.linalg.norm(data, axis=1, keepdims=True)
    norms[norms == 0] = 1
    return (data / norms).astype(np.float32)


class Peers:
    """Every side's index over one data set, and a query function each."""

    def __init__(self, data, labels, threads):
        self.labels = labels
        self.x = normalised(data)
        self.ours = ExactIndex(data.shape[1], len(data))
        self.ours.add_items(data, labels)
        self.faiss = faiss.IndexFlatIP(data.shape[1])
        self.faiss.add(self.x)
        self.hnsw = hnswlib.BFIndex(space="cosine", dim=data.shape[1])
        self.hnsw.init_index(max_elements=len(data))
        self.hnsw.add_items(data, labels)
        self.threads = threads

    # Each returns (labels, distances) of shape (queries, k).
    def query_ours(self, q, k):
        return self.ours.knn_query(q, k)

    def query_numpy(self, queries, k):
        qn = normalised(queries)
        scores = qn @ self.x.T if len(qn) > 1 else (self.x @ qn[0])[None, :]
        top = np.argpartition(-scores, k - 1, axis=1)[:, :k]
        order = np.argsort(-np.take_along_axis(scores, top, axis=1), axis=1, kind="stable")
        top = np.take_along_axis(top, order, axis=1)
        return self.labels[top], 1 - np.take_along_axis(scores, top, axis=1)

    def query_faiss(self, queries, k):
        qn = normalised(queries)
        scores, slots = self.faiss.search(qn, k)
        return self.labels[slots], 1 - scores

    def query_usearch(self, queries, k):
        found = usearch_search(self.x, normalised(queries), k, MetricKind.Cos, exact=True,
                               threads=self.threads)
        keys = np.asarray(found.keys).reshape(len(queries), k)
        return self.labels[keys], np.asarray(found.distances).reshape(len(queries), k)

    def query_hnsw(self, queries, k):
        # BFIndex normalises the rows it stores but not the queries.
        return self.hnsw.knn_query(normalised(queries), k=k, num_threads=self.threads)


def check_agreement(name, want_labels, want_distances, got_labels, got_distances):
    """Same neighbours (ties and last-bit differences aside) and distances."""
    want_labels = np.atleast_2d(want_labels)
    got_labels = np.atleast_2d(got_labels)
    for row_want, row_got in zip(want_labels, got_labels):
        overlap = len(set(row_want.tolist()) & set(row_got.tolist())) / len(row_want)
        assert overlap >= 0.9, f"{name}: only {overlap:.0%} of the neighbours agree"
    gap = np.max(np.abs(np.atleast_2d(want_distances) - np.atleast_2d(got_distances)))
    assert gap < 1e-4, f"{name}: distances differ by {gap}"


def rounds_of(times):
    t = times["ours"]
    return f"{len(t.rounds)} rounds x {t.calls} timed call(s) per side"


def side_lines(times, ours_key="ours"):
    """One line per side: ms per call [min - max of the rounds' medians], and
    for every other side its time / ours, round by round."""
    ours = times[ours_key]
    lines = []
    for name, t in times.items():
        cell = f"{t.median * 1e3:9.3f} ms [{min(t.rounds) * 1e3:.3f} - {max(t.rounds) * 1e3:.3f}]"
        line = f"    {name:<16} {cell:<34}"
        if name != ours_key:
            line += f"  speed {fmt_speed(ours.rounds, t.rounds)}"
        lines.append(line.rstrip())
    return "\n".join(lines)


def figure(case, times):
    """A line the parent process gathers (run_levels)."""
    print("#figure " + json.dumps({"case": case, "times": {name: t.median for name, t in times.items()},
                                   "rounds": {name: t.rounds for name, t in times.items()},
                                   "calls": times["ours"].calls}))


def faiss_one_thread(fn):
    """fn with FAISS on one thread (as a user who never raised it has it
    from a single-threaded OpenMP)."""
    def run():
        faiss.omp_set_num_threads(1)
        try:
            return fn()
        finally:
            faiss.omp_set_num_threads(args.threads)
    return run


def single_queries(peers, queries, n, dim, bandwidth):
    print(f"\n## n={n}: one query at a time (latency), threads: ours {OURS_THREADS}, "
          f"numpy {numpy_threads()}, faiss {faiss.omp_get_max_threads()}, usearch {args.threads}, "
          f"hnswlib {args.threads}")
    for k in (10, 100):
        got = peers.query_ours(queries[0], k)
        for name, fn in (("numpy", peers.query_numpy), ("faiss", peers.query_faiss),
                         ("usearch", peers.query_usearch), ("hnswlib", peers.query_hnsw)):
            check_agreement(f"{name} n={n} k={k}", *fn(queries[:1], k), *got)
        cycle = iter(range(10**9))

        def pick():
            return queries[next(cycle) % len(queries)]

        per_block = 20 if n <= 100_000 else 6
        times = timed_blocks([
            ("ours", lambda: peers.query_ours(pick(), k)),
            ("numpy", lambda: peers.query_numpy(pick()[None, :], k)),
            ("faiss", lambda: peers.query_faiss(pick()[None, :], k)),
            ("faiss-1", faiss_one_thread(lambda: peers.query_faiss(pick()[None, :], k))),
            ("usearch", lambda: peers.query_usearch(pick()[None, :], k)),
            ("hnswlib", lambda: peers.query_hnsw(pick()[None, :], k)),
        ], per_block)
        figure(f"n={n} single k={k}", {name: times[name] for name in ("ours", "numpy", "faiss", "faiss-1")})
        gbs = n * dim * 4 / times["ours"].median / 1e9
        print(f"k={k}: {rounds_of(times)}; ours {gbs:6.1f} GB/s of rows = {gbs / bandwidth:4.0%} of read bandwidth"
              " (above 100%: the coarse codes spared reading most rows)")
        print(side_lines(times))


def concurrent_queries(peers, queries, n, k=10):
    """`batch` queries: ours from `clients` Python threads (each query its own
    knn_query call, as a server would issue them) and from one thread per
    query; every peer answers all of them in one batched call."""
    batch = queries[:args.batch]
    got = np.stack([peers.query_ours(q, k)[0][0] for q in batch])
    got_d = np.stack([peers.query_ours(q, k)[1][0] for q in batch])
    for name, fn in (("numpy", peers.query_numpy), ("faiss", peers.query_faiss),
                     ("usearch", peers.query_usearch), ("hnswlib", peers.query_hnsw)):
        check_agreement(f"{name} batch n={n}", *fn(batch, k), got, got_d)

    def ours_from(clients):
        """Threads started for the batch and joined after it."""
        def run():
            def client(first):
                for q in batch[first::clients]:
                    peers.query_ours(q, k)
            workers = [threading.Thread(target=client, args=(c,)) for c in range(clients)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
        return run

    class ServingThreads:
        """`clients` long-lived threads, as a server keeps its workers: each
        call releases them at once and returns when all have answered their
        share, so starting threads is not timed."""
        def __init__(self, clients):
            self.clients = clients
            self.start = threading.Barrier(clients + 1)
            self.done = threading.Barrier(clients + 1)
            self.stop = False
            self.workers = [threading.Thread(target=self.serve, args=(c,), daemon=True) for c in range(clients)]
            for w in self.workers:
                w.start()

        def serve(self, first):
            while True:
                self.start.wait()
                if self.stop:
                    return
                for q in batch[first::self.clients]:
                    peers.query_ours(q, k)
                self.done.wait()

        def __call__(self):
            self.start.wait()
            self.done.wait()

        def close(self):
            self.stop = True
            self.start.wait()
            for w in self.workers:
                w.join()

    serving = ServingThreads(args.clients)
    per_block = 5 if n <= 100_000 else 2
    times = timed_blocks([
        ("ours", serving),
        (f"ours-{args.clients}-started", ours_from(args.clients)),
        (f"ours-{len(batch)}-threads", ours_from(len(batch))),
        ("numpy", lambda: peers.query_numpy(batch, k)),
        ("faiss", lambda: peers.query_faiss(batch, k)),
        ("faiss-1", faiss_one_thread(lambda: peers.query_faiss(batch, k))),
        ("usearch", lambda: peers.query_usearch(batch, k)),
        ("hnswlib", lambda: peers.query_hnsw(batch, k)),
    ], per_block)
    serving.close()
    figure(f"n={n} {len(batch)} queries k={k}", {name: times[name] for name in ("ours", "numpy", "faiss", "faiss-1")})
    print(f"{len(batch)} queries, k={k}: {rounds_of(times)}; ours from {args.clients} Python threads")
    print(side_lines(times))
    print(f"# ours: {len(batch)} knn_query calls from {args.clients} long-lived Python threads "
          f"(ours-{args.clients}-started: {args.clients} threads started per batch, as are the {len(batch)} of "
          f"ours-{len(batch)}-threads) on a pool of {OURS_THREADS}; peers: one call of {len(batch)} queries on "
          f"{args.threads} threads (numpy on {numpy_threads()})")


def build_and_files(data, labels, n, bandwidth):
    """add_items, save_index and load against NumPy and FAISS; MB of float32
    rows per second, and load's read bandwidth."""
    dim = data.shape[1]
    mb = data.nbytes / 1e6
    holder = {}

    def ours_add():
        index = ExactIndex(dim, n)
        index.add_items(data, labels)
        holder["ours"] = index

    def numpy_add():
        holder["numpy"] = normalised(data)

    def faiss_add():
        index = faiss.IndexFlatIP(dim)
        x = data.copy()
        faiss.normalize_L2(x)
        index.add(x)
        holder["faiss"] = index

    def hnsw_add():
        index = hnswlib.BFIndex(space="cosine", dim=dim)
        index.init_index(max_elements=n)
        index.add_items(data, labels)
        holder["hnsw"] = index

    def release():
        holder.clear()

    rounds = 3 if n >= 1_000_000 else args.rounds
    only_load = args.only == "load"
    add = None if only_load else timed_blocks([(name, lambda fn=fn: (release(), fn())) for name, fn in
                        (("ours", ours_add), ("numpy", numpy_add), ("faiss", faiss_add), ("hnswlib", hnsw_add))],
                       per_block=1 if n >= 1_000_000 else 3, rounds=rounds)
    ours_add()
    numpy_add()
    faiss_add()
    hnsw_add()
    with tempfile.TemporaryDirectory(dir=os.environ.get("QEL_BENCH_DIR")) as tmp:
        paths = {name: os.path.join(tmp, name) for name in ("ours", "numpy.npy", "faiss", "hnswlib")}
        if only_load:
            holder["ours"].save_index(paths["ours"])
            np.save(paths["numpy.npy"], holder["numpy"])
            faiss.write_index(holder["faiss"], paths["faiss"])
            holder["hnsw"].save_index(paths["hnswlib"])
        save = None if only_load else timed_blocks([
            ("ours", lambda: holder["ours"].save_index(paths["ours"])),
            ("numpy", lambda: np.save(paths["numpy.npy"], holder["numpy"])),
            ("faiss", lambda: faiss.write_index(holder["faiss"], paths["faiss"])),
            ("hnswlib", lambda: holder["hnsw"].save_index(paths["hnswlib"])),
        ], per_block=1, rounds=rounds)
        release()
        loaded = {}

        def hnsw_load():
            index = hnswlib.BFIndex(space="cosine", dim=dim)
            index.load_index(paths["hnswlib"], max_elements=n)
            loaded["x"] = index

        load = timed_blocks([
            ("ours", lambda: loaded.update(x=ExactIndex.load(paths["ours"], 0))),
            ("numpy", lambda: loaded.update(x=np.load(paths["numpy.npy"]))),
            ("faiss", lambda: loaded.update(x=faiss.read_index(paths["faiss"]))),
            ("hnswlib", hnsw_load),
        ], per_block=1 if n >= 1_000_000 else 3, rounds=rounds)
        loaded.clear()
        # A daemon that loads and answers at once: the load and its first
        # query (k=10), against np.load and a NumPy brute-force query.
        query = data[n // 2] + np.float32(0.01)
        first = {}

        def ours_first():
            loaded.clear()
            index = ExactIndex.load(paths["ours"], 0)
            first["ours"] = index.knn_query(query, 10)
            loaded["x"] = index

        def numpy_first():
            loaded.clear()
            x = np.load(paths["numpy.npy"])
            qn = normalised(query[None, :])[0]
            scores = x @ qn
            top = np.argpartition(-scores, 9)[:10]
            top = top[np.argsort(-scores[top], kind="stable")]
            first["numpy"] = (labels[top], 1 - scores[top])
            loaded["x"] = x

        load_query = timed_blocks([("ours", ours_first), ("numpy", numpy_first)],
                                  per_block=1 if n >= 1_000_000 else 3, rounds=rounds)
        loaded.clear()
        check_agreement(f"numpy n={n} load+query", first["numpy"][0][None, :], first["numpy"][1][None, :],
                        *first["ours"])
    print(f"\n## n={n}: building and files ({mb:.0f} MB of rows)")
    if not only_load:
        print(f"add_items: {rounds_of(add)}; ours {mb / add['ours'].median:7.0f} MB/s (numpy: normalise into a"
              " new array)")
        print(side_lines(add))
        print(f"save_index: {rounds_of(save)}; ours {mb / save['ours'].median:7.0f} MB/s (ours syncs before its"
              " rename; the others do not sync)")
        print(side_lines(save))
    gbs = data.nbytes / load["ours"].median / 1e9
    print(f"load: {rounds_of(load)}; ours {mb / load['ours'].median:7.0f} MB/s, {gbs:5.1f} GB/s = "
          f"{gbs / bandwidth:4.0%} of read bandwidth (file in the page cache)")
    print(side_lines(load))
    print(f"load+query: {rounds_of(load_query)} (the load and its first k=10 query; numpy: np.load, then a"
          " brute-force query)")
    print(side_lines(load_query))


def numpy_threads():
    counts = [info["num_threads"] for info in threadpool_info() if info.get("user_api") == "blas"]
    return counts[0] if counts else "?"


def peer_kernels():
    """The kernels the peers picked: each BLAS's, and FAISS's SIMD level."""
    blas = sorted({str(info.get("architecture")) for info in threadpool_info() if info.get("user_api") == "blas"})
    try:
        level = faiss.SIMDConfig.get_level_name()
    except AttributeError:  # a FAISS without runtime dispatch
        level = "as built"
    return f"BLAS {'/'.join(blas) or '?'}, FAISS {level}"


def main():
    rng = np.random.default_rng(0)
    dim = args.dim
    widest, vnni = cpu_level()
    print(f"# ExactIndex kernel level {args.simd} (QEL_SIMD={os.environ.get('QEL_SIMD')}; this processor: {widest}"
          f"{', with AVX-512 VNNI' if vnni else ''})")
    print(f"# dim {dim}; ExactIndex pool {OURS_THREADS} threads; FAISS/USearch/hnswlib {args.threads}; "
          f"NumPy BLAS {numpy_threads()} (as the user has it); {args.rounds} rounds per case")
    print(f"# peers' kernels ({args.peers_simd}): {peer_kernels()}")
    print(LEGEND)
    print(f"# load average at start: {' '.join(f'{x:.1f}' for x in os.getloadavg())} on {os.cpu_count()} cores")
    bandwidth = machine_bandwidth(args.threads)
    print(f"# machine read bandwidth ({args.threads} threads streaming 2 GiB): {bandwidth:.1f} GB/s")
    for n in [int(s) for s in args.sizes.split(",")]:
        data = rng.standard_normal((n, dim), dtype=np.float32)
        labels = np.arange(n, dtype=np.int64) * 3 + 1
        queries = rng.standard_normal((max(64, args.batch), dim), dtype=np.float32)
        if args.only in (None, "queries"):
            peers = Peers(data, labels, args.threads)
            single_queries(peers, queries, n, dim, bandwidth)
            concurrent_queries(peers, queries, n)
            del peers
        if args.only in (None, "load"):
            build_and_files(data, labels, n, bandwidth)
        del data
    print(f"# load average at end: {' '.join(f'{x:.1f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    sys.exit(main())

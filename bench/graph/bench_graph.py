"""qel_mcp_native.graph against NetworkX and igraph on G(n, m) graphs, m = 5n.

Our functions are timed twice: with every core (the process-wide TBB pool)
and in a child process pinned to one CPU (TBB then starts one thread), which
is the fair comparison with igraph and NetworkX, both single-threaded.
Where a full NetworkX (or igraph) run would take minutes, its time is
extrapolated from a subset of sources (marked ~): Brandes and all-pairs BFS
cost the same per source, so time scales linearly in the number of sources.

Single-threaded times are process CPU seconds (robust on a busy machine),
the all-core time is wall-clock. Every side's figure is the best of up to
QEL_BENCH_GRAPH_RUNS runs (default 3), shown with their range [min - max];
a run over 2 seconds is not repeated (marked "(1 run)"), and a call under
10 ms is timed as 5 batches of calls, each giving a time per call. Ratios
are our speed relative to the peer's: the peer's time / ours (above 1: ours
is faster), of the best runs, with the range the runs allow [the peer's
fastest / our slowest - the peer's slowest / our fastest] (the sides run
apart, so their runs do not pair up).

    python bench/graph/bench_graph.py            # sizes 1k and 10k (a few minutes)
    QEL_BENCH_GRAPH_FULL=1 python ...           # the full sizes: 1k, 10k, 100k
"""

import json
import os
import subprocess
import sys
import time

import numpy as np

FULL = os.environ.get("QEL_BENCH_GRAPH_FULL", "") not in ("", "0")
SIZES = [1_000, 10_000, 100_000] if FULL else [1_000, 10_000]
BETWEENNESS_MAX = 20_000
N_SOURCES = 64
# Beyond this many seconds (estimated) a peer is timed on a subset of sources.
PEER_BUDGET = 20.0
# Runs per call; a call slower than SLOW seconds runs once.
RUNS = max(1, int(os.environ.get("QEL_BENCH_GRAPH_RUNS", "3")))
SLOW = 2.0


# Single-threaded runs are timed in process CPU time, which a busy machine
# inflates far less than wall time; runs on every core in wall time.
CLOCK = time.process_time


# Calls faster than this are timed in batches: one call of a few microseconds
# is at the mercy of the clock's granularity and of whatever else the machine
# runs, so the per-call times are those of batch averages instead.
BATCH_SECONDS = 0.02


def times_of(fn, runs=RUNS, clock=None):
    """The seconds of each of up to `runs` calls (one when the first takes
    over SLOW), or, for a fast call, the per-call averages of 5 batches."""
    clock = clock or CLOCK
    times = []
    for _ in range(runs):
        start = clock()
        fn()
        times.append(clock() - start)
        if times[0] > SLOW:
            break
    if min(times) < BATCH_SECONDS / 2:
        calls = max(2, int(BATCH_SECONDS / max(min(times), 1e-7)))
        times = []
        for _ in range(5):
            start = clock()
            for _ in range(calls):
                fn()
            times.append((clock() - start) / calls)
    return times


def scaled(times, factor):
    return [t * factor for t in times]


def graph_arrays(n, seed=1):
    from qel_mcp_native import graph as g

    u, v = g.gnm_random_graph(n, 5 * n, seed)
    u = np.array(u, dtype=np.int64)
    v = np.array(v, dtype=np.int64)
    rows = np.concatenate([u, v])
    cols = np.concatenate([v, u])
    order = np.lexsort((cols, rows))
    rows, cols = rows[order], cols[order]
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(np.bincount(rows, minlength=n), out=indptr[1:])
    return u, v, indptr, cols


def sizes_for(kind):
    if kind == "betweenness":
        return [n for n in SIZES if n <= BETWEENNESS_MAX] + ([20_000] if FULL else [])
    return SIZES


KINDS = ["components", "connected", "selfloops", "clustering", "sampled", "exact", "betweenness", "gnm"]


def time_ours(clock):
    """Our times (every run's) for every (kind, n), as a dict; run in this
    process."""
    from qel_mcp_native import graph as g

    out = {}
    for n in sorted({n for k in KINDS for n in sizes_for(k)}):
        u, v, indptr, indices = graph_arrays(n)
        csr = (indptr, indices, n)
        calls = {
            "components": lambda: g.connected_components(*csr),
            "connected": lambda: g.is_connected(*csr),
            "selfloops": lambda: g.selfloop_edges(*csr),
            "clustering": lambda: g.average_clustering(*csr),
            "sampled": lambda: g.average_shortest_path_length_sampled(*csr, N_SOURCES),
            "exact": lambda: g.average_shortest_path_length(*csr),
            "betweenness": lambda: g.betweenness_centrality(*csr),
            "gnm": lambda: g.gnm_random_graph(n, 5 * n, 2),
        }
        for kind in KINDS:
            if n not in sizes_for(kind):
                continue
            out[f"{kind}:{n}"] = times_of(calls[kind], clock=clock)
    return out


def time_igraph(kind, n, u, v):
    import igraph as ig

    graph = ig.Graph(n=n, edges=list(zip(u.tolist(), v.tolist())))
    if kind == "components":
        return times_of(lambda: graph.connected_components()), False
    if kind == "connected":
        # igraph caches the answer on the graph: time the first call on each
        # of several fresh copies.
        times = []
        for _ in range(5):
            fresh = [ig.Graph(n=n, edges=graph.get_edgelist()) for _ in range(10)]
            start = CLOCK()
            for g in fresh:
                g.is_connected()
            times.append((CLOCK() - start) / len(fresh))
        return times, False
    if kind == "selfloops":
        return times_of(lambda: graph.is_loop()), False
    if kind == "clustering":
        return times_of(lambda: graph.transitivity_avglocal_undirected(mode="zero")), False
    if kind == "gnm":
        return times_of(lambda: ig.Graph.Erdos_Renyi(n=n, m=5 * n)), False
    giant = graph.connected_components().giant()
    m = giant.vcount()
    if kind == "sampled":
        sources = [m * i // N_SOURCES for i in range(N_SOURCES)]
        return times_of(lambda: giant.distances(source=sources)), False
    # exact / betweenness: time a subset of sources, extrapolate when too slow.
    k = min(m, 200)
    if kind == "exact":
        # One full BFS per source with a one-number answer: eccentricity.
        t = scaled(times_of(lambda: giant.eccentricity(vertices=list(range(k)))), m / k)
        if min(t) <= PEER_BUDGET:
            return times_of(lambda: giant.average_path_length(directed=False)), False
        return t, True
    t = scaled(times_of(lambda: graph.betweenness(directed=False, cutoff=None, sources=range(k))), n / k)
    if min(t) <= PEER_BUDGET:
        return times_of(lambda: graph.betweenness(directed=False)), False
    return t, True


def time_networkx(kind, n, u, v):
    import networkx as nx

    graph = nx.Graph()
    graph.add_nodes_from(range(n))
    graph.add_edges_from(zip(u.tolist(), v.tolist()))
    if kind == "components":
        return times_of(lambda: list(nx.connected_components(graph))), False
    if kind == "connected":
        return times_of(lambda: nx.is_connected(graph)), False
    if kind == "selfloops":
        return times_of(lambda: list(nx.selfloop_edges(graph))), False
    if kind == "clustering":
        return times_of(lambda: nx.average_clustering(graph)), False
    if kind == "gnm":
        return times_of(lambda: nx.gnm_random_graph(n, 5 * n, seed=2)), False
    giant = graph.subgraph(max(nx.connected_components(graph), key=len))
    ids = sorted(giant)
    m = len(ids)
    if kind == "sampled":
        landmarks = [ids[m * i // N_SOURCES] for i in range(N_SOURCES)]
        return times_of(lambda: [nx.single_source_shortest_path_length(giant, s) for s in landmarks]), False
    k = min(m, 20)
    if kind == "exact":
        t = scaled(times_of(lambda: [nx.single_source_shortest_path_length(giant, s) for s in ids[:k]]), m / k)
        if min(t) <= PEER_BUDGET:
            return times_of(lambda: nx.average_shortest_path_length(giant)), False
        return t, True
    t = scaled(times_of(lambda: nx.betweenness_centrality(graph, k=k, seed=0)), n / k)
    if min(t) <= PEER_BUDGET:
        return times_of(lambda: nx.betweenness_centrality(graph)), False
    return t, True


def fmt_times(times, estimated=False):
    """The best run [min - max], or the one run's time, in the unit of the
    best."""
    if not times:
        return "-"
    best = min(times)
    scale, unit = (1e6, "us") if best < 1e-3 else (1e3, "ms") if best < 1 else (1, "s")
    mark = "~" if estimated else ""
    if len(times) == 1:
        return f"{mark}{fmt_number(best * scale)} {unit} (1 run)"
    return f"{mark}{fmt_number(best * scale)} [{fmt_number(best * scale)} - {fmt_number(max(times) * scale)}] {unit}"


def fmt_number(x):
    return f"{x:.0f}" if x >= 100 else f"{x:.3g}"


def fmt_ratio(x):
    return f"{x:.0f}" if x >= 100 else f"{x:.2f}"


def fmt_speed(ours, peer):
    """The peer's best / ours [its fastest / our slowest - its slowest / our
    fastest]."""
    if not ours or not peer:
        return "-"
    return (f"{fmt_ratio(min(peer) / min(ours))} [{fmt_ratio(min(peer) / max(ours))} -"
            f" {fmt_ratio(max(peer) / min(ours))}]")


def main():
    if "--ours" in sys.argv:
        print(json.dumps(time_ours(time.process_time)))
        return
    cpus = len(os.sched_getaffinity(0))
    ours_all = time_ours(time.perf_counter)
    # One thread: a child pinned to one CPU, so TBB sizes its pool to 1.
    pinned = subprocess.run(
        [sys.executable, "-c",
         "import os, sys, runpy; os.sched_setaffinity(0, {min(os.sched_getaffinity(0))});"
         f"sys.argv = [{__file__!r}, '--ours']; runpy.run_path({__file__!r}, run_name='__main__')"],
        capture_output=True, text=True, check=True,
    )
    ours_one = json.loads(pinned.stdout.strip().splitlines()[-1])

    try:
        import igraph  # noqa: F401
        have_igraph = True
    except ImportError:
        have_igraph = False

    print(f"graph: G(n, 5n), ours with {cpus} threads (wall) and with 1 (CPU); peers single-threaded (CPU);")
    print(f"times: the best of up to {RUNS} run(s) per side [min - max] (calls under"
          f" {BATCH_SECONDS / 2 * 1e3:.0f} ms: 5 batches, per call; a run over {SLOW:.0f} s: (1 run)); ~ ="
          f" extrapolated from a subset of sources; load average {os.getloadavg()[0]:.1f}")
    print("speed = the peer's time / ours (above 1: ours is faster), of the best runs [the peer's fastest / our"
          " slowest - its slowest / our fastest]; all = ours on every core, 1 = ours on one thread")
    header = f"{'measure':<12}{'n':>7}  {'ours/all':>24}  {'ours/1':>24}  {'igraph':>24}  {'networkx':>24}" \
             f"  {'speed nx vs all':>19}  {'speed ig vs 1':>19}  {'speed ig vs all':>19}"
    print(header)
    for kind in KINDS:
        for n in sizes_for(kind):
            u, v, _, _ = graph_arrays(n)
            key = f"{kind}:{n}"
            t_all = ours_all[key]
            t_one = ours_one[key]
            t_ig, ig_est = time_igraph(kind, n, u, v) if have_igraph else ([], False)
            t_nx, nx_est = time_networkx(kind, n, u, v)
            print(f"{kind:<12}{n:>7}  {fmt_times(t_all):>24}  {fmt_times(t_one):>24}  {fmt_times(t_ig, ig_est):>24}"
                  f"  {fmt_times(t_nx, nx_est):>24}  {fmt_speed(t_all, t_nx):>19}  {fmt_speed(t_one, t_ig):>19}"
                  f"  {fmt_speed(t_all, t_ig):>19}", flush=True)


if __name__ == "__main__":
    main()

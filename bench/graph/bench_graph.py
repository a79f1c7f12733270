"""qel_mcp_native.graph against NetworkX and igraph on G(n, m) graphs, m = 5n.

Our functions are timed twice: with every core (the process-wide TBB pool)
and in a child process pinned to one CPU (TBB then starts one thread), which
is the fair comparison with igraph and NetworkX, both single-threaded.
Where a full NetworkX (or igraph) run would take minutes, its time is
extrapolated from a subset of sources (marked ~): Brandes and all-pairs BFS
cost the same per source, so time scales linearly in the number of sources.

Single-threaded times are process CPU seconds (robust on a busy machine),
the all-core time is wall-clock.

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


# Single-threaded runs are timed in process CPU time, which a busy machine
# inflates far less than wall time; runs on every core in wall time.
CLOCK = time.process_time


# Calls faster than this are timed in batches: one call of a few microseconds
# is at the mercy of the clock's granularity and of whatever else the machine
# runs, so the per-call time is the best batch average instead.
BATCH_SECONDS = 0.02


def best_of(fn, repeats, clock=None):
    clock = clock or CLOCK
    best = float("inf")
    for _ in range(repeats):
        start = clock()
        fn()
        best = min(best, clock() - start)
    if best < BATCH_SECONDS / 2:
        calls = max(2, int(BATCH_SECONDS / max(best, 1e-7)))
        for _ in range(5):
            start = clock()
            for _ in range(calls):
                fn()
            best = min(best, (clock() - start) / calls)
    return best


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
    """Our times for every (kind, n), as a dict; run in this process."""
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
            first = best_of(calls[kind], 1, clock)
            if first < 2:
                first = min(first, best_of(calls[kind], 2, clock))
            out[f"{kind}:{n}"] = first
    return out


def time_igraph(kind, n, u, v):
    import igraph as ig

    graph = ig.Graph(n=n, edges=list(zip(u.tolist(), v.tolist())))
    if kind == "components":
        return best_of(lambda: graph.connected_components(), 3), False
    if kind == "connected":
        # igraph caches the answer on the graph: time the first call on each
        # of several fresh copies.
        best = float("inf")
        for _ in range(5):
            fresh = [ig.Graph(n=n, edges=graph.get_edgelist()) for _ in range(10)]
            start = CLOCK()
            for g in fresh:
                g.is_connected()
            best = min(best, (CLOCK() - start) / len(fresh))
        return best, False
    if kind == "selfloops":
        return best_of(lambda: graph.is_loop(), 3), False
    if kind == "clustering":
        return best_of(lambda: graph.transitivity_avglocal_undirected(mode="zero"), 3), False
    if kind == "gnm":
        return best_of(lambda: ig.Graph.Erdos_Renyi(n=n, m=5 * n), 3), False
    giant = graph.connected_components().giant()
    m = giant.vcount()
    if kind == "sampled":
        sources = [m * i // N_SOURCES for i in range(N_SOURCES)]
        return best_of(lambda: giant.distances(source=sources), 3), False
    # exact / betweenness: time a subset of sources, extrapolate when too slow.
    k = min(m, 200)
    if kind == "exact":
        # One full BFS per source with a one-number answer: eccentricity.
        t = best_of(lambda: giant.eccentricity(vertices=list(range(k))), 1) * m / k
        if t <= PEER_BUDGET:
            return best_of(lambda: giant.average_path_length(directed=False), 1), False
        return t, True
    t = best_of(lambda: graph.betweenness(directed=False, cutoff=None, sources=range(k)), 1) * n / k
    if t <= PEER_BUDGET:
        return best_of(lambda: graph.betweenness(directed=False), 1), False
    return t, True


def time_networkx(kind, n, u, v):
    import networkx as nx

    graph = nx.Graph()
    graph.add_nodes_from(range(n))
    graph.add_edges_from(zip(u.tolist(), v.tolist()))
    if kind == "components":
        return best_of(lambda: list(nx.connected_components(graph)), 1), False
    if kind == "connected":
        return best_of(lambda: nx.is_connected(graph), 1), False
    if kind == "selfloops":
        return best_of(lambda: list(nx.selfloop_edges(graph)), 1), False
    if kind == "clustering":
        return best_of(lambda: nx.average_clustering(graph), 1), False
    if kind == "gnm":
        return best_of(lambda: nx.gnm_random_graph(n, 5 * n, seed=2), 1), False
    giant = graph.subgraph(max(nx.connected_components(graph), key=len))
    ids = sorted(giant)
    m = len(ids)
    if kind == "sampled":
        landmarks = [ids[m * i // N_SOURCES] for i in range(N_SOURCES)]
        return best_of(lambda: [nx.single_source_shortest_path_length(giant, s) for s in landmarks], 1), False
    k = min(m, 20)
    if kind == "exact":
        t = best_of(lambda: [nx.single_source_shortest_path_length(giant, s) for s in ids[:k]], 1) * m / k
        if t <= PEER_BUDGET:
            return best_of(lambda: nx.average_shortest_path_length(giant), 1), False
        return t, True
    t = best_of(lambda: nx.betweenness_centrality(graph, k=k, seed=0), 1) * n / k
    if t <= PEER_BUDGET:
        return best_of(lambda: nx.betweenness_centrality(graph), 1), False
    return t, True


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
    print(f"times in seconds, ~ = extrapolated from a subset of sources; load average {os.getloadavg()[0]:.1f}")
    header = f"{'measure':<12}{'n':>8}{'ours/all':>10}{'ours/1':>10}{'igraph':>10}{'networkx':>11}" \
             f"{'nx/ours':>10}{'ig/ours1':>10}{'ig/ours':>9}"
    print(header)
    for kind in KINDS:
        for n in sizes_for(kind):
            u, v, _, _ = graph_arrays(n)
            key = f"{kind}:{n}"
            t_all = ours_all[key]
            t_one = ours_one[key]
            t_ig, ig_est = time_igraph(kind, n, u, v) if have_igraph else (float("nan"), False)
            t_nx, nx_est = time_networkx(kind, n, u, v)
            fmt = lambda t, est: ("~" if est else "") + f"{t:.4g}"
            print(f"{kind:<12}{n:>8}{t_all:>10.4g}{t_one:>10.4g}{fmt(t_ig, ig_est):>10}"
                  f"{fmt(t_nx, nx_est):>11}{t_nx / t_all:>10.0f}{t_ig / t_one:>10.2f}{t_ig / t_all:>9.2f}",
                  flush=True)


if __name__ == "__main__":
    main()

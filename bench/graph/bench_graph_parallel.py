"""qel_mcp_native.graph against the multi-threaded peers, NetworKit (OpenMP)
and rustworkx (Rayon), at equal thread counts, on G(n, 5n) graphs.

Each (library, thread count) runs in its own child process, pinned to that
many CPUs (TBB sizes its pool from the affinity mask; OMP_NUM_THREADS,
RAYON_NUM_THREADS and networkit.setNumberOfThreads say the same to the
peers), one after the other with a pause between, so no library's idle
spinning workers slow the next. Times are wall-clock, the best of
QEL_BENCH_GRAPH_RUNS runs (default 3) with their range [min - max]; each
peer's answer is checked against ours (betweenness values, component
count, average shortest path length); every library returns the components'
node lists, as ours does. Ratios are our speed relative to the peer's: the
peer's time / ours (above 1: ours is faster), of the best runs, with the
range the runs allow [the peer's fastest / our slowest - the peer's slowest
/ our fastest] (each library runs in its own process, so the runs do not
pair up).

    python bench/graph/bench_graph_parallel.py          # 1k and 5k nodes
    QEL_BENCH_GRAPH_FULL=1 python ...                  # also 20k
"""

import json
import os
import subprocess
import sys
import time

import numpy as np

FULL = os.environ.get("QEL_BENCH_GRAPH_FULL", "") not in ("", "0")
SIZES = [1_000, 5_000, 20_000] if FULL else [1_000, 5_000]
REPEATS = max(1, int(os.environ.get("QEL_BENCH_GRAPH_RUNS", "3")))
PAUSE = 0.5
LIBRARIES = ["ours", "networkit", "rustworkx"]
# What each peer offers of our measures (NetworKit has no average shortest
# path length short of an n^2 distance matrix).
MEASURES = {
    "ours": ["betweenness", "components", "aspl"],
    "networkit": ["betweenness", "components"],
    "rustworkx": ["betweenness", "components", "aspl"],
}


def edges(n):
    from qel_mcp_native import graph as g

    u, v = g.gnm_random_graph(n, 5 * n, 1)
    return np.asarray(u, dtype=np.int64), np.asarray(v, dtype=np.int64)


def csr(n, u, v):
    rows = np.concatenate([u, v])
    cols = np.concatenate([v, u])
    order = np.lexsort((cols, rows))
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(np.bincount(rows[order], minlength=n), out=indptr[1:])
    return indptr, cols[order]


def timed(fn):
    """The seconds of each of REPEATS calls, and the last call's answer."""
    times, answer = [], None
    for _ in range(REPEATS):
        start = time.perf_counter()
        answer = fn()
        times.append(time.perf_counter() - start)
    return times, answer


def calls_ours(n, u, v):
    from qel_mcp_native import graph as g

    indptr, indices = csr(n, u, v)
    return {
        "betweenness": lambda: g.betweenness_centrality(indptr, indices, n)[0],
        "components": lambda: len(g.connected_components(indptr, indices, n)),
        "aspl": lambda: g.average_shortest_path_length(indptr, indices, n),
    }


def calls_networkit(n, u, v, threads):
    import networkit as nk

    nk.setNumberOfThreads(threads)
    graph = nk.Graph(n)
    for a, b in zip(u.tolist(), v.tolist()):
        graph.addEdge(a, b)

    def betweenness():
        run = nk.centrality.Betweenness(graph, normalized=False)
        run.run()
        return np.asarray(run.scores())

    def components():  # the node lists, as ours returns
        run = nk.components.ConnectedComponents(graph)
        run.run()
        return len(run.getComponents())

    return {"betweenness": betweenness, "components": components}


def calls_rustworkx(n, u, v):
    import rustworkx as rx

    graph = rx.PyGraph(multigraph=False)
    graph.add_nodes_from(range(n))
    graph.add_edges_from_no_data(list(zip(u.tolist(), v.tolist())))

    def betweenness():
        scores = rx.graph_betweenness_centrality(graph, normalized=True)
        return np.array([scores[i] for i in range(n)])

    def aspl():
        # ours answers for the largest component; G(n, 5n) is connected
        return rx.unweighted_average_shortest_path_length(graph, disconnected=False)

    return {"betweenness": betweenness, "components": lambda: len(rx.connected_components(graph)),
            "aspl": aspl}


def child(library, threads):
    """Times every measure and size for one library; prints JSON."""
    out = {}
    for n in SIZES:
        u, v = edges(n)
        if library == "ours":
            calls = calls_ours(n, u, v)
        elif library == "networkit":
            calls = calls_networkit(n, u, v, threads)
        else:
            calls = calls_rustworkx(n, u, v)
        for measure in MEASURES[library]:
            times, answer = timed(calls[measure])
            if measure == "betweenness":
                answer = np.asarray(answer, dtype=np.float64)
                answer = (answer / answer.max()).tolist()  # each library scales its own way
            out[f"{measure}:{n}"] = {"times": times, "answer": answer}
    print(json.dumps(out))


def run_child(library, threads):
    cpus = sorted(os.sched_getaffinity(0))[:threads]
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), RAYON_NUM_THREADS=str(threads))
    code = ("import os, runpy, sys; os.sched_setaffinity(0, %r); "
            "sys.argv = [%r, '--child', %r, '%d']; runpy.run_path(%r, run_name='__main__')"
            % (set(cpus), __file__, library, threads, __file__))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"{library} with {threads} threads failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def agrees(measure, ours, theirs):
    if measure == "betweenness":
        return np.allclose(ours, theirs, rtol=1e-9, atol=1e-12)
    if measure == "aspl":
        return abs(ours - theirs) <= 1e-9 * abs(ours)
    return ours == theirs


def main():
    if "--child" in sys.argv:
        at = sys.argv.index("--child")
        child(sys.argv[at + 1], int(sys.argv[at + 2]))
        return
    cpus = len(os.sched_getaffinity(0))
    thread_counts = sorted({1, cpus})
    results = {}
    for threads in thread_counts:
        for library in LIBRARIES:
            time.sleep(PAUSE)
            results[(library, threads)] = run_child(library, threads)

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from bench_graph import fmt_speed, fmt_times

    print("graph, parallel peers: G(n, 5n); every library with the same thread count, pinned to that")
    print(f"many CPUs; wall-clock times, the best of {REPEATS} run(s) per side [min - max]; load average"
          f" {os.getloadavg()[0]:.1f}")
    print("speed = the peer's time / ours (above 1: ours is faster), of the best runs [the peer's fastest / our"
          " slowest - its slowest / our fastest]")
    print(f"{'measure':<12}{'n':>7}{'threads':>8}  {'ours':>24}  {'networkit':>24}  {'rustworkx':>24}"
          f"  {'speed vs networkit':>19}  {'speed vs rustworkx':>19}")
    disagreements = []
    for measure in MEASURES["ours"]:
        for n in SIZES:
            for threads in thread_counts:
                key = f"{measure}:{n}"
                ours = results[("ours", threads)][key]
                row = f"{measure:<12}{n:>7}{threads:>8}  {fmt_times(ours['times']):>24}"
                ratios = ""
                for library in ("networkit", "rustworkx"):
                    theirs = results[(library, threads)].get(key)
                    if theirs is None:
                        row += f"  {'-':>24}"
                        ratios += f"  {'-':>19}"
                        continue
                    if not agrees(measure, ours["answer"], theirs["answer"]):
                        disagreements.append(f"{library} {key} threads {threads}")
                    row += f"  {fmt_times(theirs['times']):>24}"
                    ratios += f"  {fmt_speed(ours['times'], theirs['times']):>19}"
                print(row + ratios, flush=True)
    if disagreements:
        raise SystemExit("answers differ from ours: " + ", ".join(disagreements))
    print("all answers agree with ours")


if __name__ == "__main__":
    main()

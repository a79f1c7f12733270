"""qel_mcp_native.graph: registration, argument conversion, the three CSR
message families and the small cases each function promises."""

import inspect
import threading
import time

import numpy as np
import pytest

from qel_mcp_native import graph as g

CSR_FUNCTIONS = [
    "betweenness_centrality",
    "average_clustering",
    "connected_components",
    "is_connected",
    "selfloop_edges",
    "average_shortest_path_length",
    "average_shortest_path_length_sampled",
]


def arr(*values):
    return np.array(values, dtype=np.int64)


def call(name, indptr, indices, n_nodes, **extra):
    fn = getattr(g, name)
    if name == "average_shortest_path_length_sampled":
        return fn(indptr, indices, n_nodes, extra.get("n_sources", 3))
    return fn(indptr, indices, n_nodes)


def sym(n, edges):
    rows = [[] for _ in range(n)]
    for a, b in edges:
        rows[a].append(b)
        if a != b:
            rows[b].append(a)
    indptr = [0]
    indices = []
    for row in rows:
        indices += sorted(row)
        indptr.append(len(indices))
    return arr(*indptr), arr(*indices), n


def test_registration_order_signatures_and_answer():
    assert g.__all__ == [
        "answer",
        "betweenness_centrality",
        "average_clustering",
        "connected_components",
        "is_connected",
        "selfloop_edges",
        "gnm_random_graph",
        "average_shortest_path_length",
        "average_shortest_path_length_sampled",
    ]
    assert g.answer() == 42
    assert g.answer.__doc__.splitlines()[0] == "Wiring probe. Returns the integer 42."
    signatures = {
        "answer": "()",
        "betweenness_centrality": "(indptr, indices, n_nodes, normalized=True)",
        "average_clustering": "(indptr, indices, n_nodes)",
        "connected_components": "(indptr, indices, n_nodes)",
        "is_connected": "(indptr, indices, n_nodes)",
        "selfloop_edges": "(indptr, indices, n_nodes)",
        "gnm_random_graph": "(n, m, seed)",
        "average_shortest_path_length": "(indptr, indices, n_nodes)",
        "average_shortest_path_length_sampled": "(indptr, indices, n_nodes, n_sources)",
    }
    for name, text in signatures.items():
        assert str(inspect.signature(getattr(g, name))) == text
    assert "UNWEIGHTED" in g.betweenness_centrality.__doc__
    assert g.gnm_random_graph.__doc__.splitlines()[0].startswith(
        "Generate an undirected G(n, m) Erdős-Rényi random graph."
    )


def test_keywords_binding_and_defaults():
    indptr, indices, n = sym(3, [(0, 1), (1, 2)])
    c, ids = g.betweenness_centrality(indices=indices, n_nodes=n, indptr=indptr)
    assert c.tolist() == [0.0, 1.0, 0.0] and ids.tolist() == [0, 1, 2]
    assert c.dtype == np.float64 and ids.dtype == np.int64
    assert g.average_shortest_path_length_sampled(indptr, indices, n_sources=1, n_nodes=n) == 1.5
    with pytest.raises(TypeError):
        g.connected_components(indptr, indices)
    with pytest.raises(TypeError):
        g.connected_components(indptr, indices, n, 4)
    with pytest.raises(TypeError):
        g.is_connected(indptr, indices, n, bogus=1)
    with pytest.raises(TypeError):
        g.answer(1)


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize("name", CSR_FUNCTIONS)
def test_conversion_rules_in_parameter_order(name):
    indptr, indices, n = sym(2, [(0, 1)])
    strided = np.arange(6, dtype=np.int64)[::2]
    cases = [
        # (indptr, indices, n_nodes, exception, message start)
        ([0, 1, 2], indices, n, TypeError, "argument 'indptr': "),
        (indptr.astype(np.float64), indices, n, TypeError, "argument 'indptr': "),
        (indptr.reshape(1, 3), indices, n, TypeError, "argument 'indptr': "),
        (indptr, indices.astype(np.int32), n, TypeError, "argument 'indices': "),
        (indptr, indices.astype(">i8"), n, TypeError, "argument 'indices': "),
        (indptr, indices, -1, OverflowError, None),
        (indptr, indices, 2**64, OverflowError, None),
        (indptr, indices, 2.0, TypeError, "argument 'n_nodes': "),
        # Type errors come before contiguity, contiguity before any CSR check.
        (strided, [1], n, TypeError, "argument 'indices': "),
        (strided, indices, 7, TypeError, "The given array is not contiguous"),
        (indptr, strided, 7, TypeError, "The given array is not contiguous"),
    ]
    for ip, ix, nn, exc, start in cases:
        with pytest.raises(exc) as info:
            call(name, ip, ix, nn)
        if start is not None:
            assert str(info.value).startswith(start), (ip, ix, nn, str(info.value))
    # __index__ objects are integers.
    call(name, indptr, indices, Index(2))


def test_normalized_and_n_sources_conversion():
    indptr, indices, n = sym(3, [(0, 1), (1, 2)])
    for good in (True, False, np.bool_(True), np.bool_(False)):
        g.betweenness_centrality(indptr, indices, n, good)
    for bad in (1, 0, None, "yes", np.int64(1)):
        with pytest.raises(TypeError, match="^argument 'normalized': "):
            g.betweenness_centrality(indptr, indices, n, bad)
    # normalized is converted before contiguity is checked.
    with pytest.raises(TypeError, match="^argument 'normalized': "):
        g.betweenness_centrality(np.arange(8)[::2], indices, n, 1)
    with pytest.raises(OverflowError):
        g.average_shortest_path_length_sampled(indptr, indices, n, -1)
    with pytest.raises(TypeError, match="^argument 'n_sources': "):
        g.average_shortest_path_length_sampled(indptr, indices, n, "3")


VALIDATE = "validate"
BUILD = "build"
# Which CSR family each function reports: the full check (prefixed), the
# indexed builder (prefixed, "(n+1)" wording) or betweenness' own length text.
FAMILY = {
    "average_clustering": VALIDATE,
    "average_shortest_path_length": VALIDATE,
    "average_shortest_path_length_sampled": VALIDATE,
    "connected_components": BUILD,
    "is_connected": BUILD,
    "betweenness_centrality": BUILD,
}

# (indptr, indices, n_nodes, validate message, builder message)
BAD_CSR = [
    (arr(0, 0, 0, 0), arr(), 2, "indptr length 4 != n_nodes + 1 = 3", "indptr length 4 != n_nodes + 1 (3)"),
    (arr(0, 2, 1), arr(1, 0, 0), 2, "indptr not monotonic at 2: 1 < 2", None),
    (arr(-1, 0), arr(), 1, "indptr not monotonic at 0: -1 < 0", None),
    (arr(0, 1, 3), arr(1, 0), 2, "indptr tail 3 != indices length 2", "indices[2] out of range"),
    (arr(0, 2, 4, 4, 5, 5), arr(1, 2, 0, 3, -3), 5, "indices[4] = -3 out of range [0, 5)",
     "indices[4] = -3 is negative"),
    (arr(0, 1, 1), arr(2), 2, "indices[0] = 2 out of range [0, 2)", "indices[0] = 2 >= n_nodes (2)"),
    (arr(0), arr(), 2**64 - 1, "indptr length 1 != n_nodes + 1 = 18446744073709551616",
     "indptr length 1 != n_nodes + 1 (18446744073709551616)"),
]


@pytest.mark.parametrize("name", sorted(FAMILY))
def test_csr_message_families(name):
    for indptr, indices, n, validate_msg, build_msg in BAD_CSR:
        length_case = len(indptr) != n + 1
        if name == "betweenness_centrality" and length_case:
            expected = f"indptr length {len(indptr)} does not match n_nodes + 1 = {n + 1}"
        elif FAMILY[name] == VALIDATE:
            expected = "invalid node id: " + validate_msg
        elif build_msg is None:
            call(name, indptr, indices, n)  # the builder accepts it
            continue
        else:
            expected = "invalid node id: " + build_msg
        with pytest.raises(ValueError) as info:
            call(name, indptr, indices, n)
        assert str(info.value) == expected, name


def test_selfloop_edges_checks_only_the_length():
    assert g.selfloop_edges(*sym(6, [(0, 1)])[:2], 6) == []
    indptr = arr(0, 1, 2, 5, 5, 5, 5)
    indices = arr(1, 0, 2, 2, 5)
    assert g.selfloop_edges(indptr, indices, 6) == [(2, 2)]
    assert g.selfloop_edges(arr(0, 2), arr(0, -7), 1) == [(0, 0)]
    assert g.selfloop_edges(arr(0, 5), arr(1, 0), 1) == [(0, 0)]
    # No rows: entries name no row, whatever they hold.
    assert g.selfloop_edges(arr(3), arr(0, 0, 0, 0), 0) == []
    # indptr going back: row 1 is empty (the 1s at positions 0-1 are row 0's),
    # row 2 spans positions 1-3 and so overlaps row 0.
    assert g.selfloop_edges(arr(0, 3, 1, 4), arr(1, 1, 0, 2), 3) == [(0, 0), (2, 2)]
    with pytest.raises(ValueError) as info:
        g.selfloop_edges(arr(0, 0, 0, 0), arr(), 2)
    assert str(info.value) == "invalid node id: indptr length 4 != n_nodes + 1 (3)"


def test_node_ids_across_the_shared_int_range():
    # Small ids come from objects shared between calls, larger ones are made
    # per call: results on both sides of the boundary, asked twice, stay right.
    n = 65_540
    pairs = [(65_534, 65_537), (65_535, 65_536), (3, 65_539)]
    indptr, indices, _ = sym(n, pairs + [(65_535, 65_535), (65_539, 65_539), (7, 7)])
    joined = {65_537, 65_536, 65_539}
    want = [[a, b] for a, b in sorted((min(p), max(p)) for p in pairs)]
    want += [[v] for v in range(n) if v not in joined and v not in (3, 65_534, 65_535)]
    want.sort()
    for _ in range(2):
        assert g.connected_components(indptr, indices, n) == want
        assert g.selfloop_edges(indptr, indices, n) == [(7, 7), (65_535, 65_535), (65_539, 65_539)]


def test_connectivity_cases():
    assert g.connected_components(*sym(5, [(3, 4), (0, 2)])) == [[0, 2], [1], [3, 4]]
    only_row_1 = (arr(0, 0, 1), arr(0), 2)
    assert g.connected_components(*only_row_1) == [[0], [1]]
    assert g.is_connected(*only_row_1) is False
    assert g.is_connected(arr(0, 1, 1), arr(1), 2) is True
    assert g.connected_components(arr(0), arr(), 0) == []
    assert g.is_connected(arr(0, 0), arr(), 1) is True
    # The null-graph check comes before contiguity and before indptr is read.
    for indptr in (arr(0, 0, 0), np.arange(8)[::2]):
        with pytest.raises(ValueError, match=r"^Connectivity is undefined for the null graph\.$"):
            g.is_connected(indptr, arr(), 0)
    # The builder accepts a non-monotonic indptr: row 1 is empty.
    assert g.connected_components(arr(0, 2, 1), arr(1, 0, 0), 2) == [[0, 1]]


def test_betweenness_cases():
    star = sym(5, [(0, 1), (0, 2), (0, 3), (0, 4)])
    assert g.betweenness_centrality(*star)[0].tolist() == [1.0, 0, 0, 0, 0]
    assert g.betweenness_centrality(*star, normalized=False)[0].tolist() == [6.0, 0, 0, 0, 0]
    assert g.betweenness_centrality(*sym(2, [(0, 1)]))[0].tolist() == [0.0, 0.0]
    c, ids = g.betweenness_centrality(arr(0), arr(), 0)
    assert c.shape == (0,) and ids.shape == (0,) and c.dtype == np.float64 and ids.dtype == np.int64
    with pytest.raises(ValueError, match=r"^indptr length 3 does not match n_nodes \+ 1 = 4$"):
        g.betweenness_centrality(arr(0, 0, 0), arr(), 3)
    with pytest.raises(ValueError, match=r"^invalid node id: indptr length 3 != n_nodes \+ 1 = 4$"):
        g.average_clustering(arr(0, 0, 0), arr(), 3)


def test_clustering_cases():
    assert g.average_clustering(arr(0), arr(), 0) == 0.0
    assert g.average_clustering(*sym(3, [(0, 1), (1, 2), (0, 2)])) == 1.0
    assert g.average_clustering(*sym(3, [(0, 1), (1, 2)])) == 0.0
    pendant = sym(4, [(0, 1), (1, 2), (0, 2), (0, 3)])
    assert g.average_clustering(*pendant) == (1 / 3 + 1 + 1 + 0) / 4
    # The self-entry of node 0 raises k to 3 without adding a pair.
    assert g.average_clustering(arr(0, 3, 5, 7), arr(0, 1, 2, 0, 2, 0, 1), 3) == (1 / 3 + 1 + 1) / 3


def test_shortest_path_cases():
    path = sym(4, [(0, 1), (1, 2), (2, 3)])
    assert g.average_shortest_path_length(*path) == 20 / 12
    assert [g.average_shortest_path_length_sampled(*path, k) for k in (0, 1, 2, 4, 99)] == [
        0.0, 2.0, 10 / 6, 20 / 12, 20 / 12,
    ]
    assert g.average_shortest_path_length(*sym(5, [(0, 1), (1, 2), (3, 4)])) == 8 / 6
    tie = sym(6, [(0, 5), (2, 3)])
    assert g.average_shortest_path_length(*tie) == 1.0
    assert g.average_shortest_path_length_sampled(*tie, 2) == 1.0
    for trivial in ((arr(0), arr(), 0), (arr(0, 0), arr(), 1), (arr(0, 0, 0, 0), arr(), 3)):
        assert g.average_shortest_path_length(*trivial) == 0.0
        assert g.average_shortest_path_length_sampled(*trivial, 5) == 0.0
    assert g.average_shortest_path_length(arr(0, 0, 1), arr(0), 2) == 1.0
    with pytest.raises(ValueError, match=r"^invalid node id: indptr not monotonic at 2: 1 < 2$"):
        g.average_shortest_path_length(arr(0, 2, 1), arr(1, 0, 0), 2)


def csr_of_gnm(n, m, seed):
    u, v = (np.array(x, dtype=np.int64) for x in g.gnm_random_graph(n, m, seed))
    rows = np.concatenate([u, v])
    cols = np.concatenate([v, u])
    order = np.lexsort((cols, rows))
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(np.bincount(rows, minlength=n), out=indptr[1:])
    return indptr, cols[order], n


@pytest.mark.parametrize(
    "name,n", [("betweenness_centrality", 3000), ("average_shortest_path_length", 30000),
               ("gnm_random_graph", None)],
)
def test_kernels_release_the_interpreter_lock(name, n):
    # While the call runs in a worker thread, this thread must get to run:
    # some of its ticks fall strictly inside the call's window.
    if n is None:
        args = (40000, 700000, 1)
    else:
        args = csr_of_gnm(n, 5 * n, 1)
    window = []

    def work():
        window.append(time.perf_counter())
        getattr(g, name)(*args)
        window.append(time.perf_counter())

    worker = threading.Thread(target=work)
    ticks = []
    worker.start()
    while worker.is_alive():
        ticks.append(time.perf_counter())
        time.sleep(0.0002)
    worker.join()
    start, end = window
    inside = [t for t in ticks if start < t < end]
    assert end - start > 0.005, "the call was too quick to tell"
    assert len(inside) >= 2, (name, end - start)


def test_in_place_readers_survive_a_concurrent_writer(run_python):
    # connected_components, is_connected and selfloop_edges read the caller's
    # arrays without the lock and without copying. A writer scribbling wild
    # values into them meanwhile may make the answer meaningless, but the call
    # must end in a result or a ValueError, never in a bad read. Runs in a
    # child so that a crash is reported, not fatal to the test session.
    result = run_python(
        """
        import os, threading, time
        import numpy as np
        from qel_mcp_native import graph as g

        budget = float(os.environ.get("QEL_GRAPH_STRESS_SECONDS", "0.5"))
        n = 20000
        rng = np.random.default_rng(0)
        indptr = np.arange(0, 2 * n + 1, 2, dtype=np.int64)
        indices = rng.integers(0, n, 2 * n).astype(np.int64)
        stop = threading.Event()

        def writer():
            wild = np.array([-1, -2**63, 2**63 - 1, 2 * n, n, 0], dtype=np.int64)
            while not stop.is_set():
                k = int(rng.integers(0, n + 1))
                indptr[k] = wild[k % len(wild)] if k % 3 else k * 2
                indices[int(rng.integers(0, 2 * n))] = wild[k % len(wild)]
                if k % 7 == 0:
                    indptr[:] = np.arange(0, 2 * n + 1, 2)

        t = threading.Thread(target=writer)
        t.start()
        calls = 0
        deadline = time.monotonic() + budget
        while time.monotonic() < deadline:
            for fn in (g.connected_components, g.is_connected, g.selfloop_edges):
                try:
                    fn(indptr, indices, n)
                except ValueError:
                    pass
                calls += 1
        stop.set()
        t.join()
        print("ok", calls)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ok")


def test_betweenness_scratch_is_bounded_and_exhaustion_is_a_memory_error(run_python):
    # An edgeless graph of 2^22 nodes: every source reaches only itself, so
    # one worker's scratch (44 bytes a node) is all the pass needs; a worker
    # per core, each with its block sums, took 1.4 GB here. Then the same call
    # under an address-space limit that holds the inputs but not the scratch
    # must raise MemoryError saying what did not fit, not die. In a child:
    # peak memory and limits are per process.
    result = run_python(
        """
        import resource
        import numpy as np
        from qel_mcp_native import graph as g

        def vm_size():
            for line in open("/proc/self/status"):
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

        n = 2**22
        indptr = np.zeros(n + 1, np.int64)
        indices = np.zeros(0, np.int64)
        indptr[:] = 0  # touched: the inputs count before the call
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        values, nodes = g.betweenness_centrality(indptr, indices, n)
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
        assert not values.any() and len(nodes) == n
        print("grown", grown)
        del values, nodes
        resource.setrlimit(resource.RLIMIT_AS, (vm_size() + 100 * 2**20, resource.RLIM_INFINITY))
        try:
            g.betweenness_centrality(indptr, indices, n)
        except MemoryError as exc:
            print("MemoryError", exc)
        """
    )
    assert result.returncode == 0, result.stderr
    grown_line, error_line = result.stdout.splitlines()
    # the copies of the inputs, the totals, the component index and one
    # worker: about 90 bytes a node
    assert int(grown_line.split()[1]) < 120 * 2**22, grown_line
    assert error_line.startswith(
        "MemoryError betweenness_centrality: not enough memory for 4194304 nodes and 0 adjacency entries"
    ), error_line

"""The graph measures against NetworkX on generated graphs, and against a
small Python rendering of Brandes' algorithm where NetworkX ignores edge
multiplicity (parallel edges, loops, entries listed below their row)."""

from collections import deque

import networkx as nx
import numpy as np
import pytest

from qel_mcp_native import graph as g

# (n, m, seed): sparse and disconnected, near the parallel threshold, denser.
GRAPHS = [(30, 25, 1), (49, 120, 2), (50, 60, 3), (200, 500, 4), (400, 3000, 5), (150, 140, 6)]


def to_csr(graph, n):
    """Symmetric CSR with ascending rows."""
    indptr = [0]
    indices = []
    for node in range(n):
        indices += sorted(graph.neighbors(node))
        indptr.append(len(indices))
    return np.array(indptr, dtype=np.int64), np.array(indices, dtype=np.int64), n


def nx_graph(n, m, seed):
    graph = nx.Graph()
    graph.add_nodes_from(range(n))
    graph.add_edges_from(nx.gnm_random_graph(n, m, seed=seed).edges())
    return graph


@pytest.fixture(params=GRAPHS, ids=lambda p: "n%d_m%d" % p[:2])
def case(request):
    n, m, seed = request.param
    graph = nx_graph(n, m, seed)
    return graph, to_csr(graph, n)


def test_components_and_connectivity(case):
    graph, csr = case
    want = sorted(sorted(c) for c in nx.connected_components(graph))
    assert g.connected_components(*csr) == want
    assert g.is_connected(*csr) == nx.is_connected(graph)


@pytest.mark.parametrize("normalized", [True, False])
def test_betweenness(case, normalized):
    graph, csr = case
    got, ids = g.betweenness_centrality(*csr, normalized=normalized)
    want = nx.betweenness_centrality(graph, normalized=normalized)
    assert ids.tolist() == list(range(csr[2]))
    np.testing.assert_allclose(got, [want[i] for i in range(csr[2])], rtol=1e-12, atol=1e-15)


def test_betweenness_is_reproducible_bit_for_bit(case):
    graph, csr = case
    first = g.betweenness_centrality(*csr)[0]
    for _ in range(3):
        assert g.betweenness_centrality(*csr)[0].tobytes() == first.tobytes()


def test_average_clustering_bit_exact(case):
    # Every coefficient is NetworkX's to the bit and the sum runs in node
    # order. NetworkX's own average goes through Python's sum(), which since
    # 3.12 compensates rounding, so it may differ in the last bit.
    graph, csr = case
    running = 0.0
    coefficients = nx.clustering(graph)
    for node in range(csr[2]):
        running += coefficients[node]
    got = g.average_clustering(*csr)
    assert got == running / csr[2]
    assert got == pytest.approx(nx.average_clustering(graph), rel=1e-14)


def largest(graph):
    comps = sorted(nx.connected_components(graph), key=lambda c: (-len(c), min(c)))
    return graph.subgraph(comps[0])


def test_average_shortest_path_length_bit_exact(case):
    graph, csr = case
    component = largest(graph)
    want = nx.average_shortest_path_length(component) if len(component) > 1 else 0.0
    assert g.average_shortest_path_length(*csr) == want


@pytest.mark.parametrize("n_sources", [1, 2, 7, 10**6])
def test_sampled_path_length_matches_landmark_loop(case, n_sources):
    graph, csr = case
    component = largest(graph)
    ids = sorted(component)
    m = len(ids)
    k = min(m, n_sources)
    total = 0.0
    count = 0
    for l in range(k):
        lengths = nx.single_source_shortest_path_length(component, ids[m * l // k])
        for node, d in lengths.items():
            if d > 0:
                total += d
                count += 1
    want = total / count if count else 0.0
    assert g.average_shortest_path_length_sampled(*csr, n_sources) == want
    if n_sources >= m:
        assert want == g.average_shortest_path_length(*csr)


# --- multigraphs: a direct rendering of the algorithm -------------------------


def brandes_reference(indptr, indices, n, normalized):
    adj = [[] for _ in range(n)]
    for r in range(n):
        for c in indices[indptr[r] : indptr[r + 1]]:
            c = int(c)
            if c >= r:
                adj[r].append(c)
                if c != r:
                    adj[c].append(r)
    value = [0.0] * n
    for s in range(n):
        dist = [-1] * n
        sigma = [0.0] * n
        preds = [[] for _ in range(n)]
        dist[s] = 0
        sigma[s] = 1.0
        queue = deque([s])
        order = []
        while queue:
            v = queue.popleft()
            order.append(v)
            for w in adj[v]:
                if w == v:
                    continue
                if dist[w] < 0:
                    dist[w] = dist[v] + 1
                    queue.append(w)
                if dist[w] == dist[v] + 1:
                    sigma[w] += sigma[v]
                    preds[w].append(v)
        delta = [0.0] * n
        for w in reversed(order):
            coeff = (1.0 + delta[w]) / sigma[w]
            for v in preds[w]:
                delta[v] += sigma[v] * coeff
            if w != s:
                value[w] += delta[w]
    if normalized:
        if n > 2:
            factor = 1.0 / ((n - 1) * (n - 2))
            value = [x * factor for x in value]
    else:
        value = [x * 0.5 for x in value]
    return value


@pytest.mark.parametrize("n", [9, 60])
def test_betweenness_multigraph_semantics(n):
    rng = np.random.default_rng(n)
    rows = [[] for _ in range(n)]
    for _ in range(3 * n):
        a, b = (int(x) for x in rng.integers(0, n, 2))
        rows[a].append(b)
        if rng.random() < 0.7:
            rows[b].append(a)
    indptr = np.array([0] + list(np.cumsum([len(r) for r in rows])), dtype=np.int64)
    indices = np.array([x for r in rows for x in r], dtype=np.int64)
    for normalized in (True, False):
        got = g.betweenness_centrality(indptr, indices, n, normalized)[0]
        want = brandes_reference(indptr, indices, n, normalized)
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-15)


def test_square_with_a_parallel_edge():
    # 0-1 doubled: two of the three shortest 0..2 paths run over 1.
    indptr = np.array([0, 3, 5, 7, 9], dtype=np.int64)
    indices = np.array([1, 1, 3, 0, 2, 1, 3, 0, 2], dtype=np.int64)
    got = g.betweenness_centrality(indptr, indices, 4, normalized=False)[0]
    np.testing.assert_allclose(got, [2 / 3, 2 / 3, 1 / 3, 1 / 3], rtol=1e-15)
    # The same repeat listed below its row (row 1 names 0 twice) is no edge.
    indices_below = np.array([1, 3, 0, 0, 2, 1, 3, 0, 2], dtype=np.int64)
    indptr_below = np.array([0, 2, 5, 7, 9], dtype=np.int64)
    got = g.betweenness_centrality(indptr_below, indices_below, 4, normalized=False)[0]
    np.testing.assert_allclose(got, [0.5, 0.5, 0.5, 0.5], rtol=1e-15)

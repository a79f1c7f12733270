def run(graph):
    import numpy as np

    u, v = graph.gnm_random_graph(200, 600, 3)
    # symmetric CSR of the undirected edges
    rows = np.concatenate([u, v])
    cols = np.concatenate([v, u])
    order = np.lexsort((cols, rows))
    rows, cols = rows[order], cols[order]
    indptr = np.zeros(201, dtype=np.int64)
    np.add.at(indptr, rows + 1, 1)
    indptr = np.cumsum(indptr).astype(np.int64)
    indices = cols.astype(np.int64)
    components = graph.connected_components(indptr, indices, 200)
    print(f"G(200, 600, seed 3): {len(components)} component(s), connected: {graph.is_connected(indptr, indices, 200)}")
    centrality, nodes = graph.betweenness_centrality(indptr, indices, 200)
    top = nodes[np.argsort(-centrality)[:3]]
    print(f"  most central nodes {top.tolist()}, average clustering {graph.average_clustering(indptr, indices, 200):.4f}")
    print(f"  average shortest path length {graph.average_shortest_path_length(indptr, indices, 200):.4f}"
          f" (sampled from 16 landmarks: {graph.average_shortest_path_length_sampled(indptr, indices, 200, 16):.4f})")

// Betweenness centrality (Brandes 2001, unweighted) over the indexed graph.
//
// Semantics the results depend on:
//   - sigma, the number of shortest paths, is a double; each parallel edge is
//     a separate path; loops lead nowhere; endpoints are not counted.
//   - every ordered (source, target) pair is counted, so an undirected pair is
//     seen from both ends: `normalized` multiplies by 1 / ((n-1)(n-2)) for
//     n >= 3 (and leaves n <= 2 alone); unnormalized multiplies by 0.5.
//
// Memory: from 50 nodes each worker holds scratch of about 44 bytes per node
// plus 4 per adjacency entry. The worker count is at most the pool's, at most
// what the work repays (few workers for graphs of small components), and at
// most what half of the available memory holds; when even one worker does
// not fit, the call fails with an OutOfMemory error saying what was needed.
//
// Determinism: from 50 nodes the sources run on the process-wide TBB pool.
// Sources are cut into fixed blocks whose size depends only on n; each block
// sums its sources' dependencies in source order and the blocks are added
// into the totals in block order. The result is therefore the same bit for
// bit whatever the thread count or scheduling.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.h"
#include "graph/csr.h"
#include "graph/graph_error.h"
#include "graph/indexed_graph.h"

namespace qel::graph {

// From this many nodes the sources are spread over the thread pool.
inline constexpr uint32_t kParallelNodeThreshold = 50;

// Builds the indexed graph (csr_to_graph errors pass through) and returns one
// value per node, in node order.
Result<std::vector<double>, GraphError> betweenness_centrality(const CsrView& csr, bool normalized);

// How many workers run the sources of a graph of n nodes whose single-source
// passes take `work` steps in all (sum over components of nodes * (nodes +
// adjacency entries)): at most `pool`, at least 1; fewer when the work is
// small beside the scratch each worker fills, and when `available` bytes
// (nullopt: unknown) hold fewer than that in half of them. OutOfMemory when
// even one worker does not fit in `available`.
Result<uint32_t, GraphError> betweenness_worker_count(uint64_t n, uint64_t adjacency_size, double work, uint64_t pool,
                                                      std::optional<uint64_t> available);

}  // namespace qel::graph

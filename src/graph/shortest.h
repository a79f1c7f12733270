// Average shortest path length (in hops) over the largest connected component
// of the keyed graph: exactly over all ordered pairs, or estimated from an
// evenly spaced set of landmark sources.
//
// The exact measure never holds the m × m distance matrix (800 MB at
// m = 10,000): breadth-first searches from batches of sources run
// bit-parallel (multi_source_bfs.h) and add their distances into exact
// integer sums. Every term is an integer, so the total equals the sum of the
// matrix's off-diagonal entries exactly, whatever the order, and the result
// is the same double (below 2^53). From 50 nodes the batches run on the
// process-wide TBB pool. The sampled measure runs its landmarks through a
// narrow form of the same search (64 per pass, 24 bytes a node), on the
// calling thread.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "graph/csr.h"
#include "graph/graph_error.h"
#include "graph/keyed_graph.h"

namespace qel::graph {

// REQUIRES (both CSR forms): validate_csr(csr) succeeded.
Result<double, GraphError> average_shortest_path_length(const CsrView& csr);
Result<double, GraphError> average_shortest_path_length_sampled(const CsrView& csr, uint64_t n_sources);

// On a connected keyed graph (a component from largest_component).
double average_shortest_path_length(const KeyedGraph& component);
double average_shortest_path_length_sampled(const KeyedGraph& component, uint64_t n_sources);

}  // namespace qel::graph

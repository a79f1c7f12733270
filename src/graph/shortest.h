// Average shortest path length (in hops) over the largest connected component
// of the keyed graph: exactly over all ordered pairs, or estimated from an
// evenly spaced set of landmark sources.
//
// The exact measure never holds the m × m distance matrix: each source's
// breadth-first search adds its distances into an integer row sum, and the
// row sums are added in row order. Every term is an integer, so this equals
// the sum of the matrix's finite off-diagonal entries exactly (below 2^53).
// From 50 nodes the sources run on the process-wide TBB pool.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "graph/csr.h"
#include "graph/graph_error.h"
#include "graph/keyed_graph.h"

namespace qel::graph {

// REQUIRES (both CSR forms): validate_csr(csr) succeeded.
Result<double, GraphError> average_shortest_path_length(const CsrView& csr);
Result<double, GraphError> average_shortest_path_length_sampled(const CsrView& csr,
                                                                uint64_t n_sources);

// On a connected keyed graph (a component from largest_component).
double average_shortest_path_length(const KeyedGraph& component);
double average_shortest_path_length_sampled(const KeyedGraph& component, uint64_t n_sources);

}  // namespace qel::graph

// Connectivity of a CSR graph: components, is-connected, self-loops.
//
// `connected_components` and `is_connected` see the indexed graph (an entry
// (r, c) is an edge only when c >= r; see indexed_graph.h). They and
// `selfloop_edges` may run on arrays another thread can write: every value is
// read once and checked before use (csr.h).
#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"
#include "graph/csr.h"
#include "graph/graph_error.h"

namespace qel::graph {

// The components, flattened: component i is nodes[offsets[i] .. offsets[i+1]),
// its node ids ascending; components are ordered by their smallest id.
struct Components {
  std::vector<uint32_t> nodes;
  std::vector<uint64_t> offsets{0};

  uint64_t count() const { return offsets.size() - 1; }
};

Result<Components, GraphError> connected_components(const CsrView& csr);

// Number of components of the indexed graph (0 for n_nodes == 0).
Result<uint64_t, GraphError> component_count(const CsrView& csr);

// The nodes r whose own row lists r, once per row, ascending. Only the
// indptr length is checked; positions at or past the end of `indices` are
// skipped.
Result<std::vector<uint64_t>, GraphError> selfloop_edges(const CsrView& csr);

}  // namespace qel::graph

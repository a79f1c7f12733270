// IndexedGraph: the undirected multigraph that connectivity and betweenness
// see in a CSR.
//
// Built by `csr_to_graph`: an entry (r, c) becomes an edge only when c >= r,
// so a symmetric CSR gives every edge once; an edge listed only in the row of
// its larger endpoint is not in the graph. Repeated entries are parallel edges
// and each one is a separate path for betweenness. Self-loops are edges too,
// but they lead nowhere and join nothing, so the adjacency leaves them out.
//
// Layout: our own CSR adjacency. Node v's neighbours are
// targets[offsets[v] .. offsets[v + 1]), one entry per incident non-loop edge
// (two parallel edges give two entries), in edge insertion order (rows
// ascending, positions ascending). Immutable once built; safe to read from
// any number of threads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "graph/csr.h"
#include "graph/graph_error.h"

namespace qel::graph {

class IndexedGraph {
 public:
  IndexedGraph() = default;

  uint32_t node_count() const { return node_count_; }
  // Edges including loops and parallel edges.
  uint64_t edge_count() const { return edge_count_; }

  std::span<const uint32_t> neighbors(uint32_t node) const {
    return {targets_.data() + offsets_[node], targets_.data() + offsets_[node + 1]};
  }
  // The whole adjacency, for kernels that walk it with raw pointers.
  std::span<const uint64_t> offsets() const { return offsets_; }
  std::span<const uint32_t> targets() const { return targets_; }

 private:
  friend Result<IndexedGraph, GraphError> csr_to_graph(const CsrView& csr);

  uint32_t node_count_ = 0;
  uint64_t edge_count_ = 0;
  std::vector<uint64_t> offsets_{0};
  std::vector<uint32_t> targets_;
};

// Calls `edge(r, c)` for every entry (r, c) with c >= r, in row then position
// order, reading each array value once (the arrays may be shared with a
// writer). Stops at the first bad entry. Rows whose start is not below their
// end are empty: a non-monotonic indptr is not an error here.
// REQUIRES: check_indptr_length(csr) succeeded and n_nodes <= kMaxNodes.
template <class EdgeFn>
Result<void, GraphError> for_each_indexed_edge(const CsrView& csr, EdgeFn&& edge);

Result<IndexedGraph, GraphError> csr_to_graph(const CsrView& csr);

// ---------------------------------------------------------------------------

GraphError csr_entry_past_end(uint64_t pos);
GraphError csr_entry_negative(uint64_t pos, int64_t value);
GraphError csr_entry_too_large(uint64_t pos, int64_t value, uint64_t n_nodes);

template <class EdgeFn>
Result<void, GraphError> for_each_indexed_edge(const CsrView& csr, EdgeFn&& edge) {
  const uint64_t n = csr.n_nodes;
  const uint64_t len = csr.indices.size();
  const int64_t* indptr = csr.indptr.data();
  const int64_t* indices = csr.indices.data();
  uint64_t start = n > 0 ? static_cast<uint64_t>(load_once(indptr)) : 0;
  for (uint64_t row = 0; row < n; ++row) {
    const uint64_t end = static_cast<uint64_t>(load_once(indptr + row + 1));
    // Positions past the end of `indices` fail after the ones before them.
    const uint64_t stop = end < len ? end : len;
    for (uint64_t pos = start; pos < stop; ++pos) {
      const int64_t value = load_once(indices + pos);
      // One unsigned test catches both negative and too-large entries.
      if (static_cast<uint64_t>(value) >= n) [[unlikely]] {
        return value < 0 ? csr_entry_negative(pos, value) : csr_entry_too_large(pos, value, n);
      }
      if (static_cast<uint64_t>(value) >= row) {
        edge(static_cast<uint32_t>(row), static_cast<uint32_t>(value));
      }
    }
    if (start < end && end > len) return csr_entry_past_end(start > len ? start : len);
    start = end;
  }
  return {};
}

// The node-count limit of the 32-bit graphs, as an orderly error.
Result<void, GraphError> check_node_limit(uint64_t n_nodes);

}  // namespace qel::graph

/*
 * Builds the adjacency of an IndexedGraph from a CSR by a counting sort. The length and node-limit
 * checks come first because for_each_indexed_edge requires both. Its edges go into a private list,
 * which is then passed over twice: once to count degrees, once to place neighbours.
 */
#include "graph/indexed_graph.h"

#include <string>
#include <utility>

namespace qel::graph {

GraphError csr_entry_past_end(uint64_t pos) {
  return GraphError::invalid_node("indices[" + std::to_string(pos) + "] out of range");
}

GraphError csr_entry_negative(uint64_t pos, int64_t value) {
  return GraphError::invalid_node("indices[" + std::to_string(pos) + "] = " + std::to_string(value) + " is negative");
}

GraphError csr_entry_too_large(uint64_t pos, int64_t value, uint64_t n_nodes) {
  return GraphError::invalid_node("indices[" + std::to_string(pos) + "] = " + std::to_string(value) + " >= n_nodes (" +
                                  std::to_string(n_nodes) + ")");
}

Result<void, GraphError> check_node_limit(uint64_t n_nodes) {
  if (n_nodes > kMaxNodes) {
    return GraphError::invalid_node("n_nodes " + std::to_string(n_nodes) + " exceeds the limit of " +
                                    std::to_string(kMaxNodes) + " nodes");
  }
  return {};
}

Result<IndexedGraph, GraphError> csr_to_graph(const CsrView& csr) {
  QEL_TRY(check_indptr_length(csr));
  QEL_TRY(check_node_limit(csr.n_nodes));
  const uint32_t n = static_cast<uint32_t>(csr.n_nodes);

  // Collect the edges first: the arrays are read once, and the adjacency is
  // then filled from our own copy, so a concurrent writer cannot make the two
  // passes of the counting sort disagree.
  std::vector<std::pair<uint32_t, uint32_t>> edges;
  // A symmetric CSR lists a non-loop edge twice, so half the entries is a starting size; the list
  // can still grow past it.
  edges.reserve(csr.indices.size() / 2);
  bool too_many = false;
  QEL_TRY(for_each_indexed_edge(csr, [&](uint32_t row, uint32_t col) {
    if (edges.size() >= kMaxEdges) {
      // The callback cannot stop the walk, so it sets a flag and drops further edges while the
      // walk goes on checking entries.
      too_many = true;
      return;
    }
    edges.emplace_back(row, col);
  }));
  if (too_many) {
    return GraphError::invalid_node("more than " + std::to_string(kMaxEdges) + " edges in the indexed graph");
  }

  IndexedGraph graph;
  graph.node_count_ = n;
  graph.edge_count_ = edges.size();
  graph.offsets_.assign(static_cast<size_t>(n) + 1, 0);
  for (const auto& [a, b] : edges) {
    if (a == b) continue;
    // Counts sit one slot up so that the running sum leaves each node's start in its own slot.
    // With n = 3 and edges (0,1), (0,2), (1,1), the counts {0,2,1,1} become {0,2,3,4}.
    ++graph.offsets_[a + 1];
    ++graph.offsets_[b + 1];
  }
  for (uint32_t node = 0; node < n; ++node) graph.offsets_[node + 1] += graph.offsets_[node];
  graph.targets_.resize(graph.offsets_[n]);
  // The cursors advance during filling, so they are a copy of the starts.
  std::vector<uint64_t> cursor(graph.offsets_.begin(), graph.offsets_.end() - 1);
  for (const auto& [a, b] : edges) {
    if (a == b) continue;
    graph.targets_[cursor[a]++] = b;
    graph.targets_[cursor[b]++] = a;
  }
  return graph;
}

}  // namespace qel::graph

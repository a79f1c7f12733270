// KeyedGraph: the simple undirected graph that the shortest-path measures see
// in a CSR.
//
// Built by `csr_to_graph_map`: every entry (r, c) is the edge {r, c} whatever
// the order of r and c, so an edge listed in either row, in both or several
// times is one edge. Self-loops are dropped from the adjacency: they change no
// distance and no component, the only things measured on this graph.
//
// Layout: node ids (ascending) and, by position, a CSR adjacency of positions
// with each neighbour list sorted and free of repeats. `largest_component`
// cuts out the induced subgraph of one component, renumbered 0..m-1 in
// ascending id order. Immutable once built.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.h"
#include "graph/csr.h"
#include "graph/graph_error.h"

namespace qel::graph {

class KeyedGraph {
 public:
  KeyedGraph() = default;

  uint32_t node_count() const { return static_cast<uint32_t>(ids_.size()); }
  uint64_t id(uint32_t position) const { return ids_[position]; }
  std::span<const uint64_t> ids() const { return ids_; }

  std::span<const uint32_t> neighbors(uint32_t position) const {
    return {targets_.data() + offsets_[position], targets_.data() + offsets_[position + 1]};
  }

 private:
  friend Result<KeyedGraph, GraphError> csr_to_graph_map(const CsrView& csr);
  friend KeyedGraph largest_component(const KeyedGraph& graph);

  std::vector<uint64_t> ids_;
  std::vector<uint64_t> offsets_{0};
  std::vector<uint32_t> targets_;
};

// REQUIRES: validate_csr(csr) succeeded. Fails only beyond the 32-bit node
// limit.
Result<KeyedGraph, GraphError> csr_to_graph_map(const CsrView& csr);

// The induced subgraph of the component with the most nodes; among equal
// sizes the one with the smallest smallest id. Empty for an empty graph.
KeyedGraph largest_component(const KeyedGraph& graph);

}  // namespace qel::graph

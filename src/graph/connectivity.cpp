#include "graph/connectivity.h"

#include <numeric>
#include <utility>

#include "graph/indexed_graph.h"
#include "graph/row_search.h"

namespace qel::graph {
namespace {

// Union-find over node ids with Rem's splicing: every parent is at most its
// child, so the root of a set is always its smallest member, which makes the
// components come out ordered by their smallest id for free, and a pass in
// ascending node order finds each node's root from its parent's.
class DisjointSets {
 public:
  explicit DisjointSets(uint32_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), 0u); }

  // Returns true when a and b were in different sets.
  bool unite(uint32_t a, uint32_t b) {
    uint32_t* parent = parent_.data();
    while (parent[a] != parent[b]) {
      if (parent[a] < parent[b]) std::swap(a, b);
      const uint32_t up = parent[a];
      if (up == a) {
        parent[a] = parent[b];
        return true;
      }
      parent[a] = parent[b];
      a = up;
    }
    return false;
  }

  // The root of every node, in one ascending pass (each parent is at most its
  // child, so its root is already known).
  std::vector<uint32_t> roots() const {
    std::vector<uint32_t> root(parent_.size());
    for (size_t node = 0; node < root.size(); ++node) {
      const uint32_t up = parent_[node];
      root[node] = up == node ? up : root[up];
    }
    return root;
  }

 private:
  std::vector<uint32_t> parent_;
};

Result<uint32_t, GraphError> checked_node_count(const CsrView& csr) {
  QEL_TRY(check_indptr_length(csr));
  QEL_TRY(check_node_limit(csr.n_nodes));
  return static_cast<uint32_t>(csr.n_nodes);
}

}  // namespace

Result<Components, GraphError> connected_components(const CsrView& csr) {
  QEL_ASSIGN_OR_RETURN(const uint32_t n, checked_node_count(csr));
  DisjointSets sets(n);
  QEL_TRY(for_each_indexed_edge(csr, [&](uint32_t a, uint32_t b) { sets.unite(a, b); }));

  // Counting sort by root: roots are the smallest members, so walking nodes in
  // ascending order meets each component's root first and its members in
  // ascending order.
  const std::vector<uint32_t> root = sets.roots();
  std::vector<uint32_t> component_of(n);
  Components out;
  std::vector<uint64_t> sizes;
  for (uint32_t node = 0; node < n; ++node) {
    if (root[node] == node) {
      component_of[node] = static_cast<uint32_t>(sizes.size());
      sizes.push_back(0);
    }
    ++sizes[component_of[root[node]]];
  }
  out.offsets.resize(sizes.size() + 1);
  for (size_t c = 0; c < sizes.size(); ++c) out.offsets[c + 1] = out.offsets[c] + sizes[c];
  out.nodes.resize(n);
  std::vector<uint64_t> cursor(out.offsets.begin(), out.offsets.end() - 1);
  for (uint32_t node = 0; node < n; ++node) {
    out.nodes[cursor[component_of[root[node]]]++] = node;
  }
  return out;
}

Result<uint64_t, GraphError> component_count(const CsrView& csr) {
  QEL_ASSIGN_OR_RETURN(const uint32_t n, checked_node_count(csr));
  DisjointSets sets(n);
  uint64_t count = n;
  // Once everything is joined the rest of the entries are only validated.
  QEL_TRY(for_each_indexed_edge(csr, [&](uint32_t a, uint32_t b) {
    if (count > 1 && sets.unite(a, b)) --count;
  }));
  return count;
}

Result<std::vector<uint64_t>, GraphError> selfloop_edges(const CsrView& csr) {
  QEL_TRY(check_indptr_length(csr));
  std::vector<uint64_t> loops;
  const uint64_t n = csr.n_nodes;
  const int64_t* indptr = csr.indptr.data();
  const uint64_t len = csr.indices.size();
  const RowListsItself lists_itself = row_lists_itself();
  uint64_t start = n > 0 ? static_cast<uint64_t>(load_once(indptr)) : 0;
  for (uint64_t row = 0; row < n; ++row) {
    const uint64_t end = static_cast<uint64_t>(load_once(indptr + row + 1));
    const uint64_t stop = end < len ? end : len;
    if (start < stop && lists_itself(csr.indices.data(), start, stop, row)) loops.push_back(row);
    start = end;
  }
  return loops;
}

}  // namespace qel::graph

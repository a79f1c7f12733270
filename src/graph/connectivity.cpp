#include "graph/connectivity.h"

#include <numeric>
#include <utility>

#include "graph/indexed_graph.h"

namespace qel::graph {
namespace {

// Union-find over node ids; the root of a set is always its smallest member,
// which makes the components come out ordered by their smallest id for free.
class DisjointSets {
 public:
  explicit DisjointSets(uint32_t n) : parent_(n) {
    std::iota(parent_.begin(), parent_.end(), 0u);
  }

  uint32_t find(uint32_t x) {
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }

  // Returns true when a and b were in different sets.
  bool unite(uint32_t a, uint32_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return false;
    if (a < b) std::swap(a, b);
    parent_[a] = b;
    return true;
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
  std::vector<uint32_t> root(n);
  std::vector<uint32_t> component_of(n);
  Components out;
  std::vector<uint64_t> sizes;
  for (uint32_t node = 0; node < n; ++node) {
    root[node] = sets.find(node);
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
  QEL_TRY(for_each_indexed_edge(csr, [&](uint32_t a, uint32_t b) {
    if (sets.unite(a, b)) --count;
  }));
  return count;
}

Result<std::vector<uint64_t>, GraphError> selfloop_edges(const CsrView& csr) {
  QEL_TRY(check_indptr_length(csr));
  std::vector<uint64_t> loops;
  const uint64_t n = csr.n_nodes;
  const uint64_t len = csr.indices.size();
  const int64_t* indptr = csr.indptr.data();
  const int64_t* indices = csr.indices.data();
  uint64_t start = n > 0 ? static_cast<uint64_t>(load_once(indptr)) : 0;
  for (uint64_t row = 0; row < n; ++row) {
    const uint64_t end = static_cast<uint64_t>(load_once(indptr + row + 1));
    const uint64_t stop = end < len ? end : len;
    for (uint64_t pos = start; pos < stop; ++pos) {
      if (static_cast<uint64_t>(load_once(indices + pos)) == row) {
        loops.push_back(row);
        break;
      }
    }
    start = end;
  }
  return loops;
}

}  // namespace qel::graph

#include "graph/keyed_graph.h"

#include <algorithm>
#include <numeric>

#include "graph/indexed_graph.h"

namespace qel::graph {

Result<KeyedGraph, GraphError> csr_to_graph_map(const CsrView& csr) {
  QEL_TRY(check_node_limit(csr.n_nodes));
  const uint32_t n = static_cast<uint32_t>(csr.n_nodes);
  const int64_t* indptr = csr.indptr.data();
  const int64_t* indices = csr.indices.data();

  KeyedGraph graph;
  graph.ids_.resize(n);
  std::iota(graph.ids_.begin(), graph.ids_.end(), uint64_t{0});

  // Every entry contributes to both endpoint lists; a symmetric CSR thus lists
  // each neighbour twice, which the per-list sort and unique removes.
  std::vector<uint64_t> count(static_cast<size_t>(n) + 1, 0);
  for (uint32_t row = 0; row < n; ++row) {
    for (int64_t pos = indptr[row]; pos < indptr[row + 1]; ++pos) {
      const uint32_t col = static_cast<uint32_t>(indices[pos]);
      if (col == row) continue;
      ++count[row + 1];
      ++count[col + 1];
    }
  }
  for (uint32_t node = 0; node < n; ++node) count[node + 1] += count[node];
  std::vector<uint32_t> raw(count[n]);
  std::vector<uint64_t> cursor(count.begin(), count.end() - 1);
  for (uint32_t row = 0; row < n; ++row) {
    for (int64_t pos = indptr[row]; pos < indptr[row + 1]; ++pos) {
      const uint32_t col = static_cast<uint32_t>(indices[pos]);
      if (col == row) continue;
      raw[cursor[row]++] = col;
      raw[cursor[col]++] = row;
    }
  }

  graph.offsets_.assign(static_cast<size_t>(n) + 1, 0);
  uint64_t out = 0;
  for (uint32_t node = 0; node < n; ++node) {
    uint32_t* first = raw.data() + count[node];
    uint32_t* last = raw.data() + count[node + 1];
    std::sort(first, last);
    last = std::unique(first, last);
    for (uint32_t* it = first; it != last; ++it) raw[out++] = *it;
    graph.offsets_[node + 1] = out;
  }
  raw.resize(out);
  raw.shrink_to_fit();
  graph.targets_ = std::move(raw);
  return graph;
}

KeyedGraph largest_component(const KeyedGraph& graph) {
  const uint32_t n = graph.node_count();
  KeyedGraph out;
  if (n == 0) return out;

  // Label components by BFS from each unlabelled node in position order; ids
  // ascend with positions, so the first component of the largest size is the
  // one with the smallest smallest id.
  constexpr uint32_t kNone = UINT32_MAX;
  std::vector<uint32_t> label(n, kNone);
  std::vector<uint32_t> queue(n);
  uint32_t best_label = 0;
  uint32_t best_size = 0;
  uint32_t best_start = 0;
  uint32_t next_label = 0;
  for (uint32_t start = 0; start < n; ++start) {
    if (label[start] != kNone) continue;
    size_t head = 0;
    size_t tail = 0;
    queue[tail++] = start;
    label[start] = next_label;
    while (head < tail) {
      const uint32_t v = queue[head++];
      for (const uint32_t w : graph.neighbors(v)) {
        if (label[w] == kNone) {
          label[w] = next_label;
          queue[tail++] = w;
        }
      }
    }
    if (tail > best_size) {
      best_size = static_cast<uint32_t>(tail);
      best_label = next_label;
      best_start = start;
    }
    ++next_label;
  }

  // Renumber the chosen component in position order. Every neighbour of a
  // member is a member, and the renumbering is monotonic, so neighbour lists
  // stay sorted.
  std::vector<uint32_t>& new_position = queue;
  out.ids_.reserve(best_size);
  out.offsets_.reserve(static_cast<size_t>(best_size) + 1);
  for (uint32_t v = best_start; v < n; ++v) {
    if (label[v] != best_label) continue;
    new_position[v] = static_cast<uint32_t>(out.ids_.size());
    out.ids_.push_back(graph.id(v));
  }
  for (uint32_t v = best_start; v < n; ++v) {
    if (label[v] != best_label) continue;
    for (const uint32_t w : graph.neighbors(v)) out.targets_.push_back(new_position[w]);
    out.offsets_.push_back(out.targets_.size());
  }
  return out;
}

}  // namespace qel::graph

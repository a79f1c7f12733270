/*
 * Runs a breadth-first search from many sources at once, one bit per source in each node's masks.
 * Each level pushes frontier bits to the neighbours, then keeps those not seen before as the next
 * frontier. Distances are summed over all sources together.
 */
#include "graph/multi_source_bfs.h"

#include <bit>
#include <cstring>

namespace qel::graph {

template <uint32_t Words>
MultiSourceBfs<Words>::MultiSourceBfs(uint32_t node_count)
    : seen_(node_count), frontier_(node_count), next_(node_count) {}

template <uint32_t Words>
typename MultiSourceBfs<Words>::Sums MultiSourceBfs<Words>::distance_sum(const KeyedGraph& graph,
                                                                         std::span<const uint32_t> sources) {
  const uint32_t n = graph.node_count();
  Bits* seen = seen_.data();
  Bits* frontier = frontier_.data();
  Bits* next = next_.data();
  // Clearing here lets one object serve several calls; the graph must not have more nodes than the
  // constructor was given.
  std::memset(seen, 0, sizeof(Bits) * n);
  std::memset(frontier, 0, sizeof(Bits) * n);
  std::memset(next, 0, sizeof(Bits) * n);
  for (uint32_t j = 0; j < sources.size(); ++j) {
    const uint32_t source = sources[j];
    // Source 70 is bit 6 of word 1, so j / 64 must stay below kWords.
    seen[source].word[j / 64] |= uint64_t{1} << (j % 64);
    frontier[source].word[j / 64] |= uint64_t{1} << (j % 64);
  }

  Sums sums;
  for (uint64_t level = 1;; ++level) {
    for (uint32_t v = 0; v < n; ++v) {
      const Bits f = frontier[v];
      uint64_t any = 0;
      for (uint32_t k = 0; k < kWords; ++k) any |= f.word[k];
      if (any == 0) continue;
      for (const uint32_t w : graph.neighbors(v)) {
        for (uint32_t k = 0; k < kWords; ++k) next[w].word[k] |= f.word[k];
      }
    }
    uint64_t reached = 0;
    for (uint32_t v = 0; v < n; ++v) {
      for (uint32_t k = 0; k < kWords; ++k) {
        const uint64_t fresh = next[v].word[k] & ~seen[v].word[k];
        seen[v].word[k] |= fresh;
        frontier[v].word[k] = fresh;
        next[v].word[k] = 0;
        reached += static_cast<uint64_t>(std::popcount(fresh));
      }
    }
    if (reached == 0) break;
    // On the path 0-1-2 from source 0, levels 1 and 2 reach one node each: distance 3, reached 2,
    // the source itself not counted.
    sums.distance += level * reached;
    sums.reached += reached;
  }
  return sums;
}

template class MultiSourceBfs<1>;
template class MultiSourceBfs<4>;

}  // namespace qel::graph

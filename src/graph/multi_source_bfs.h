// Bit-parallel breadth-first search: the summed hop distances from up to
// kBatchSources sources at once.
//
// Every node carries one bit per source in three bit sets: `seen` (reached),
// `frontier` (reached at the current level) and `next` (reached at the next
// level). One level pushes each frontier node's bits to its neighbours with a
// single OR, so the adjacency is walked once per level for the whole batch
// instead of once per source; a level adds level × (newly set bits) to the
// sum. The result is the exact integer sum of all distances from the batch's
// sources to the nodes they reach.
//
// `Words` 64-bit words per node per bit set give batches of 64 × Words
// sources: the exact measure uses 4 (wider batches walk the adjacency fewer
// times), the sampled one 1 (24 bytes a node; it is the lean measure).
//
// Not thread-safe per scratch; use one MultiSourceBfs per thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "graph/keyed_graph.h"

namespace qel::graph {

template <uint32_t Words>
class MultiSourceBfs {
 public:
  static constexpr uint32_t kWords = Words;
  static constexpr uint32_t kBatchSources = 64 * kWords;

  explicit MultiSourceBfs(uint32_t node_count);

  struct Sums {
    uint64_t distance = 0;  // sum of dist(s, v) over sources s, reached v != s
    uint64_t reached = 0;   // number of such (s, v) pairs
  };

  // REQUIRES: sources.size() <= kBatchSources, each below node_count. A source
  // listed twice counts twice.
  Sums distance_sum(const KeyedGraph& graph, std::span<const uint32_t> sources);

 private:
  struct Bits {
    uint64_t word[kWords];
  };

  std::vector<Bits> seen_;
  std::vector<Bits> frontier_;
  std::vector<Bits> next_;
};

extern template class MultiSourceBfs<1>;
extern template class MultiSourceBfs<4>;

}  // namespace qel::graph

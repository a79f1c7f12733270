#include "graph/shortest.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <vector>

#include "graph/centrality.h"

namespace qel::graph {
namespace {

constexpr int32_t kUnreached = -1;

struct BfsScratch {
  explicit BfsScratch(uint32_t m) : dist(m, kUnreached), queue(m) {}

  std::vector<int32_t> dist;
  std::vector<uint32_t> queue;
};

struct DistanceSum {
  uint64_t sum = 0;      // of the hop distances to the nodes reached
  uint64_t reached = 0;  // nodes reached, the source excluded
};

// One breadth-first search; leaves `s.dist` all unreached again.
DistanceSum distance_sum(const KeyedGraph& graph, uint32_t source, BfsScratch& s) {
  int32_t* dist = s.dist.data();
  uint32_t* queue = s.queue.data();
  size_t head = 0;
  size_t tail = 0;
  queue[tail++] = source;
  dist[source] = 0;
  uint64_t sum = 0;
  while (head < tail) {
    const uint32_t v = queue[head++];
    const int32_t next = dist[v] + 1;
    for (const uint32_t w : graph.neighbors(v)) {
      if (dist[w] == kUnreached) {
        dist[w] = next;
        sum += static_cast<uint64_t>(next);
        queue[tail++] = w;
      }
    }
  }
  for (size_t i = 0; i < tail; ++i) dist[queue[i]] = kUnreached;
  return {sum, tail - 1};
}

Result<KeyedGraph, GraphError> component_of(const CsrView& csr) {
  QEL_ASSIGN_OR_RETURN(KeyedGraph whole, csr_to_graph_map(csr));
  return largest_component(whole);
}

}  // namespace

double average_shortest_path_length(const KeyedGraph& component) {
  const uint32_t m = component.node_count();
  if (m < 2) return 0.0;
  std::vector<uint64_t> row_sum(m);
  if (m < kParallelNodeThreshold) {
    BfsScratch scratch(m);
    for (uint32_t source = 0; source < m; ++source) {
      row_sum[source] = distance_sum(component, source, scratch).sum;
    }
  } else {
    tbb::enumerable_thread_specific<BfsScratch> scratch([m] { return BfsScratch(m); });
    tbb::parallel_for(tbb::blocked_range<uint32_t>(0, m), [&](const tbb::blocked_range<uint32_t>& r) {
      BfsScratch& local = scratch.local();
      for (uint32_t source = r.begin(); source < r.end(); ++source) {
        row_sum[source] = distance_sum(component, source, local).sum;
      }
    });
  }
  double total = 0.0;
  for (const uint64_t s : row_sum) total += static_cast<double>(s);
  const uint64_t pairs = static_cast<uint64_t>(m) * (m - 1);
  return total / static_cast<double>(pairs);
}

double average_shortest_path_length_sampled(const KeyedGraph& component, uint64_t n_sources) {
  const uint64_t m = component.node_count();
  if (n_sources == 0 || m <= 1) return 0.0;
  // Positions are already in ascending id order (largest_component).
  const uint64_t k = n_sources < m ? n_sources : m;
  BfsScratch scratch(static_cast<uint32_t>(m));
  double sum = 0.0;
  uint64_t count = 0;
  for (uint64_t l = 0; l < k; ++l) {
    const uint32_t landmark = static_cast<uint32_t>(m * l / k);
    // Each node reached other than the landmark has a distance d > 0 and
    // counts once.
    const DistanceSum row = distance_sum(component, landmark, scratch);
    sum += static_cast<double>(row.sum);
    count += row.reached;
  }
  return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

Result<double, GraphError> average_shortest_path_length(const CsrView& csr) {
  QEL_ASSIGN_OR_RETURN(KeyedGraph component, component_of(csr));
  return average_shortest_path_length(component);
}

Result<double, GraphError> average_shortest_path_length_sampled(const CsrView& csr,
                                                                uint64_t n_sources) {
  QEL_ASSIGN_OR_RETURN(KeyedGraph component, component_of(csr));
  return average_shortest_path_length_sampled(component, n_sources);
}

}  // namespace qel::graph

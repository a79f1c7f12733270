#include "graph/shortest.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <vector>

#include "graph/centrality.h"
#include "graph/multi_source_bfs.h"

namespace qel::graph {
namespace {

Result<KeyedGraph, GraphError> component_of(const CsrView& csr) {
  QEL_ASSIGN_OR_RETURN(KeyedGraph whole, csr_to_graph_map(csr));
  return largest_component(whole);
}

}  // namespace

double average_shortest_path_length(const KeyedGraph& component) {
  const uint32_t m = component.node_count();
  if (m < 2) return 0.0;
  // Rows are summed a batch of sources at a time (multi_source_bfs.h); each
  // batch sum is an exact integer, and so is their total.
  using Bfs = MultiSourceBfs<4>;
  constexpr uint32_t kBatch = Bfs::kBatchSources;
  const uint32_t batches = (m + kBatch - 1) / kBatch;
  std::vector<uint64_t> batch_sum(batches);
  auto run_batch = [&](Bfs& bfs, uint32_t batch) {
    uint32_t sources[kBatch];
    const uint32_t first = batch * kBatch;
    const uint32_t count = std::min(kBatch, m - first);
    for (uint32_t j = 0; j < count; ++j) sources[j] = first + j;
    batch_sum[batch] = bfs.distance_sum(component, {sources, count}).distance;
  };
  if (m < kParallelNodeThreshold) {
    Bfs bfs(m);
    for (uint32_t batch = 0; batch < batches; ++batch) run_batch(bfs, batch);
  } else {
    tbb::enumerable_thread_specific<Bfs> scratch([m] { return Bfs(m); });
    tbb::parallel_for(tbb::blocked_range<uint32_t>(0, batches, 1), [&](const tbb::blocked_range<uint32_t>& r) {
      Bfs& local = scratch.local();
      for (uint32_t batch = r.begin(); batch < r.end(); ++batch) {
        run_batch(local, batch);
      }
    });
  }
  uint64_t total = 0;
  for (const uint64_t s : batch_sum) total += s;
  const uint64_t pairs = static_cast<uint64_t>(m) * (m - 1);
  return static_cast<double>(total) / static_cast<double>(pairs);
}

double average_shortest_path_length_sampled(const KeyedGraph& component, uint64_t n_sources) {
  const uint64_t m = component.node_count();
  if (n_sources == 0 || m <= 1) return 0.0;
  // Positions are already in ascending id order (largest_component), so the
  // landmark ids[m * l / k] is position m * l / k. Landmarks go through the
  // bit-parallel search 64 at a time; the sum and count of the positive
  // distances are exact integers, the same a landmark-by-landmark loop adds.
  const uint64_t k = n_sources < m ? n_sources : m;
  using Bfs = MultiSourceBfs<1>;
  constexpr uint32_t kBatch = Bfs::kBatchSources;
  Bfs bfs(static_cast<uint32_t>(m));
  uint64_t sum = 0;
  uint64_t count = 0;
  uint32_t sources[kBatch];
  for (uint64_t first = 0; first < k; first += kBatch) {
    const uint32_t batch = static_cast<uint32_t>(std::min<uint64_t>(kBatch, k - first));
    for (uint32_t j = 0; j < batch; ++j) sources[j] = static_cast<uint32_t>(m * (first + j) / k);
    const Bfs::Sums sums = bfs.distance_sum(component, {sources, batch});
    sum += sums.distance;
    count += sums.reached;
  }
  return count == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(count);
}

Result<double, GraphError> average_shortest_path_length(const CsrView& csr) {
  QEL_ASSIGN_OR_RETURN(KeyedGraph component, component_of(csr));
  return average_shortest_path_length(component);
}

Result<double, GraphError> average_shortest_path_length_sampled(const CsrView& csr, uint64_t n_sources) {
  QEL_ASSIGN_OR_RETURN(KeyedGraph component, component_of(csr));
  return average_shortest_path_length_sampled(component, n_sources);
}

}  // namespace qel::graph

#include "graph/centrality.h"

#include <tbb/concurrent_queue.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/info.h>
#include <tbb/parallel_pipeline.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace qel::graph {
namespace {

constexpr uint32_t kUnreached = UINT32_MAX;

// Per-thread state of one single-source pass, one record per node so that a
// visit touches one cache line. Between passes every record is at rest (dist
// unreached, sigma and delta 0): a pass resets only the nodes it reached, so
// sources in small components cost little.
struct NodeState {
  double sigma = 0.0;
  double delta = 0.0;
  uint32_t dist = kUnreached;
};

struct SourceScratch {
  explicit SourceScratch(uint32_t n) : nodes(n), order(n) {}

  std::vector<NodeState> nodes;
  std::vector<uint32_t> order;  // BFS queue, walked backwards for dependencies
};

// Dependencies of every reached node on `source`, handed to `emit(w, delta)`
// for each reached w other than the source, in reverse BFS order.
template <class Emit>
void single_source(const IndexedGraph& graph, uint32_t source, SourceScratch& s, Emit&& emit) {
  NodeState* state = s.nodes.data();
  uint32_t* order = s.order.data();

  size_t head = 0;
  size_t tail = 0;
  order[tail++] = source;
  state[source].dist = 0;
  state[source].sigma = 1.0;
  while (head < tail) {
    const uint32_t v = order[head++];
    const uint32_t next = state[v].dist + 1;
    const double sigma_v = state[v].sigma;
    for (const uint32_t w : graph.neighbors(v)) {
      NodeState& target = state[w];
      if (target.dist == kUnreached) {
        target.dist = next;
        order[tail++] = w;
      }
      if (target.dist == next) target.sigma += sigma_v;
    }
  }

  // Predecessors are found again through the adjacency rather than stored:
  // v precedes w once per edge v–w with dist[v] + 1 == dist[w], which is
  // exactly the list the forward pass would have built, so the additions into
  // each delta[v] happen in the same order.
  for (size_t i = tail; i-- > 1;) {
    const uint32_t w = order[i];
    const double coeff = (1.0 + state[w].delta) / state[w].sigma;
    const uint32_t prev = state[w].dist - 1;
    for (const uint32_t v : graph.neighbors(w)) {
      NodeState& pred = state[v];
      if (pred.dist == prev) pred.delta += pred.sigma * coeff;
    }
    emit(w, state[w].delta);
  }

  for (size_t i = 0; i < tail; ++i) state[order[i]] = NodeState{};
}

// Sum of one block of sources: non-zero only inside the components of the
// block's sources, which is all the combine stage walks and clears.
struct BlockSum {
  explicit BlockSum(uint32_t n) : values(n, 0.0) {}

  std::vector<double> values;
};

// Nodes grouped by component (of the adjacency), so that a block costs what
// its sources reach, not n: components[c] is nodes[offsets[c] .. offsets[c+1]).
struct ComponentIndex {
  std::vector<uint32_t> label;  // component of each node
  std::vector<uint32_t> nodes;
  std::vector<uint64_t> offsets{0};
};

ComponentIndex index_components(const IndexedGraph& graph) {
  const uint32_t n = graph.node_count();
  constexpr uint32_t kNone = UINT32_MAX;
  ComponentIndex index;
  index.label.assign(n, kNone);
  index.nodes.reserve(n);
  for (uint32_t start = 0; start < n; ++start) {
    if (index.label[start] != kNone) continue;
    const uint32_t component = static_cast<uint32_t>(index.offsets.size() - 1);
    size_t head = index.nodes.size();
    index.nodes.push_back(start);
    index.label[start] = component;
    while (head < index.nodes.size()) {
      const uint32_t v = index.nodes[head++];
      for (const uint32_t w : graph.neighbors(v)) {
        if (index.label[w] == kNone) {
          index.label[w] = component;
          index.nodes.push_back(w);
        }
      }
    }
    index.offsets.push_back(index.nodes.size());
  }
  return index;
}

// Fixed, never derived from the thread count: it decides the order of the
// floating-point additions. Small enough for 50 nodes to make a few blocks,
// large enough that the serial combine stage never becomes the bottleneck.
constexpr uint32_t kSourcesPerBlock = 16;

void scale(std::vector<double>& values, uint64_t n, bool normalized) {
  if (normalized) {
    if (n <= 2) return;
    const double factor = 1.0 / static_cast<double>((n - 1) * (n - 2));
    for (double& v : values) v *= factor;
  } else {
    for (double& v : values) v *= 0.5;
  }
}

}  // namespace

std::vector<double> betweenness_centrality(const IndexedGraph& graph, bool normalized) {
  const uint32_t n = graph.node_count();
  std::vector<double> values(n, 0.0);

  if (n < kParallelNodeThreshold) {
    SourceScratch scratch(n);
    for (uint32_t source = 0; source < n; ++source) {
      single_source(graph, source, scratch, [&](uint32_t w, double d) { values[w] += d; });
    }
    scale(values, n, normalized);
    return values;
  }

  const uint32_t block_size = kSourcesPerBlock;
  const uint64_t block_count = (static_cast<uint64_t>(n) + block_size - 1) / block_size;
  const ComponentIndex components = index_components(graph);
  tbb::enumerable_thread_specific<SourceScratch> scratch([n] { return SourceScratch(n); });
  tbb::concurrent_queue<BlockSum*> spare;
  std::vector<std::unique_ptr<BlockSum>> owned;  // touched by the serial stages only
  const size_t live_blocks = static_cast<size_t>(tbb::info::default_concurrency()) * 2;

  uint64_t next_block = 0;
  tbb::parallel_pipeline(
      live_blocks,
      tbb::make_filter<void, std::pair<uint64_t, BlockSum*>>(
          tbb::filter_mode::serial_in_order,
          [&](tbb::flow_control& fc) -> std::pair<uint64_t, BlockSum*> {
            if (next_block == block_count) {
              fc.stop();
              return {0, nullptr};
            }
            BlockSum* sum = nullptr;
            if (!spare.try_pop(sum)) {
              owned.push_back(std::make_unique<BlockSum>(n));
              sum = owned.back().get();
            }
            return {next_block++, sum};
          }) &
          tbb::make_filter<std::pair<uint64_t, BlockSum*>, std::pair<uint64_t, BlockSum*>>(
              tbb::filter_mode::parallel,
              [&](std::pair<uint64_t, BlockSum*> job) {
                BlockSum* sum = job.second;
                SourceScratch& local = scratch.local();
                const uint64_t first = job.first * block_size;
                const uint64_t last = std::min<uint64_t>(first + block_size, n);
                double* partial = sum->values.data();
                for (uint64_t source = first; source < last; ++source) {
                  single_source(graph, static_cast<uint32_t>(source), local,
                                [partial](uint32_t w, double d) { partial[w] += d; });
                }
                return std::pair<uint64_t, BlockSum*>{job.first, sum};
              }) &
          tbb::make_filter<std::pair<uint64_t, BlockSum*>, void>(
              tbb::filter_mode::serial_in_order, [&](std::pair<uint64_t, BlockSum*> job) {
                // Entries of the partial sum outside these components are 0;
                // inside, adding a 0 changes nothing, so the totals are the
                // same as adding only what the sources touched.
                BlockSum* sum = job.second;
                const uint64_t first = job.first * block_size;
                const uint64_t last = std::min<uint64_t>(first + block_size, n);
                uint32_t done[kSourcesPerBlock];
                uint32_t done_count = 0;
                for (uint64_t source = first; source < last; ++source) {
                  const uint32_t component = components.label[source];
                  if (std::find(done, done + done_count, component) != done + done_count) continue;
                  done[done_count++] = component;
                  for (uint64_t i = components.offsets[component];
                       i < components.offsets[component + 1]; ++i) {
                    const uint32_t w = components.nodes[i];
                    values[w] += sum->values[w];
                    sum->values[w] = 0.0;
                  }
                }
                spare.push(sum);
              }));
  scale(values, n, normalized);
  return values;
}

Result<std::vector<double>, GraphError> betweenness_centrality(const CsrView& csr,
                                                               bool normalized) {
  QEL_ASSIGN_OR_RETURN(IndexedGraph graph, csr_to_graph(csr));
  return betweenness_centrality(graph, normalized);
}

}  // namespace qel::graph


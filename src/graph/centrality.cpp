#include "graph/centrality.h"

#include <tbb/concurrent_queue.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/global_control.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "graph/memory.h"

namespace qel::graph {
namespace {

constexpr uint32_t kUnreached = UINT32_MAX;

// Per-thread state of one single-source pass, one record per node so that a
// visit touches one cache line. Between passes every record is at rest (dist
// unreached, sigma, delta and the predecessor count 0): a pass resets only
// the nodes it reached, so sources in small components cost little.
struct NodeState {
  double sigma = 0.0;
  double delta = 0.0;
  uint32_t dist = kUnreached;
  uint32_t pred_count = 0;
};

struct SourceScratch {
  SourceScratch(uint32_t n, size_t adjacency_size)
      : nodes(n), order(static_cast<size_t>(n) + 1), preds(adjacency_size) {}

  std::vector<NodeState> nodes;
  std::vector<uint32_t> order;  // BFS queue, walked backwards; one spare slot
  // Predecessors of w at preds[offsets[w] ..]. The forward pass writes the
  // slot after the last predecessor on every visit of w; that slot is still
  // w's own, since a visit that is not from a predecessor uses up one of w's
  // adjacency entries, leaving at most degree - 1 predecessors.
  std::vector<uint32_t> preds;
};

// Dependencies of every reached node on `source`, added into partial[w] for
// each reached w other than the source, in reverse BFS order.
//
// The forward pass runs without data-dependent branches, which on most
// graphs are unpredictable: a neighbour of a node at distance d is at d - 1,
// d or d + 1 (or unreached), so `min(dist, d + 1)` is its distance after the
// visit; the queue and predecessor slots are written always and kept only
// when they count; sigma adds either sigma_v or +0.0, picked from a two-entry
// table, which leaves the non-negative sum as it was bit for bit.
//
// Predecessors of w are recorded in BFS order of v, once per parallel edge.
// The backward pass adds into delta[v] in reverse BFS order of w whatever the
// order inside one w's list, so the sums are those of the textbook algorithm.
__attribute__((noinline)) void single_source(const uint64_t* offsets, const uint32_t* targets, uint32_t source,
                                             NodeState* state, uint32_t* order, uint32_t* preds, double* partial) {
  size_t head = 0;
  size_t tail = 0;
  order[tail++] = source;
  state[source].dist = 0;
  state[source].sigma = 1.0;
  double pick[2] = {0.0, 0.0};
  while (head < tail) {
    const uint32_t v = order[head++];
    const uint32_t next = state[v].dist + 1;
    pick[1] = state[v].sigma;
    const uint32_t* const end = targets + offsets[v + 1];
    for (const uint32_t* it = targets + offsets[v]; it != end; ++it) {
      const uint32_t w = *it;
      NodeState& target = state[w];
      const uint32_t seen = target.dist;
      order[tail] = w;
      tail += seen == kUnreached;
      const uint32_t dist = std::min(seen, next);
      const bool is_pred = dist == next;
      target.dist = dist;
      target.sigma += pick[is_pred];
      preds[offsets[w] + target.pred_count] = v;
      target.pred_count += is_pred;
    }
  }

  for (size_t i = tail; i-- > 1;) {
    const uint32_t w = order[i];
    const NodeState& node = state[w];
    const double coeff = (1.0 + node.delta) / node.sigma;
    const uint32_t* const first = preds + offsets[w];
    const uint32_t* const last = first + node.pred_count;
    for (const uint32_t* it = first; it != last; ++it) {
      NodeState& pred = state[*it];
      pred.delta += pred.sigma * coeff;
    }
    partial[w] += node.delta;
  }

  for (size_t i = 0; i < tail; ++i) state[order[i]] = NodeState{};
}

void single_source(const IndexedGraph& graph, uint32_t source, SourceScratch& s, double* partial) {
  single_source(graph.offsets().data(), graph.targets().data(), source, s.nodes.data(), s.order.data(), s.preds.data(),
                partial);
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
  // Steps of all single-source passes: each source visits every node and
  // adjacency entry of its component, so the sum over components of
  // nodes * (nodes + entries).
  double work = 0.0;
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
    const size_t first = index.nodes.size();
    size_t head = first;
    uint64_t entries = 0;
    index.nodes.push_back(start);
    index.label[start] = component;
    while (head < index.nodes.size()) {
      const uint32_t v = index.nodes[head++];
      entries += graph.neighbors(v).size();
      for (const uint32_t w : graph.neighbors(v)) {
        if (index.label[w] == kNone) {
          index.label[w] = component;
          index.nodes.push_back(w);
        }
      }
    }
    const double size = static_cast<double>(index.nodes.size() - first);
    index.work += size * (size + static_cast<double>(entries));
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

// A worker is worth its scratch (about worker_bytes to fill) only with this
// many steps of single-source passes per node to do: a graph of many small
// components (an edgeless one above all) runs on few workers, a graph whose
// sources reach much of it on all of them.
constexpr double kStepsPerNodePerWorker = 64.0;

// Memory one worker holds: its SourceScratch and the two block sums in
// flight for it (the pipeline carries two tokens per worker).
uint64_t worker_bytes(uint64_t n, uint64_t adjacency_size) {
  return n * sizeof(NodeState) + (n + 1) * sizeof(uint32_t) + adjacency_size * sizeof(uint32_t) +
         2 * n * sizeof(double);
}

// Memory held whatever the worker count: the totals and the component index.
uint64_t shared_bytes(uint64_t n) { return n * sizeof(double) + 2 * n * sizeof(uint32_t) + (n + 1) * sizeof(uint64_t); }

std::string bytes_text(uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

GraphError not_enough_memory(uint64_t n, uint64_t adjacency_size, const std::string& why) {
  return GraphError::out_of_memory("betweenness_centrality: not enough memory for " + std::to_string(n) +
                                   " nodes and " + std::to_string(adjacency_size) + " adjacency entries: " + why);
}

}  // namespace

Result<uint32_t, GraphError> betweenness_worker_count(uint64_t n, uint64_t adjacency_size, double work, uint64_t pool,
                                                      std::optional<uint64_t> available) {
  const double nodes = static_cast<double>(std::max<uint64_t>(n, 1));
  const double by_work = work / (kStepsPerNodePerWorker * nodes);
  uint64_t workers = std::max<uint64_t>(pool, 1);
  if (by_work < static_cast<double>(workers)) {
    workers = std::max<uint64_t>(static_cast<uint64_t>(by_work), 1);
  }
  if (available) {
    const uint64_t per_worker = worker_bytes(n, adjacency_size);
    const uint64_t shared = shared_bytes(n);
    if (shared + per_worker > *available) {
      return not_enough_memory(n, adjacency_size,
                               "one worker needs " + bytes_text(per_worker) + " of scratch beside " +
                                   bytes_text(shared) + " of results and index, and " + bytes_text(*available) +
                                   " are available");
    }
    const uint64_t budget = *available / 2;
    const uint64_t by_memory = budget > shared + per_worker ? (budget - shared) / per_worker : 1;
    workers = std::min(workers, by_memory);
  }
  return static_cast<uint32_t>(workers);
}

namespace {

Result<std::vector<double>, GraphError> betweenness_centrality(const IndexedGraph& graph, bool normalized) {
  const uint32_t n = graph.node_count();
  std::vector<double> values(n, 0.0);

  if (n < kParallelNodeThreshold) {
    SourceScratch scratch(n, graph.targets().size());
    for (uint32_t source = 0; source < n; ++source) {
      single_source(graph, source, scratch, values.data());
    }
    scale(values, n, normalized);
    return values;
  }

  const uint32_t block_size = kSourcesPerBlock;
  const uint64_t block_count = (static_cast<uint64_t>(n) + block_size - 1) / block_size;
  const ComponentIndex components = index_components(graph);
  const size_t adjacency_size = graph.targets().size();
  // The pool's concurrency, or less in a caller's arena or under a limit.
  const uint64_t pool =
      std::min<uint64_t>(static_cast<uint64_t>(tbb::this_task_arena::max_concurrency()),
                         tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
  QEL_ASSIGN_OR_RETURN(const uint32_t workers,
                       betweenness_worker_count(n, adjacency_size, components.work, pool, available_memory()));
  tbb::enumerable_thread_specific<SourceScratch> scratch(
      [n, adjacency_size] { return SourceScratch(n, adjacency_size); });
  tbb::concurrent_queue<BlockSum*> spare;
  std::vector<std::unique_ptr<BlockSum>> owned;  // touched by the serial stages only
  const size_t live_blocks = static_cast<size_t>(workers) * 2;

  uint64_t next_block = 0;
  tbb::task_arena arena(static_cast<int>(workers));
  arena.execute([&] {
    tbb::parallel_pipeline(live_blocks,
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
                                       single_source(graph, static_cast<uint32_t>(source), local, partial);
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
  });
  scale(values, n, normalized);
  return values;
}

}  // namespace

Result<std::vector<double>, GraphError> betweenness_centrality(const CsrView& csr, bool normalized) {
  // What the kernel's checks cannot foresee (another allocation in between,
  // an address-space limit) still ends as an error, never as a crash.
  try {
    QEL_ASSIGN_OR_RETURN(IndexedGraph graph, csr_to_graph(csr));
    return betweenness_centrality(graph, normalized);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return not_enough_memory(csr.n_nodes, csr.indices.size(), "an allocation failed");
}

}  // namespace qel::graph

/*
 * Checks betweenness centrality against hand-worked graphs and against by_definition, an
 * independent count over node pairs. run() unwraps the result, and expect_close compares it with
 * the wanted values node by node within a small tolerance. Two tests leave values aside: one
 * requires bit-identical output for several thread limits, another that a graph-building error
 * arrives unchanged. The last two call betweenness_worker_count directly with made-up sizes, so
 * the limits set by memory and work are tested without allocating large graphs.
 */
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <optional>

#include "graph/centrality.h"
#include "graph_fixtures.h"

namespace qel::graph {
namespace {

using testing::Csr;

// A failed call is recorded and becomes an empty vector. expect_close then stops at its size check
// unless an empty result was wanted, so no caller reads a missing value.
std::vector<double> run(const Csr& csr, bool normalized) {
  auto result = betweenness_centrality(csr.view(), normalized);
  EXPECT_TRUE(result.ok()) << result.error().display();
  return result.ok() ? *result : std::vector<double>{};
}

// Betweenness by its definition, over ordered pairs: the share of the
// shortest s–t paths through v, paths counted with edge multiplicity. Built
// from the same edge rule as the indexed graph (c >= r, loops ignored) but by
// counting, not by Brandes' recursion.
std::vector<double> by_definition(const Csr& csr) {
  // mult[r][c] holds the number of parallel edges between r and c. An edge is taken from its
  // smaller row and mirrored, so a pair listed in both rows counts once. Entries must lie in [0,
  // n), since they index the matrix directly.
  const uint64_t n = csr.n_nodes;
  std::vector<std::vector<double>> mult(n, std::vector<double>(n, 0.0));
  for (uint64_t r = 0; r < n; ++r) {
    for (int64_t p = csr.indptr[r]; p < csr.indptr[r + 1]; ++p) {
      const uint64_t c = csr.indices[p];
      if (c > r) {
        mult[r][c] += 1;
        mult[c][r] += 1;
      }
    }
  }
  // -1 marks an unreached node, which keeps pairs in different components out of the sums below.
  std::vector<std::vector<int64_t>> dist(n, std::vector<int64_t>(n, -1));
  std::vector<std::vector<double>> paths(n, std::vector<double>(n, 0.0));
  for (uint64_t s = 0; s < n; ++s) {
    std::deque<uint64_t> queue{s};
    dist[s][s] = 0;
    paths[s][s] = 1;
    std::vector<uint64_t> order;
    while (!queue.empty()) {
      uint64_t v = queue.front();
      queue.pop_front();
      order.push_back(v);
      for (uint64_t w = 0; w < n; ++w) {
        if (mult[v][w] == 0) continue;
        if (dist[s][w] < 0) {
          dist[s][w] = dist[s][v] + 1;
          queue.push_back(w);
        }
      }
    }
    // Path counts need a second pass in BFS order. Each predecessor u of v is one step nearer to s
    // and so stands earlier in order, which means paths[s][u] is final when v reads it. A doubled
    // edge doubles the paths arriving through it.
    for (uint64_t v : order) {
      if (v == s) continue;
      for (uint64_t u = 0; u < n; ++u) {
        if (mult[u][v] > 0 && dist[s][u] >= 0 && dist[s][u] + 1 == dist[s][v]) {
          paths[s][v] += paths[s][u] * mult[u][v];
        }
      }
    }
  }
  std::vector<double> value(n, 0.0);
  for (uint64_t s = 0; s < n; ++s) {
    for (uint64_t t = 0; t < n; ++t) {
      // Both (s, t) and (t, s) are visited, so the sums come out at twice the raw undirected
      // score.
      if (s == t || dist[s][t] < 0) continue;
      for (uint64_t v = 0; v < n; ++v) {
        if (v == s || v == t || dist[s][v] < 0 || dist[v][t] < 0) continue;
        // v lies on a shortest path exactly when the two distances add up. In the square with 0-1
        // doubled, s=0, t=2 and v=1 give 2 * 1 / 3; the reverse pair adds the same, and half of
        // 4/3 is the raw 2/3 in the table below.
        if (dist[s][v] + dist[v][t] == dist[s][t]) {
          value[v] += paths[s][v] * paths[v][t] / paths[s][t];
        }
      }
    }
  }
  return value;
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // The tolerance is absolute up to 1 and relative above it, so large sums are not held to an
    // error finer than a double can carry.
    EXPECT_NEAR(got[i], want[i], 1e-12 * std::max(1.0, std::fabs(want[i]))) << "node " << i;
  }
}

TEST(Betweenness, SmallGraphsAndScaling) {
  struct Case {
    const char* name;
    Csr csr;
    std::vector<double> normalized;
    std::vector<double> raw;
  };
  // Normalized is raw * 2 / ((n-1)(n-2)). The star's centre lies between all 6 pairs of leaves,
  // and 6 * 2 / (4 * 3) = 1. With two nodes the divisor would be 0, hence no scaling there.
  const std::vector<Case> cases = {
      {"path", testing::symmetric(3, {{0, 1}, {1, 2}}), {0, 1, 0}, {0, 1, 0}},
      {"star", testing::symmetric(5, {{0, 1}, {0, 2}, {0, 3}, {0, 4}}), {1, 0, 0, 0, 0}, {6, 0, 0, 0, 0}},
      {"two nodes are never scaled", testing::symmetric(2, {{0, 1}}), {0, 0}, {0, 0}},
      {"no nodes", testing::rows({}), {}, {}},
      // Square 0-1-2-3-0 with 0-1 doubled: paths 0..2 are 0-1-2 twice and
      // 0-3-2 once; 1..3 are 1-0-3 twice and 1-2-3 once.
      {"parallel edge shifts weight",
       testing::rows({{1, 1, 3}, {0, 2}, {1, 3}, {0, 2}}),
       {(2.0 / 3) * 2 / 6, (2.0 / 3) * 2 / 6, (1.0 / 3) * 2 / 6, (1.0 / 3) * 2 / 6},
       {2.0 / 3, 2.0 / 3, 1.0 / 3, 1.0 / 3}},
      {"repeat below its row changes nothing",
       testing::rows({{1, 3}, {0, 0, 2}, {1, 3}, {0, 2}}),
       {1.0 / 6, 1.0 / 6, 1.0 / 6, 1.0 / 6},
       {0.5, 0.5, 0.5, 0.5}},
      {"loops lead nowhere", testing::rows({{0, 1}, {1, 2}, {2}}), {0, 1, 0}, {0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_close(run(c.csr, true), c.normalized);
    expect_close(run(c.csr, false), c.raw);
  }
}

TEST(Betweenness, MatchesDefinitionOnRandomMultigraphsBothPaths) {
  // Below and above the parallel threshold; rows carry loops, repeats and
  // entries below their row, all of which the two must treat alike.
  for (const uint64_t n : {12u, 49u, 50u, 90u}) {
    SCOPED_TRACE(n);
    // Seeding with n makes each size reproduce the same graph on every run.
    std::mt19937_64 rng(n);
    std::vector<std::vector<int64_t>> rows(n);
    for (uint64_t e = 0; e < n * 2; ++e) {
      const int64_t a = static_cast<int64_t>(rng() % n);
      const int64_t b = static_cast<int64_t>(rng() % n);
      rows[a].push_back(b);
      // About one edge in four is listed in row a alone. It still counts when b > a and vanishes
      // when b < a, so both outcomes of the edge rule occur.
      if (rng() % 4 != 0) rows[b].push_back(a);
    }
    const Csr csr = testing::rows(rows);
    std::vector<double> want = by_definition(csr);
    std::vector<double> raw = want;
    // by_definition sums over ordered pairs, so the raw score is half of it, while the normalized
    // one divides the full sum by (n-1)(n-2).
    for (double& v : raw) v *= 0.5;
    expect_close(run(csr, false), raw);
    std::vector<double> normalized = want;
    for (double& v : normalized) v /= static_cast<double>((n - 1) * (n - 2));
    expect_close(run(csr, true), normalized);
  }
}

TEST(Betweenness, SameBitsWhateverTheThreadCount) {
  const uint64_t n = 700;
  const Csr csr = testing::symmetric(n, testing::random_edges(n, 2100, 3));
  std::vector<double> reference;
  for (const size_t threads : {1u, 2u, 3u, 8u}) {
    // The cap lasts as long as this object, so each pass of the loop runs under its own limit.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    std::vector<double> got = run(csr, true);
    if (reference.empty()) {
      reference = got;
      continue;
    }
    ASSERT_EQ(got.size(), reference.size());
    // Floating-point sums depend on the order of addition, so equal bits show that the grouping of
    // partial sums does not follow the thread count. memcmp is also stricter than ==, which takes
    // 0.0 and -0.0 as equal.
    EXPECT_EQ(std::memcmp(got.data(), reference.data(), got.size() * sizeof(double)), 0) << "threads " << threads;
  }
}

TEST(Betweenness, IndexedGraphErrorsPassThrough) {
  Csr csr{{0, 1, 1}, {-1}, 2};
  auto result = betweenness_centrality(csr.view(), true);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "invalid node id: indices[0] = -1 is negative");
}

// Per worker 44 bytes a node and 4 an adjacency entry; 24 bytes a node
// whatever the worker count.
TEST(Betweenness, WorkerCountFollowsWorkAndMemory) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  const uint64_t big = uint64_t{1} << 24;
  // Work is sources times nodes plus entries, here 1.1e7. The edgeless case below has more, about
  // 1.7e7, yet gets one worker because its 2^24 nodes make each worker's scratch large compared
  // with the work.
  const double connected_work = 1000.0 * (1000 + 10000);  // 1k nodes, 10k entries, one component
  struct Case {
    const char* what;
    uint64_t n, adjacency;
    double work;
    uint64_t pool;
    std::optional<uint64_t> available;
    uint32_t want;
  };
  // For 2^24 nodes without edges a worker needs about 738 MB beside a fixed 403 MB. Half of 4 GiB
  // leaves 1745 MB, enough for two. Half of 1.5 GiB leaves too little for one, but the whole of it
  // leaves 1208 MB, so a single worker is still granted.
  const Case cases[] = {
      {"connected graph, memory unknown", 1000, 10000, connected_work, 8, std::nullopt, 8},
      {"connected graph, plenty of memory", 1000, 10000, connected_work, 8, 16 * kGiB, 8},
      {"pool of one", 1000, 10000, connected_work, 1, 16 * kGiB, 1},
      {"edgeless graph: one step a source", big, 0, static_cast<double>(big), 8, 16 * kGiB, 1},
      {"many components of 100 nodes", big, 4 * big, static_cast<double>(big) * 500, 8, 16 * kGiB, 7},
      {"half of 4 GiB holds two workers' scratch", big, 0, 1e15, 8, 4 * kGiB, 2},
      {"only one worker fits at all", big, 0, 1e15, 8, 3 * kGiB / 2, 1},
  };
  for (const Case& c : cases) {
    auto got = betweenness_worker_count(c.n, c.adjacency, c.work, c.pool, c.available);
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().display();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(Betweenness, RefusesWhenOneWorkerDoesNotFitSayingWhatItNeeds) {
  const uint64_t n = uint64_t{1} << 24;
  auto got = betweenness_worker_count(n, 0, 1e15, 8, uint64_t{512} << 20);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), GraphError::Kind::OutOfMemory);
  // 44 * 2^24 + 4 gives the scratch figure and 24 * 2^24 + 8 the fixed one. Together they pass the
  // 512 MiB offered, which the message quotes in full, not halved.
  EXPECT_EQ(got.error().display(),
            "betweenness_centrality: not enough memory for 16777216 nodes and 0 adjacency entries: "
            "one worker needs 738197508 bytes of scratch beside 402653192 bytes of results and "
            "index, and 536870912 bytes are available");
}

}  // namespace
}  // namespace qel::graph

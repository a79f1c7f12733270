/*
 * Compares the mean shortest path length of the largest component, exact and sampled, with
 * hand-worked fractions and a brute-force BFS. exact() and sampled() unwrap the results for the
 * tests. Distances are whole numbers whose sums fit a double exactly, so one final division gives
 * the same bits however the work was split, and the tests can use == instead of a tolerance.
 */
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <deque>

#include "graph/shortest.h"
#include "graph_fixtures.h"

namespace qel::graph {
namespace {

using testing::Csr;

// Validation comes first because the kernel's own result is wanted for well-formed input. A
// failure yields -1.0, which no mean distance can equal, so the caller's comparison fails too.
double exact(const Csr& csr) {
  EXPECT_TRUE(validate_csr(csr.view()).ok());
  auto r = average_shortest_path_length(csr.view());
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : -1.0;
}

double sampled(const Csr& csr, uint64_t n_sources) {
  auto r = average_shortest_path_length_sampled(csr.view(), n_sources);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : -1.0;
}

TEST(ShortestPath, ExactAndSampledOnSmallGraphs) {
  // Distance sums from nodes 0 to 3 are 6, 4, 4 and 6, which makes 20 over 12 ordered pairs.
  // Landmark 0 alone gives 6 / 3, and landmarks 0 and 2 give 10 / 6. More landmarks than nodes
  // means all nodes, and none gives 0.
  const Csr path4 = testing::symmetric(4, {{0, 1}, {1, 2}, {2, 3}});
  EXPECT_EQ(exact(path4), 20.0 / 12);
  EXPECT_EQ(sampled(path4, 1), 2.0);       // landmark 0
  EXPECT_EQ(sampled(path4, 2), 10.0 / 6);  // landmarks 0 and 2
  EXPECT_EQ(sampled(path4, 4), 20.0 / 12);
  EXPECT_EQ(sampled(path4, 1000), 20.0 / 12);
  EXPECT_EQ(sampled(path4, 0), 0.0);

  // Largest component {0, 1, 2} of a path plus the edge 3-4.
  EXPECT_EQ(exact(testing::symmetric(5, {{0, 1}, {1, 2}, {3, 4}})), 8.0 / 6);
  // Equal sizes: {0, 5} wins over {2, 3}.
  const Csr tie = testing::symmetric(6, {{0, 5}, {2, 3}});
  EXPECT_EQ(exact(tie), 1.0);
  EXPECT_EQ(sampled(tie, 3), 1.0);

  // A largest component of fewer than two nodes has no pairs, so the mean is defined as 0 and not
  // 0 / 0.
  for (const Csr& trivial : {testing::rows({}), testing::rows({{}}), testing::rows({{}, {}, {}})}) {
    EXPECT_EQ(exact(trivial), 0.0);
    EXPECT_EQ(sampled(trivial, 5), 0.0);
  }
  // Every entry counts here, also one only in the larger row.
  EXPECT_EQ(exact(testing::rows({{}, {0}})), 1.0);
}

TEST(ShortestPath, SampledLandmarksAreEvenlySpacedOverSortedIds) {
  // Component {1, 3, 4, 6, 7} (ids not contiguous) as a path 1-3-4-6-7, plus
  // the isolated nodes 0, 2 and 5. With 2 landmarks: ids[0] = 1 and
  // ids[5 * 1 / 2] = ids[2] = 4.
  const Csr csr = testing::symmetric(8, {{1, 3}, {3, 4}, {4, 6}, {6, 7}});
  // From 1: 1+2+3+4 = 10; from 4: 2+1+1+2 = 6; count 8.
  EXPECT_EQ(sampled(csr, 2), 16.0 / 8);
}

TEST(ShortestPath, ExactEqualsBruteForceAndIgnoresThreadCount) {
  // 700 nodes span several bit-parallel batches of sources.
  for (const uint64_t n : {40u, 200u, 700u}) {
    // symmetric() lists each edge in both rows, so the searches below can follow single rows and
    // still see the undirected graph.
    const Csr csr = testing::symmetric(n, testing::random_edges(n, n, 11));
    // Brute force over the largest component found independently.
    std::vector<int> label(n, -1);
    std::vector<uint64_t> sizes;
    for (uint64_t s = 0; s < n; ++s) {
      if (label[s] >= 0) continue;
      std::deque<uint64_t> q{s};
      label[s] = static_cast<int>(sizes.size());
      uint64_t size = 0;
      while (!q.empty()) {
        uint64_t v = q.front();
        q.pop_front();
        ++size;
        for (int64_t p = csr.indptr[v]; p < csr.indptr[v + 1]; ++p) {
          if (label[csr.indices[p]] < 0) {
            label[csr.indices[p]] = label[s];
            q.push_back(csr.indices[p]);
          }
        }
      }
      sizes.push_back(size);
    }
    // max_element returns the first maximum, and components are numbered by their smallest id, so
    // a tie falls to the smallest id as in the code under test.
    const int best = static_cast<int>(std::max_element(sizes.begin(), sizes.end()) - sizes.begin());
    double total = 0;
    for (uint64_t s = 0; s < n; ++s) {
      if (label[s] != best) continue;
      std::vector<int64_t> dist(n, -1);
      std::deque<uint64_t> q{s};
      dist[s] = 0;
      while (!q.empty()) {
        uint64_t v = q.front();
        q.pop_front();
        for (int64_t p = csr.indptr[v]; p < csr.indptr[v + 1]; ++p) {
          if (dist[csr.indices[p]] < 0) {
            dist[csr.indices[p]] = dist[v] + 1;
            // A distance is added once, when the node is first reached, so each ordered pair of
            // the component counts once and the source adds nothing.
            total += static_cast<double>(dist[v] + 1);
            q.push_back(csr.indices[p]);
          }
        }
      }
    }
    const double m = static_cast<double>(sizes[best]);
    const double want = total / (m * (m - 1));
    for (const size_t threads : {1u, 4u}) {
      tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
      EXPECT_EQ(exact(csr), want) << "n " << n << " threads " << threads;
    }
    // n is at least the component's size, so every member becomes a landmark and the sampled mean
    // must equal the exact one.
    EXPECT_EQ(sampled(csr, n), want);
  }
}

}  // namespace
}  // namespace qel::graph

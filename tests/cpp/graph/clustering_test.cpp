#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "graph/clustering.h"
#include "graph_fixtures.h"

namespace qel::graph {
namespace {

using testing::Csr;

TEST(Clustering, CoefficientsOfSmallGraphs) {
  struct Case {
    const char* name;
    Csr csr;
    double want;
  };
  const std::vector<Case> cases = {
      {"no nodes", testing::rows({}), 0.0},
      {"triangle", testing::symmetric(3, {{0, 1}, {1, 2}, {0, 2}}), 1.0},
      {"path", testing::symmetric(3, {{0, 1}, {1, 2}}), 0.0},
      {"triangle with pendant", testing::symmetric(4, {{0, 1}, {1, 2}, {0, 2}, {0, 3}}), (1.0 / 3 + 1 + 1 + 0) / 4},
      // The self-entry raises k to 3 without adding a pair.
      {"self entry", testing::rows({{0, 1, 2}, {0, 2}, {0, 1}}), (1.0 / 3 + 1 + 1) / 3},
      // A repeated entry counts in k and pairs with itself and the rest.
      {"repeated entry", testing::rows({{1, 1, 2}, {0, 2}, {0, 1}}), (2.0 * 2 / 6 + 1 + 1) / 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(validate_csr(c.csr.view()).ok());
    EXPECT_DOUBLE_EQ(average_clustering(c.csr.view()), c.want);
  }
}

TEST(Clustering, RowSearchIsTheFixedHalvingProcedure) {
  const std::vector<int64_t> sorted = {1, 3, 5, 7, 9, 11};
  for (int64_t w = 0; w <= 12; ++w) {
    EXPECT_EQ(row_contains(sorted, w), w % 2 == 1 && w <= 11) << w;
  }
  EXPECT_FALSE(row_contains({}, 0));
  // On an unsorted row the search answers what the procedure answers: it
  // finds 1 in [5, 1], but never gets past the 5 in [1, 5, 2] to find 2.
  const std::vector<int64_t> two = {5, 1};
  EXPECT_TRUE(row_contains(two, 1));
  const std::vector<int64_t> three = {1, 5, 2};
  EXPECT_FALSE(row_contains(three, 2));
}

TEST(Clustering, CountingPathEqualsSearchPathBitForBit) {
  // Ascending rows with repeats, self-entries and one-sided entries: the two
  // kernels must agree exactly.
  std::mt19937_64 rng(5);
  for (int round = 0; round < 20; ++round) {
    const uint64_t n = 5 + rng() % 60;
    std::vector<std::vector<int64_t>> rows(n);
    for (uint64_t e = 0; e < n * 4; ++e) {
      const int64_t a = static_cast<int64_t>(rng() % n);
      const int64_t b = static_cast<int64_t>(rng() % n);
      rows[a].push_back(b);
      if (rng() % 3 != 0) rows[b].push_back(a);
    }
    // One round with a hub whose row outgrows 8-bit occurrence counters.
    if (round == 0) {
      rows.resize(300);
      for (int64_t leaf = 1; leaf < 300; ++leaf) {
        rows[0].push_back(leaf);
        rows[leaf].push_back(0);
        if (leaf % 2 == 0) rows[leaf].push_back(leaf - 1);
      }
    }
    for (auto& row : rows) std::sort(row.begin(), row.end());
    const Csr csr = testing::rows(rows);
    EXPECT_EQ(average_clustering(csr.view()), average_clustering_searching(csr.view()));
    // The same rows without repeats take the path for distinct entries.
    for (auto& row : rows) row.erase(std::unique(row.begin(), row.end()), row.end());
    const Csr distinct = testing::rows(rows);
    EXPECT_EQ(average_clustering(distinct.view()), average_clustering_searching(distinct.view()));
  }
}

TEST(Clustering, UnsortedRowsFollowTheSearch) {
  // Triangle 0-1-2 where row 1 lists [2, 0] and node 0 pairs (1, 2): the
  // search for 2 in row 1 = [2, 0] looks at position 1 (0 <= 2), then answers
  // 0 == 2: no. Exact membership would say yes.
  const Csr csr = testing::rows({{1, 2}, {2, 0}, {0, 1}});
  EXPECT_FALSE(row_contains(std::vector<int64_t>{2, 0}, 2));
  EXPECT_EQ(average_clustering(csr.view()), average_clustering_searching(csr.view()));
  EXPECT_LT(average_clustering(csr.view()), 1.0);
}

}  // namespace
}  // namespace qel::graph

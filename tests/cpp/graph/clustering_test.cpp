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
      {"triangle with pendant", testing::symmetric(4, {{0, 1}, {1, 2}, {0, 2}, {0, 3}}),
       (1.0 / 3 + 1 + 1 + 0) / 4},
      // The self-entry raises k to 3 without adding a pair.
      {"self entry", testing::rows({{0, 1, 2}, {0, 2}, {0, 1}}), (1.0 / 3 + 1 + 1) / 3},
      // A repeated entry counts in k and pairs with itself and the rest.
      {"repeated entry", testing::rows({{1, 1, 2}, {0, 2}, {0, 1}}),
       (2.0 * 2 / 6 + 1 + 1) / 3},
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

}  // namespace
}  // namespace qel::graph

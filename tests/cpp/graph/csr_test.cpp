/*
 * Feeds hand-written CSR arrays, many of them malformed, to the full check and to the two graph
 * builders. validate_csr inspects the arrays as a whole, while csr_to_graph reports what it meets
 * on walking the rows, so the same input may fail in one and pass in the other. The later tests
 * pin which entries become edges: the indexed graph takes them from the smaller row and keeps
 * repeats, and the keyed graph accepts either row and merges them. The last one picks the largest
 * component out of a keyed graph.
 */
#include <gtest/gtest.h>

#include "graph/connectivity.h"
#include "graph/csr.h"
#include "graph/indexed_graph.h"
#include "graph/keyed_graph.h"
#include "graph_fixtures.h"

namespace qel::graph {
namespace {

using testing::Csr;

struct CsrCase {
  const char* name;
  Csr csr;
  const char* validate;  // validate_csr message, nullptr when accepted
  const char* build;     // csr_to_graph message, nullptr when accepted
};

TEST(CsrChecks, ValidateAndIndexedBuilderReportTheirOwnMessages) {
  // In the tail case row 1 spans positions 1 and 2 but indices has 2 entries, so the builder reads
  // position 1 and stops at 2. In the huge case n_nodes + 1 is 2^64, which must be worked out and
  // printed in more than 64 bits; wrapped, it would be 0.
  const std::vector<CsrCase> cases = {
      {"empty graph", {{0}, {}, 0}, nullptr, nullptr},
      {"length", {{0, 0, 0, 0}, {}, 2}, "indptr length 4 != n_nodes + 1 = 3", "indptr length 4 != n_nodes + 1 (3)"},
      {"non-monotonic row is empty for the builder",
       {{0, 2, 1}, {1, 0, 0}, 2},
       "indptr not monotonic at 2: 1 < 2",
       nullptr},
      {"negative first offset", {{-1, 0}, {}, 1}, "indptr not monotonic at 0: -1 < 0", nullptr},
      {"tail", {{0, 1, 3}, {1, 0}, 2}, "indptr tail 3 != indices length 2", "indices[2] out of range"},
      {"negative entry", {{0, 2, 4, 4, 5, 5}, {1, 2, 0, 3, 0}, 5}, nullptr, nullptr},
      {"negative entry at 4",
       {{0, 2, 4, 4, 5, 5}, {1, 2, 0, 3, -3}, 5},
       "indices[4] = -3 out of range [0, 5)",
       "indices[4] = -3 is negative"},
      {"entry too large", {{0, 1, 1}, {2}, 2}, "indices[0] = 2 out of range [0, 2)", "indices[0] = 2 >= n_nodes (2)"},
      // Entries before indptr[0] belong to no row but are still range-checked
      // by the full check; the builder never looks at them.
      {"unowned prefix", {{2, 3, 3}, {9, 9, 1}, 2}, "indices[0] = 9 out of range [0, 2)", nullptr},
      {"huge n_nodes never wraps",
       {{0}, {}, UINT64_MAX},
       "indptr length 1 != n_nodes + 1 = 18446744073709551616",
       "indptr length 1 != n_nodes + 1 (18446744073709551616)"},
  };
  for (const CsrCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto validated = validate_csr(c.csr.view());
    if (c.validate == nullptr) {
      EXPECT_TRUE(validated.ok()) << validated.error().display();
    } else {
      ASSERT_FALSE(validated.ok());
      // display() puts the kind's prefix before the text, so the table holds just the part that
      // differs.
      EXPECT_EQ(validated.error().display(), std::string("invalid node id: ") + c.validate);
    }
    auto built = csr_to_graph(c.csr.view());
    if (c.build == nullptr) {
      EXPECT_TRUE(built.ok()) << built.error().display();
    } else {
      ASSERT_FALSE(built.ok());
      // Length and offset errors carry the same kind as a bad entry, so a caller can tell them
      // apart by the text alone.
      EXPECT_EQ(built.error().kind(), GraphError::Kind::InvalidNode);
      EXPECT_EQ(built.error().display(), std::string("invalid node id: ") + c.build);
    }
  }
}

TEST(CsrChecks, NegativeOffsetIsAHugePositionForTheBuilder) {
  // Read unsigned, -5 is far past the end of indices: reported on entering the
  // row, unless the row is empty.
  Csr entered{{-5, -1}, {}, 1};
  auto built = csr_to_graph(entered.view());
  ASSERT_FALSE(built.ok());
  // -5 reads as 2^64 - 5 and -1 as 2^64 - 1, so the row looks four entries long and is entered.
  // message() is the text without the prefix.
  EXPECT_EQ(built.error().message(), "indices[18446744073709551611] out of range");

  // With an end of 0 the start lies past it, the row is empty and the bad offset is never
  // followed.
  Csr skipped{{-5, 0}, {}, 1};
  EXPECT_TRUE(csr_to_graph(skipped.view()).ok());
}

TEST(IndexedGraph, KeepsEntriesAtOrAboveTheirRowWithRepeatsAndLoops) {
  // Row 0: 1, 1 (parallel edges), 0 (loop); row 1: 0 (below its row: dropped), 2.
  Csr csr = testing::rows({{1, 1, 0}, {0, 2}, {}});
  auto graph = csr_to_graph(csr.view());
  ASSERT_TRUE(graph.ok());
  // The loop counts as an edge, yet node 0 is missing from its own neighbour list below. Node 1
  // sees 0 twice because of row 0's two entries, not because of its own row.
  EXPECT_EQ(graph->edge_count(), 4u);  // 0-1, 0-1, 0-0, 1-2
  auto n0 = graph->neighbors(0);
  EXPECT_EQ(std::vector<uint32_t>(n0.begin(), n0.end()), (std::vector<uint32_t>{1, 1}));
  auto n1 = graph->neighbors(1);
  EXPECT_EQ(std::vector<uint32_t>(n1.begin(), n1.end()), (std::vector<uint32_t>{0, 0, 2}));
}

TEST(KeyedGraph, EveryEntryCountsOnceWhicheverRowListsIt) {
  // 0-1 only in row 1, 1-2 in both rows and twice, a loop on 2.
  Csr csr = testing::rows({{}, {0, 2, 2}, {1, 2}});
  // The indexed graph would drop 0-1 here, since row 0 does not list it. The keyed graph takes it
  // from row 1, reduces the repeated 1-2 to one neighbour and leaves the loop out of node 2's
  // list.
  ASSERT_TRUE(validate_csr(csr.view()).ok());
  auto graph = csr_to_graph_map(csr.view());
  ASSERT_TRUE(graph.ok());
  auto n1 = graph->neighbors(1);
  EXPECT_EQ(std::vector<uint32_t>(n1.begin(), n1.end()), (std::vector<uint32_t>{0, 2}));
  auto n2 = graph->neighbors(2);
  EXPECT_EQ(std::vector<uint32_t>(n2.begin(), n2.end()), (std::vector<uint32_t>{1}));
}

TEST(KeyedGraph, LargestComponentPrefersSizeThenSmallestId) {
  struct Case {
    Csr csr;
    std::vector<uint64_t> ids;
  };
  // Size decides first: {1, 2, 3} beats {0, 4} although the latter holds the smallest id. Among
  // equals the smallest id wins, so three isolated nodes give {0}, and an empty graph gives an
  // empty component.
  const std::vector<Case> cases = {
      {testing::symmetric(6, {{0, 5}, {2, 3}}), {0, 5}},
      {testing::symmetric(5, {{1, 2}, {2, 3}, {0, 4}}), {1, 2, 3}},
      {testing::symmetric(3, {}), {0}},
      {testing::symmetric(0, {}), {}},
  };
  for (const Case& c : cases) {
    auto whole = csr_to_graph_map(c.csr.view());
    ASSERT_TRUE(whole.ok());
    KeyedGraph part = largest_component(*whole);
    auto ids = part.ids();
    // The component keeps the ids of the whole graph, in ascending order, and does not renumber
    // them from 0.
    EXPECT_EQ(std::vector<uint64_t>(ids.begin(), ids.end()), c.ids);
  }
}

}  // namespace
}  // namespace qel::graph

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "graph/connectivity.h"
#include "graph/row_search.h"
#include "graph_fixtures.h"

namespace qel::graph {
namespace {

using testing::Csr;

std::vector<std::vector<uint32_t>> as_lists(const Components& c) {
  std::vector<std::vector<uint32_t>> out;
  for (uint64_t i = 0; i < c.count(); ++i) {
    out.emplace_back(c.nodes.begin() + c.offsets[i], c.nodes.begin() + c.offsets[i + 1]);
  }
  return out;
}

TEST(Connectivity, ComponentsAreSortedListsOrderedBySmallestId) {
  struct Case {
    const char* name;
    Csr csr;
    std::vector<std::vector<uint32_t>> components;
  };
  const std::vector<Case> cases = {
      {"two edges and an isolated node", testing::symmetric(5, {{3, 4}, {0, 2}}), {{0, 2}, {1}, {3, 4}}},
      {"edge only in the larger row is no edge", testing::rows({{}, {0}}), {{0}, {1}}},
      {"edge only in the smaller row is an edge", testing::rows({{1}, {}}), {{0, 1}}},
      {"no nodes", testing::rows({}), {}},
      {"loops and parallel edges join nothing new", testing::rows({{0, 0, 2, 2}, {1}, {}}), {{0, 2}, {1}}},
      // Roots must come out as the smallest member even when a later node
      // links two earlier trees.
      {"late bridge", testing::symmetric(6, {{3, 5}, {1, 4}, {4, 5}, {0, 2}}), {{0, 2}, {1, 3, 4, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = connected_components(c.csr.view());
    ASSERT_TRUE(result.ok()) << result.error().display();
    EXPECT_EQ(as_lists(*result), c.components);
    auto count = component_count(c.csr.view());
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(*count, c.components.size());
  }
}

TEST(Connectivity, MatchesComponentsOfARandomGraph) {
  // Against a plain BFS labelling.
  const uint64_t n = 300;
  Csr csr = testing::symmetric(n, testing::random_edges(n, 260, 7));
  std::vector<int> label(n, -1);
  int next = 0;
  for (uint64_t s = 0; s < n; ++s) {
    if (label[s] >= 0) continue;
    std::vector<uint64_t> stack{s};
    label[s] = next;
    while (!stack.empty()) {
      uint64_t v = stack.back();
      stack.pop_back();
      for (int64_t p = csr.indptr[v]; p < csr.indptr[v + 1]; ++p) {
        if (label[csr.indices[p]] < 0) {
          label[csr.indices[p]] = next;
          stack.push_back(csr.indices[p]);
        }
      }
    }
    ++next;
  }
  auto result = connected_components(csr.view());
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->count(), static_cast<uint64_t>(next));
  auto lists = as_lists(*result);
  for (size_t c = 0; c < lists.size(); ++c) {
    for (uint32_t node : lists[c]) EXPECT_EQ(label[node], label[lists[c][0]]);
    EXPECT_EQ(lists[c].size(), static_cast<size_t>(std::count(label.begin(), label.end(), label[lists[c][0]])));
  }
}

TEST(Connectivity, SelfloopsOncePerRowAndOnlyTheLengthIsChecked) {
  struct Case {
    const char* name;
    Csr csr;
    std::vector<uint64_t> loops;
  };
  const std::vector<Case> cases = {
      {"row 2 lists itself twice", testing::rows({{1}, {0}, {2, 2, 5}, {}, {}, {}}), {2}},
      {"bad entry after the loop is not examined", {{0, 2}, {0, -7}, 1}, {0}},
      {"row past the end of indices looks at what exists", {{0, 5}, {1, 0}, 1}, {0}},
      {"row whose start passed its end is empty", {{0, 2, 1}, {1, 0, 1}, 2}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loops = selfloop_edges(c.csr.view());
    ASSERT_TRUE(loops.ok());
    EXPECT_EQ(*loops, c.loops);
  }
  Csr wrong{{0, 0, 0, 0}, {}, 2};
  auto refused = selfloop_edges(wrong.view());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "invalid node id: indptr length 4 != n_nodes + 1 (3)");
}

// Every kernel this CPU runs: spans of every length up to a few vectors,
// ending at the mapping's end or up to three slots before it, the row absent
// or at each position, and the row's value all around the span (a kernel
// that compares lanes past `to` or before `from` finds it). A span that ends
// with the mapping makes a kernel that loads a whole vector past `to` fault.
TEST(Connectivity, RowSearchKernelsAgreeAndStayInTheirSpan) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* mapped = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char*>(mapped) + page, page, PROT_NONE), 0);
  int64_t* const slots = static_cast<int64_t*>(mapped);
  const uint64_t n_slots = page / sizeof(int64_t);
  // The other entries of the span share the row's low half, so a 32-bit
  // compare finds them; row 0 is what a masked load gives in dropped lanes.
  for (const uint64_t row : {uint64_t{0}, uint64_t{0x1'0000'0007}}) {
    for (const RowListsItselfKernel& kernel : row_lists_itself_kernels()) {
      SCOPED_TRACE(kernel.name);
      for (uint64_t length = 1; length <= 19; ++length) {
        for (uint64_t lead = 0; lead <= 3; ++lead) {  // lead: slots between the span and the mapping's end
          const uint64_t to = n_slots - lead;
          const uint64_t from = to - length;
          for (uint64_t hit = 0; hit <= length; ++hit) {  // hit == length: absent
            for (uint64_t i = 0; i < n_slots; ++i) slots[i] = static_cast<int64_t>(row);
            for (uint64_t i = from; i < to; ++i) slots[i] = static_cast<int64_t>(row + ((i - from + 1) << 32));
            if (hit < length) slots[from + hit] = static_cast<int64_t>(row);
            EXPECT_EQ(kernel.fn(slots, from, to, row), hit < length)
                << "row " << row << " length " << length << " lead " << lead << " hit " << hit;
          }
        }
      }
    }
  }
  munmap(mapped, 2 * page);
}

}  // namespace
}  // namespace qel::graph

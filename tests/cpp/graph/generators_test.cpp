/*
 * Pins the random generator and the G(n, m) edge generator built for reproducible graphs. Fixed
 * words and edge lists must come out exactly for given seeds, so a change in seeding, in the
 * bounded draw or in the order of drawing shows up as a failure. Other tests check properties
 * instead: range and rough uniformity of draws, distinct edges without loops, and the order and
 * wording of argument errors.
 */
#include <gtest/gtest.h>

#include <set>

#include "graph/generators.h"
#include "graph/pcg64.h"

namespace qel::graph {
namespace {

TEST(Pcg64, SeedExpansionAndOutputsMatchAnIndependentImplementation) {
  // Expected words from NumPy's PCG64 (the same XSL-RR 128/64 generator) put
  // into the state our seed expansion derives.
  struct Case {
    uint64_t seed;
    uint64_t outputs[3];
  };
  const Case cases[] = {
      {0, {0x20ae25dad4e2bc53ull, 0x58f938e12bbf69fbull, 0xb5b235d60cf8e231ull}},
      {42, {0x39fcb970a3001809ull, 0x3d3618972c55d911ull, 0xc2c5fa789a8b6a2dull}},
      {UINT64_MAX, {0xd78e73f247b68a71ull, 0xbd948ee639a5d81aull, 0xf59a0d7da765df21ull}},
  };
  // Three consecutive words also test the step between outputs, not just the seeded state. Seeds 0
  // and UINT64_MAX cover both ends of the range.
  for (const Case& c : cases) {
    Pcg64 rng = Pcg64::from_seed(c.seed);
    for (uint64_t want : c.outputs) EXPECT_EQ(rng.next_u64(), want) << "seed " << c.seed;
  }
}

TEST(Pcg64, BoundedDrawIsUniformAndStaysInRange) {
  Pcg64 rng = Pcg64::from_seed(1);
  const UniformBelow three(3);
  int counts[3] = {0, 0, 0};
  for (int i = 0; i < 30000; ++i) {
    uint32_t x = three.draw(rng);
    ASSERT_LT(x, 3u);
    ++counts[x];
  }
  // The spread of each count is about 82 (the root of 30000 * 1/3 * 2/3), so 500 is some six
  // deviations wide. The seed is fixed, so the outcome does not vary between runs.
  for (int c : counts) EXPECT_NEAR(c, 10000, 500);
  // A bound of 1 leaves 0 as the sole legal value.
  const UniformBelow one(1);
  EXPECT_EQ(one.draw(rng), 0u);
}

TEST(Gnm, ExactEdgesForKnownSeeds) {
  struct Case {
    uint64_t n, m, seed;
    std::vector<uint32_t> u, v;
  };
  // u and v are parallel columns: the first case starts with edges 6-1, 6-8 and 2-5, in the order
  // drawn and unsorted. With n=4 the maximum is 4 * 3 / 2 = 6 edges, listed row by row.
  const std::vector<Case> cases = {
      {10, 7, 42, {6, 6, 2, 2, 9, 6, 0}, {1, 8, 5, 8, 1, 0, 3}},
      {1000, 5, 7, {816, 246, 126, 671, 109}, {332, 65, 841, 220, 328}},
      // The complete graph is enumerated; the seed plays no part.
      {4, 6, 123, {0, 0, 0, 1, 1, 2}, {1, 2, 3, 2, 3, 3}},
      {4, 6, 9, {0, 0, 0, 1, 1, 2}, {1, 2, 3, 2, 3, 3}},
      {1, 0, 5, {}, {}},
      {5, 0, 5, {}, {}},
  };
  for (const Case& c : cases) {
    auto edges = gnm_random_graph(c.n, c.m, c.seed);
    ASSERT_TRUE(edges.ok()) << edges.error().display();
    EXPECT_EQ(edges->u, c.u);
    EXPECT_EQ(edges->v, c.v);
  }
}

TEST(Gnm, EdgesAreDistinctNonLoopPairs) {
  const uint64_t n = 60;
  const uint64_t m = 1700;  // of 1770: heavy rejection near the maximum
  auto edges = gnm_random_graph(n, m, 77);
  ASSERT_TRUE(edges.ok());
  // The loop below indexes by m, so a short result has to stop the test here.
  ASSERT_EQ(edges->u.size(), m);
  std::set<std::pair<uint32_t, uint32_t>> pairs;
  bool larger_first = false;
  for (uint64_t e = 0; e < m; ++e) {
    const uint32_t u = edges->u[e];
    const uint32_t v = edges->v[e];
    ASSERT_NE(u, v);
    ASSERT_LT(std::max(u, v), n);
    larger_first |= u > v;
    // Storing the smaller end first makes 3-7 and 7-3 the same key, so a repeat in either
    // direction fails the insertion.
    EXPECT_TRUE(pairs.emplace(std::min(u, v), std::max(u, v)).second);
  }
  EXPECT_TRUE(larger_first);  // orientation is kept as drawn
}

TEST(Gnm, ChecksInOrder) {
  struct Case {
    uint64_t n, m;
    std::string message;
  };
  // n=0 is reported before m is looked at. The overflow check applies even with m=0: (2^32 + 1) *
  // 2^32 exceeds 64 bits, whereas 2^32 * (2^32 - 1) still fits.
  const std::vector<Case> cases = {
      {0, 0, "n must be >= 1 (G(n, m) is undefined for n=0)"},
      {0, 5, "n must be >= 1 (G(n, m) is undefined for n=0)"},
      {1, 1, "m=1 exceeds n*(n-1)/2=0 for undirected G(n, m) with n=1"},
      {4, 7, "m=7 exceeds n*(n-1)/2=6 for undirected G(n, m) with n=4"},
      {4294967297ull, 0, "n=4294967297 is too large: n*(n-1) overflows 64-bit unsigned arithmetic"},
  };
  for (const Case& c : cases) {
    auto edges = gnm_random_graph(c.n, c.m, 0);
    ASSERT_FALSE(edges.ok());
    EXPECT_EQ(edges.error().kind(), GnmError::Kind::InvalidArgument);
    EXPECT_EQ(edges.error().display(), c.message);
  }
  // 2^32 nodes pass the overflow check; a handful of edges is cheap.
  auto big = gnm_random_graph(4294967296ull, 3, 1);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->u.size(), 3u);
  // The complete graph on 2^32 nodes passes every check but cannot be held.
  auto huge = gnm_random_graph(4294967296ull, 4294967296ull * 4294967295ull / 2, 1);
  // About 2^63 edges at two 32-bit ids each need more bytes than 64 bits can count. The failure
  // must come back as an error value, with a kind of its own.
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().kind(), GnmError::Kind::OutOfMemory);
}

}  // namespace
}  // namespace qel::graph

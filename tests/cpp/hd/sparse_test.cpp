/*
 * Checks operations on sets of indices stored as uint16_t lists. Bind takes the union of its
 * operands and unbind the difference; both return 20 sorted indices, cutting to the smallest or
 * padding from a stream seeded by the operands' text. Bundle keeps up to 20 of the most frequent
 * indices, permute shifts modulo 2048, and similarity is intersection over union. Literal results
 * pin the padding, so changing the seed text or the stream breaks them.
 */
#include "hd/sparse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qel::hd {
namespace {

using V = SparseVector;

TEST(SparsePadding, SeedTextAndDocumentedVectors) {
  // Each operand is sorted in the text but keeps its duplicates, and the operands keep their
  // order.
  EXPECT_EQ(sparse_pad_seed_text(V{3, 1, 2}, V{5, 4}), "sparse-pad:[1, 2, 3]|[4, 5]");
  EXPECT_EQ(sparse_pad_seed_text(V{}, V{7, 7}), "sparse-pad:[]|[7, 7]");
  EXPECT_EQ(sparse_bind(V{}, V{}), (V{149, 348, 424, 450,  497,  518,  539,  553,  560,  623,
                                      653, 665, 957, 1349, 1364, 1493, 1559, 1669, 1984, 2006}));
  EXPECT_EQ(sparse_bind(V{3, 1, 2}, V{5, 4}),
            (V{1, 2, 3, 4, 5, 142, 593, 629, 772, 1086, 1172, 1200, 1281, 1426, 1450, 1605, 1608, 1683, 1958, 2035}));
}

TEST(SparseBind, OperandOrderAndDuplicatesSeedThePadding) {
  const V forward = sparse_bind(V{3, 1, 2}, V{5, 4});
  // The union is the same either way; only the seed text differs, and with it the padding.
  EXPECT_NE(sparse_bind(V{5, 4}, V{3, 1, 2}), forward);
  EXPECT_NE(sparse_bind(V{3, 1, 2, 2}, V{5, 4}), forward);
  // 30 distinct indices: the 20 smallest, no padding.
  V a, b;
  // a holds the even numbers 100 down to 72 and b the odd ones 101 down to 73, so the union is 72
  // to 101 and the cut leaves 72 to 91.
  for (uint16_t idx = 0; idx < 15; ++idx) a.push_back(static_cast<uint16_t>(100 - idx * 2));
  for (uint16_t idx = 0; idx < 15; ++idx) b.push_back(static_cast<uint16_t>(101 - idx * 2));
  V smallest;
  for (uint16_t idx = 72; idx < 92; ++idx) smallest.push_back(idx);
  EXPECT_EQ(sparse_bind(a, b), smallest);
  // Out-of-range indices are kept, and sort last.
  const V with_large = sparse_bind(V{4000}, V{});
  ASSERT_EQ(with_large.size(), 20u);
  // Bind does not reduce 4000 modulo 2048, whereas permute turns 3000 into 952.
  EXPECT_EQ(with_large.back(), 4000);
}

TEST(SparseUnbind, DifferenceThenPadding) {
  // x with itself: nothing remains, all 20 come from the stream seeded by x twice.
  const V x = {9, 3, 700};
  const V self = sparse_unbind(x, x);
  ASSERT_EQ(self.size(), 20u);
  EXPECT_TRUE(std::is_sorted(self.begin(), self.end()));
  EXPECT_EQ(std::adjacent_find(self.begin(), self.end()), self.end());
  // Two empties give the same seed text to bind and unbind.
  EXPECT_EQ(sparse_unbind(V{}, V{}), sparse_bind(V{}, V{}));
  // Remaining indices are kept; 25 remaining are cut to the smallest 20.
  const V padded = sparse_unbind(V{1, 2, 3, 50}, V{2});
  const V kept = {1, 3, 50};
  // Padding may fall between the kept indices, so the test checks containment, not positions.
  // std::includes needs both ranges sorted.
  EXPECT_TRUE(std::includes(padded.begin(), padded.end(), kept.begin(), kept.end()));
  EXPECT_EQ(padded.size(), 20u);
  V many;
  for (uint16_t idx = 0; idx < 26; ++idx) many.push_back(idx);
  V expected;
  for (uint16_t idx = 1; idx < 21; ++idx) expected.push_back(idx);
  EXPECT_EQ(sparse_unbind(many, V{0}), expected);
}

TEST(SparseBundle, MostFrequentTwenty) {
  EXPECT_EQ(sparse_bundle(std::vector<V>{}), V{});
  EXPECT_EQ(sparse_bundle(std::vector<V>{V{}, V{}}), V{});
  // Frequency decides what is kept, not the output order: 2 occurs three times yet stays between 1
  // and 3.
  EXPECT_EQ(sparse_bundle(std::vector<V>{V{1, 2}, V{2, 3}, V{2}}), (V{1, 2, 3}));
  EXPECT_EQ(sparse_bundle(std::vector<V>{V{5, 5}}), V{5});
  std::vector<V> singles;
  // Added in descending order, 75 down to 3, so keeping the first arrivals would fail; ties go to
  // the smaller index.
  for (uint16_t idx = 25; idx > 0; --idx) singles.push_back(V{static_cast<uint16_t>(idx * 3)});
  V smallest;
  for (uint16_t idx = 1; idx <= 20; ++idx) smallest.push_back(static_cast<uint16_t>(idx * 3));
  EXPECT_EQ(sparse_bundle(singles), smallest);
  // Frequency beats index: 1000 twice outranks every index seen once.
  singles.push_back(V{1000});
  singles.push_back(V{1000});
  // 1000 pushes out 60, the largest of the tied indices, and comes last because the output is
  // ascending.
  smallest.pop_back();
  smallest.push_back(1000);
  EXPECT_EQ(sparse_bundle(singles), smallest);
}

TEST(SparsePermute, ShiftModulo2048) {
  struct Case {
    V input;
    int64_t shift;
    V expected;
  };
  // A shift of 0 still reduces and sorts, and indices that become equal are both kept: 1 and 2049
  // give 1, 1. -2049 is -1 modulo 2048, so 0 goes to 2047.
  const Case cases[] = {
      {{2047, 0}, 1, {0, 1}},   {{5}, -1, {4}},        {{1, 2049}, 0, {1, 1}}, {{3000}, 0, {952}},
      {{10, 3}, 2048, {3, 10}}, {{0}, INT64_MIN, {0}}, {{0}, -2049, {2047}},   {{}, 9, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(sparse_permute(c.input, c.shift), c.expected) << c.shift;
}

TEST(SparseSimilarity, Jaccard) {
  // Two shared indices out of four distinct ones. Duplicates count once, and two empty sets give
  // 0.0, although their union has no elements to divide by.
  EXPECT_EQ(sparse_similarity(V{1, 2, 3}, V{2, 3, 4}), 0.5);
  EXPECT_EQ(sparse_similarity(V{}, V{}), 0.0);
  EXPECT_EQ(sparse_similarity(V{1, 1}, V{1}), 1.0);
  EXPECT_EQ(sparse_similarity(V{1}, V{}), 0.0);
}

}  // namespace
}  // namespace qel::hd

#include "store/btree/split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

#include "btree_fixture.h"
#include "store/btree/overflow.h"

namespace qel::store {
namespace {

class SplitTest : public BtreeTest {
 protected:
  std::vector<int64_t> ScanKeys(uint32_t root) {
    std::vector<int64_t> keys;
    const std::vector<KeyValue> pairs = tree_full_scan(*pager_, root).value();
    for (const auto& [key, value] : pairs) keys.push_back(key);
    return keys;
  }
  uint32_t freelist_count() { return *pager_->read_header_u32(kHeaderFreelistCountOffset); }
};

TEST_F(SplitTest, FullRootLeafSplitsIntoACopyAndANewRightLeaf) {
  // 2003-byte cells: 12 + 2 * 4 + 4 * 2003 fits, a fifth does not.
  const int64_t full_count = 4;
  const uint32_t fresh_root = create_tree();
  for (int64_t fill = 0; fill < full_count; ++fill) {
    ASSERT_TRUE(tree_insert(*pager_, fresh_root, fill, PatternBytes(2000, 1)));
  }
  const uint32_t last_page = db_size();
  ASSERT_EQ(page(fresh_root)[0], kLeafPageType);
  ASSERT_EQ(tree_insert(*pager_, fresh_root, full_count, PatternBytes(2000, 2)).value(), true);

  const uint32_t new_leaf = last_page + 1, copy = last_page + 2;
  ASSERT_EQ(db_size(), copy);
  const InteriorNode node = decode_interior_page(page(fresh_root)).value();
  EXPECT_EQ(node.keys, std::vector<int64_t>{full_count});
  EXPECT_EQ(node.children, (std::vector<uint32_t>{copy, new_leaf}));
  EXPECT_EQ(leaf_keys(page(new_leaf)).value(), std::vector<int64_t>{full_count});
  EXPECT_EQ(page_cell_count(page(copy)), full_count);
  EXPECT_EQ(page_right_pointer(page(copy)), new_leaf);
  EXPECT_EQ(page_right_pointer(page(new_leaf)), 0u);
  audit({fresh_root});
}

TEST_F(SplitTest, CellLimitFillsALeafInPlaceButSplitsInteriorsByCount) {
  EnvGuard limit("MORVA_LEAF_MAX_CELLS", "2");
  const uint32_t root = create_tree();
  // Small values: the third key goes through the leaf split, whose byte
  // grouping keeps one group, so the root leaf simply holds three cells.
  for (int64_t key = 1; key <= 3; ++key) ASSERT_TRUE(tree_insert(*pager_, root, key, Bytes{1, 2}));
  EXPECT_EQ(page(root)[0], kLeafPageType);
  EXPECT_EQ(page_cell_count(page(root)), 3);
  EXPECT_EQ(db_size(), root);

  // 3000-byte values: two per leaf. Ascending keys 1..7 give a root whose
  // key list grows to [3, 5, 7]; the limit of 2 splits it into [3, 5] over
  // three leaves and a keyless node over the last leaf, with 7 moving up.
  const uint32_t tree = create_tree();
  for (int64_t key = 1; key <= 7; ++key) ASSERT_TRUE(tree_insert(*pager_, tree, key, PatternBytes(3000, 7)));
  const InteriorNode top = decode_interior_page(page(tree)).value();
  ASSERT_EQ(top.keys, std::vector<int64_t>{7});
  const InteriorNode left = decode_interior_page(page(top.children[0])).value();
  const InteriorNode right = decode_interior_page(page(top.children[1])).value();
  EXPECT_EQ(left.keys, (std::vector<int64_t>{3, 5}));
  EXPECT_EQ(left.children.size(), 3u);
  EXPECT_TRUE(right.keys.empty());
  ASSERT_EQ(right.children.size(), 1u);
  EXPECT_EQ(leaf_keys(page(right.children[0])).value(), std::vector<int64_t>{7});
  EXPECT_EQ(ScanKeys(tree), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));
  audit({root, tree});
}

TEST_F(SplitTest, ReplacementsKeepCountsAndFreeOldChains) {
  const uint32_t root = create_tree();
  for (int64_t key = 0; key < 4; ++key) ASSERT_TRUE(tree_insert(*pager_, root, key, PatternBytes(1900, 3)));

  // Same length inline: only the leaf changes, nothing is allocated.
  const uint32_t size = db_size();
  EXPECT_EQ(tree_insert(*pager_, root, 2, PatternBytes(1900, 4)).value(), false);
  EXPECT_EQ(db_size(), size);
  EXPECT_EQ(tree_get(*pager_, root, 2).value(), PatternBytes(1900, 4));

  // 9000 bytes go to a two-page chain; replacing them by 10 bytes frees it.
  EXPECT_EQ(tree_insert(*pager_, root, 1, PatternBytes(9000, 5)).value(), false);
  EXPECT_EQ(db_size(), size + 2);
  EXPECT_EQ(tree_get(*pager_, root, 1).value(), PatternBytes(9000, 5));
  EXPECT_EQ(tree_insert(*pager_, root, 1, PatternBytes(10, 6)).value(), false);
  EXPECT_EQ(freelist_count(), 2u);
  const LeafCell cell = leaf_cell_at(page(root), 1).value();
  EXPECT_FALSE(cell.overflow);
  EXPECT_EQ(tree_get(*pager_, root, 1).value(), PatternBytes(10, 6));

  // A small value in a full leaf replaced by 8000 bytes: the leaf splits.
  for (int64_t key = 4; page(root)[0] == kLeafPageType; ++key) {
    const uint32_t before = db_size();
    ASSERT_TRUE(tree_insert(*pager_, root, key, PatternBytes(1900, 3)));
    if (page(root)[0] == kInteriorPageType) FAIL() << "filled past the split at key " << key << " from " << before;
    if (!cells_fit(page_cell_count(page(root)) + 1, kUsableSize -
                                                        read_cell_count_and_content_start(page(root)).content_start +
                                                        leaf_cell_size(key + 1, 1900))) {
      break;
    }
  }
  ASSERT_EQ(page(root)[0], kLeafPageType);
  EXPECT_EQ(tree_insert(*pager_, root, 1, PatternBytes(8000, 8)).value(), false);
  EXPECT_EQ(page(root)[0], kInteriorPageType);
  EXPECT_EQ(tree_get(*pager_, root, 1).value(), PatternBytes(8000, 8));
  audit({root});
}

TEST_F(SplitTest, SignedKeysSortAsNumbersInAnyInsertOrder) {
  const std::vector<int64_t> keys = {-5, 0, 5};
  std::vector<int64_t> order = keys;
  do {
    const uint32_t root = create_tree();
    for (const int64_t key : order) ASSERT_TRUE(tree_insert(*pager_, root, key, Bytes{static_cast<uint8_t>(key)}));
    EXPECT_EQ(ScanKeys(root), keys);
  } while (std::next_permutation(order.begin(), order.end()));
  const uint32_t extremes = create_tree();
  for (const int64_t key : {int64_t{1}, INT64_MAX, int64_t{-1}, INT64_MIN}) {
    ASSERT_TRUE(tree_insert(*pager_, extremes, key, Bytes{}));
  }
  EXPECT_EQ(ScanKeys(extremes), (std::vector<int64_t>{INT64_MIN, -1, 1, INT64_MAX}));
}

TEST_F(SplitTest, KeyEqualToASeparatorLandsRightOfIt) {
  const uint32_t root = create_tree();
  for (int64_t key = 0; key < 10; ++key) ASSERT_TRUE(tree_insert(*pager_, root, key * 10, PatternBytes(2500, 1)));
  const InteriorNode node = decode_interior_page(page(root)).value();
  ASSERT_FALSE(node.keys.empty());
  const int64_t separator = node.keys[0];
  // Replace the separator's own key with a value that forces a rewrite.
  EXPECT_EQ(tree_insert(*pager_, root, separator, PatternBytes(100, 2)).value(), false);
  EXPECT_EQ(leaf_keys(page(node.children[1])).value().front(), separator);
  audit({root});
}

TEST_F(SplitTest, AscendingInsertsPackLeftPagesFull) {
  const uint32_t root = create_tree();
  for (int64_t key = 0; key < 3000; ++key) ASSERT_TRUE(tree_insert(*pager_, root, key, PatternBytes(40, 1)));
  TreeCheckState state;
  ASSERT_TRUE(check(root, &state).empty());
  // Every leaf but the last is as full as the next cell allows.
  for (size_t leaf_idx = 0; leaf_idx + 1 < state.leaves.size(); ++leaf_idx) {
    const PageBuf leaf = page(state.leaves[leaf_idx]);
    const uint64_t used = kUsableSize - read_cell_count_and_content_start(leaf).content_start;
    const int64_t next_key = leaf_keys(page(state.leaves[leaf_idx + 1])).value().front();
    EXPECT_FALSE(cells_fit(page_cell_count(leaf) + 1, used + leaf_cell_size(next_key, 40)));
  }
  audit({root});
}

TEST_F(SplitTest, ALeafNotLaidOutByTheBuildersIsRebuiltNotEdited) {
  // Two equal cells stored in reverse physical order (a valid leaf no
  // builder writes): an insert must repack it from its cells rather than
  // shift bytes it does not own.
  const uint32_t root = create_tree();
  ASSERT_TRUE(tree_insert(*pager_, root, 1, PatternBytes(50, 1)));
  ASSERT_TRUE(tree_insert(*pager_, root, 2, PatternBytes(50, 2)));
  patch(root, [](uint8_t* page) {
    const uint16_t first = get_u16(page + 12), second = get_u16(page + 14);
    const uint16_t size = first - second;
    std::vector<uint8_t> cell0(page + first, page + first + size);
    std::memmove(page + first, page + second, size);
    std::memcpy(page + second, cell0.data(), size);
    put_u16(page + 12, second);
    put_u16(page + 14, first);
  });
  ASSERT_FALSE(cells_are_packed(page(root)));
  ASSERT_TRUE(check(root).empty());
  ASSERT_TRUE(tree_insert(*pager_, root, 3, PatternBytes(50, 3)));
  EXPECT_TRUE(cells_are_packed(page(root)));
  EXPECT_EQ(ScanKeys(root), (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(tree_get(*pager_, root, 1).value(), PatternBytes(50, 1));
  audit({root});
}

// Tree pages (leaves and interior nodes) of the tree at `root`.
size_t TreePages(const TreeCheckState& state) { return state.visited.size(); }

TEST_F(SplitTest, RandomInsertsHalveLeavesInsteadOfPackingThem) {
  // Packing the left page full at every split would leave the next random
  // insert into that page splitting it again, one new near-empty leaf per
  // insert; halving keeps random-order trees within a small factor of the
  // ascending-order tree of the same keys.
  std::vector<int64_t> keys(4000);
  for (size_t idx = 0; idx < keys.size(); ++idx) keys[idx] = static_cast<int64_t>(idx);
  const uint32_t ascending = create_tree();
  for (const int64_t key : keys) ASSERT_TRUE(tree_insert(*pager_, ascending, key, PatternBytes(100, 1)));
  std::mt19937_64 rng(7);
  std::shuffle(keys.begin(), keys.end(), rng);
  const uint32_t shuffled = create_tree();
  for (const int64_t key : keys) ASSERT_TRUE(tree_insert(*pager_, shuffled, key, PatternBytes(100, 1)));

  TreeCheckState packed, random;
  ASSERT_TRUE(check(ascending, &packed).empty());
  ASSERT_TRUE(check(shuffled, &random).empty());
  EXPECT_LE(random.leaves.size(), 2 * packed.leaves.size());
  EXPECT_EQ(ScanKeys(shuffled), ScanKeys(ascending));
  audit({ascending, shuffled});
}

TEST_F(SplitTest, RandomInsertsHalveInteriorNodes) {
  // With a key limit of 4 and two 3000-byte values per leaf, interior nodes
  // split often; halving them keeps the height logarithmic, where packing
  // would leave a keyless node behind every split of a full node.
  EnvGuard limit("MORVA_LEAF_MAX_CELLS", "4");
  std::vector<int64_t> keys(600);
  for (size_t idx = 0; idx < keys.size(); ++idx) keys[idx] = static_cast<int64_t>(idx);
  std::mt19937_64 rng(11);
  std::shuffle(keys.begin(), keys.end(), rng);
  const uint32_t root = create_tree();
  for (const int64_t key : keys) ASSERT_TRUE(tree_insert(*pager_, root, key, PatternBytes(3000, 3)));
  TreeCheckState state;
  ASSERT_TRUE(check(root, &state).empty());
  // About 400 leaves under nodes of 3 to 5 children (packing gives height
  // 11 and more interior pages than leaves / 2 + leaves / 10).
  EXPECT_LE(height(root), 8u);
  EXPECT_LE(10 * TreePages(state), 16 * state.leaves.size());
  audit({root});
}

TEST_F(SplitTest, SplitsKeepTheOverflowChainsOfTheirCells) {
  // A split moves an overflow cell with its chain: no value is read back or
  // rewritten, so nothing is freed and every chain keeps its first page.
  const uint32_t root = create_tree();
  std::vector<int64_t> keys(1500);
  for (size_t idx = 0; idx < keys.size(); ++idx) keys[idx] = static_cast<int64_t>(idx);
  std::mt19937_64 rng(5);
  std::shuffle(keys.begin(), keys.end(), rng);
  std::map<int64_t, uint32_t> first_pages;
  auto chains = [&] {
    std::map<int64_t, uint32_t> found;
    TreeCheckState state;
    EXPECT_TRUE(check(root, &state).empty());
    for (const uint32_t leaf_no : state.leaves) {
      const PageBuf leaf = page(leaf_no);
      for (uint64_t slot = 0; slot < page_cell_count(leaf); ++slot) {
        const LeafCell cell = leaf_cell_at(leaf, slot).value();
        found[cell.key] = read_page_u32(leaf, cell.payload_offset).value();
      }
    }
    return found;
  };
  const size_t before_splits = 700;
  for (size_t idx = 0; idx < keys.size(); ++idx) {
    ASSERT_TRUE(tree_insert(*pager_, root, keys[idx], PatternBytes(9000, static_cast<uint32_t>(keys[idx]))));
    if (idx + 1 == before_splits) first_pages = chains();
  }
  EXPECT_EQ(freelist_count(), 0u);
  const std::map<int64_t, uint32_t> after = chains();
  for (const auto& [key, first_page] : first_pages) EXPECT_EQ(after.at(key), first_page) << "key " << key;
  for (const int64_t key : {keys[0], keys[before_splits], keys.back()}) {
    EXPECT_EQ(tree_get(*pager_, root, key).value(), PatternBytes(9000, static_cast<uint32_t>(key)));
  }
  audit({root});
}

}  // namespace
}  // namespace qel::store

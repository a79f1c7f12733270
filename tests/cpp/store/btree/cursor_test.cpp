#include "store/btree/cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <span>

#include "btree_fixture.h"
#include "store/btree/delete.h"
#include "store/btree/overflow.h"
#include "store/btree/split.h"

namespace qel::store {
namespace {

class CursorTest : public BtreeTest {
 protected:
  Bytes V(int64_t key) { return PatternBytes(8 + static_cast<size_t>(key & 7), static_cast<uint32_t>(key)); }

  // Root interior [100] over a left leaf {50, 99} and a right leaf {100, 150}.
  uint32_t two_level_tree() {
    const uint32_t root = create_tree();
    const uint32_t left = *pager_->append_page();
    const uint32_t right = *pager_->append_page();
    EXPECT_TRUE(write_leaf_entries(*pager_, left, std::vector<LeafEntry>{{50, V(50)}, {99, V(99)}}, right));
    EXPECT_TRUE(write_leaf_entries(*pager_, right, std::vector<LeafEntry>{{100, V(100)}, {150, V(150)}}, 0));
    EXPECT_TRUE(pager_->write_page(
        root, build_interior_page(std::vector<int64_t>{100}, std::vector<uint32_t>{left, right}).value()));
    return root;
  }

  std::vector<int64_t> Keys(const std::vector<KeyValue>& pairs) {
    std::vector<int64_t> keys;
    for (const auto& [key, value] : pairs) keys.push_back(key);
    return keys;
  }
};

TEST_F(CursorTest, EmptyTreeReadsAsEmpty) {
  const uint32_t root = create_tree();
  EXPECT_FALSE(tree_get(*pager_, root, 1).value());
  EXPECT_FALSE(tree_max_key(*pager_, root).value());
  const uint64_t scans = pager_->full_scans();
  EXPECT_TRUE(tree_full_scan(*pager_, root).value().empty());
  EXPECT_EQ(pager_->full_scans(), scans + 1);
  EXPECT_TRUE(tree_range_scan(*pager_, root, INT64_MIN, INT64_MAX).value().empty());
  EXPECT_EQ(leftmost_leaf(*pager_, root).value(), root);
}

TEST_F(CursorTest, SeparatorKeysRouteRight) {
  const uint32_t root = two_level_tree();
  EXPECT_EQ(tree_get(*pager_, root, 100).value(), V(100));
  EXPECT_EQ(tree_get(*pager_, root, 99).value(), V(99));
  EXPECT_FALSE(tree_get(*pager_, root, 98).value());
  EXPECT_FALSE(tree_get(*pager_, root, 101).value());
  BtreeCursor cursor{*pager_, root, {}};
  const LeafPosition at_separator = descend(cursor, 100).value();
  ASSERT_EQ(cursor.path.size(), 1u);
  EXPECT_EQ(cursor.path[0].page_no, root);
  EXPECT_EQ(cursor.path[0].child_index, 1u);
  EXPECT_EQ(at_separator.position, 0u);
  EXPECT_EQ(descend(cursor, 120).value().position, 1u);  // would go between 100 and 150

  EXPECT_EQ(tree_max_key(*pager_, root).value(), 150);
  EXPECT_EQ(Keys(tree_full_scan(*pager_, root).value()), (std::vector<int64_t>{50, 99, 100, 150}));
  EXPECT_EQ(Keys(tree_range_scan(*pager_, root, 99, 100).value()), (std::vector<int64_t>{99, 100}));
  EXPECT_EQ(Keys(tree_range_scan(*pager_, root, 51, 149).value()), (std::vector<int64_t>{99, 100}));
  EXPECT_EQ(Keys(tree_range_scan(*pager_, root, 100, 100).value()), (std::vector<int64_t>{100}));
  EXPECT_TRUE(tree_range_scan(*pager_, root, 151, INT64_MAX).value().empty());
}

TEST_F(CursorTest, PageReadsAreCountedAsDocumented) {
  const uint32_t root_leaf = create_tree();
  ASSERT_TRUE(tree_insert(*pager_, root_leaf, 5, V(5)));
  const uint32_t root = two_level_tree();
  struct Case {
    const char* name;
    std::function<void()> run;
    uint64_t reads;
  };
  const Case cases[] = {
      {"get in a root leaf: leaf twice", [&] { ASSERT_TRUE(tree_get(*pager_, root_leaf, 5)); }, 2},
      {"get in a two-level tree", [&] { ASSERT_TRUE(tree_get(*pager_, root, 150)); }, 3},
      {"get of an absent key costs the same", [&] { ASSERT_TRUE(tree_get(*pager_, root, 7)); }, 3},
      {"max key: one read per level", [&] { ASSERT_TRUE(tree_max_key(*pager_, root)); }, 2},
      {"range with hi < lo reads nothing", [&] { ASSERT_TRUE(tree_range_scan(*pager_, root, 6, 5)); }, 0},
      {"get_many of nothing reads nothing", [&] { ASSERT_TRUE(tree_get_many(*pager_, root, {})); }, 0},
      {"get_many walks leaves uncounted",
       [&] {
         ASSERT_TRUE(tree_get_many(*pager_, root, std::vector<int64_t>{50, 150}));
       },
       2},
      {"full scan reads the first leaf twice", [&] { ASSERT_TRUE(tree_full_scan(*pager_, root)); }, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pager_->reset_page_reads();
    c.run();
    EXPECT_EQ(pager_->page_reads(), c.reads);
  }
}

TEST_F(CursorTest, GetManyTakesAscendingKeysOnce) {
  const uint32_t root = create_tree();
  for (int64_t key = -300; key <= 300; key += 3) ASSERT_TRUE(tree_insert(*pager_, root, key, V(key)));
  auto pairs = [&](std::vector<int64_t> keys) { return tree_get_many(*pager_, root, keys).value(); };
  EXPECT_EQ(pairs({3, 3, 7}), (std::vector<KeyValue>{{3, V(3)}}));
  EXPECT_EQ(pairs({3, 3, 6}), (std::vector<KeyValue>{{3, V(3)}, {6, V(6)}}));
  // Keys out of order: the walk never moves back, so 3 is not found after 6.
  EXPECT_EQ(pairs({6, 3}), (std::vector<KeyValue>{{6, V(6)}}));

  // Against point lookups, with lists dense and sparse enough to exhaust the
  // leaf budget and fall back.
  std::mt19937_64 rng(3);
  for (int round = 0; round < 50; ++round) {
    std::vector<int64_t> keys(1 + rng() % 12);
    for (int64_t& key : keys) key = static_cast<int64_t>(rng() % 700) - 350;
    std::sort(keys.begin(), keys.end());
    std::vector<KeyValue> expected;
    for (size_t key_idx = 0; key_idx < keys.size(); ++key_idx) {
      if (key_idx > 0 && keys[key_idx] == keys[key_idx - 1]) continue;
      if (auto value = tree_get(*pager_, root, keys[key_idx]).value()) expected.emplace_back(keys[key_idx], *value);
    }
    EXPECT_EQ(pairs(keys), expected);
  }
}

// Collects what a sink walk hands over; stops after `stop_after` entries.
// `may_stop` is what it tells a lookup of many keys.
class CollectingSink : public EntrySink {
 public:
  explicit CollectingSink(size_t stop_after = SIZE_MAX, bool may_stop = false)
      : stop_after_(stop_after), may_stop_(may_stop) {}
  bool inline_value(int64_t key, std::span<const uint8_t> value) override {
    if (entries.size() >= stop_after_) return false;
    entries.emplace_back(key, Bytes(value.begin(), value.end()));
    return true;
  }
  uint8_t* overflow_value(int64_t key, uint64_t length) override {
    if (entries.size() >= stop_after_) return nullptr;
    entries.emplace_back(key, Bytes(length, 0xee));
    return entries.back().second.data();
  }
  bool may_stop() const override { return may_stop_; }
  std::vector<KeyValue> entries;

 private:
  size_t stop_after_;
  bool may_stop_;
};

// The batched lookup as a plain walk of the sibling pointers: every leaf
// from the first key's read (uncounted, never cached), 3n + 4 leaves at
// most, then point lookups. tree_get_many skips the leaves that cannot hold
// a wanted key; results, counted reads and the cache must come out the same.
std::vector<KeyValue> ChainWalkGetMany(Pager& pager, uint32_t root, std::span<const int64_t> keys) {
  std::vector<KeyValue> out;
  if (keys.empty()) return out;
  BtreeCursor cursor{pager, root, {}};
  const LeafPosition start = descend(cursor, keys.front()).value();
  const uint64_t budget = 3 * uint64_t{keys.size()} + 4;
  uint64_t leaves_read = 0;
  size_t key_idx = 0;
  for (uint32_t page_no = start.leaf_page; key_idx < keys.size() && page_no != 0 && leaves_read < budget;) {
    const PageBuf page = pager.read_page_for_scan(page_no).value();
    ++leaves_read;
    const uint16_t count = page_cell_count(page);
    if (count > 0) {
      const int64_t last = leaf_cell_at(page, count - 1u).value().key;
      uint64_t from = 0;
      while (key_idx < keys.size() && keys[key_idx] <= last) {
        const int64_t wanted = keys[key_idx];
        while (from < count && leaf_cell_at(page, from).value().key < wanted) ++from;
        if (from >= count) break;
        const LeafCell cell = leaf_cell_at(page, from).value();
        if (cell.key == wanted) out.emplace_back(wanted, read_leaf_payload(pager, page, from, cell).value());
        while (key_idx < keys.size() && keys[key_idx] == wanted) ++key_idx;
      }
    }
    page_no = page_right_pointer(page);
  }
  for (; key_idx < keys.size(); ++key_idx) {
    if (key_idx > 0 && keys[key_idx] == keys[key_idx - 1]) continue;
    if (auto value = tree_get(pager, root, keys[key_idx]).value()) out.emplace_back(keys[key_idx], *value);
  }
  return out;
}

TEST_F(CursorTest, GetManyReadsLikeTheChainWalk) {
  // Values of 600 to 900 bytes: about ten a leaf, a tree three levels deep
  // over some 1300 leaves, thinned by deletes so that some leaves hold few
  // keys and gaps are wide.
  const uint32_t root = create_tree();
  auto value = [](int64_t key) {
    return PatternBytes(600 + static_cast<size_t>(key % 300), static_cast<uint32_t>(key));
  };
  ASSERT_TRUE(pager_->begin_write());
  for (int64_t key = 0; key < 30000; key += 2) ASSERT_TRUE(tree_insert(*pager_, root, key, value(key)));
  std::mt19937_64 rng(11);
  for (int round = 0; round < 1000; ++round) {
    const int64_t base = 2 * static_cast<int64_t>(rng() % 15000);
    // Runs of deletes empty whole stretches of leaves.
    for (int64_t key = base; key < base + (round % 10 == 0 ? 40 : 2); key += 2) {
      ASSERT_TRUE(tree_delete(*pager_, root, key));
    }
  }
  // One value in overflow pages.
  ASSERT_TRUE(tree_insert(*pager_, root, 1000, PatternBytes(20000, 5)));
  ASSERT_TRUE(pager_->commit());
  ASSERT_TRUE(check(root).empty());

  struct Outcome {
    std::vector<KeyValue> pairs;
    uint64_t reads;
    size_t cached;
    bool operator==(const Outcome&) const = default;
  };
  // Cold: nothing cached; warm: the last key's path; hot: every page a
  // full scan reads (leaves read in place from the cache).
  enum class Cache { Cold, Warm, Hot };
  // The chain walk, tree_get_many, or the sink form with a sink that may
  // stop (its leaves read in growing batches) and stops after `stop_after`
  // entries.
  enum class Form { ChainWalk, GetMany, MayStop };
  auto run = [&](Form form, const std::vector<int64_t>& keys, std::optional<uint64_t> budget, Cache cache,
                 size_t stop_after = SIZE_MAX) -> Outcome {
    reopen();
    pager_->set_cache_pages(budget);
    if (cache == Cache::Warm) (void)tree_get(*pager_, root, keys.empty() ? 0 : keys.back());
    if (cache == Cache::Hot) (void)tree_full_scan(*pager_, root);
    pager_->reset_page_reads();
    std::vector<KeyValue> pairs;
    switch (form) {
      case Form::ChainWalk: pairs = ChainWalkGetMany(*pager_, root, keys); break;
      case Form::GetMany: pairs = tree_get_many(*pager_, root, keys).value(); break;
      case Form::MayStop: {
        CollectingSink sink(stop_after, true);
        EXPECT_EQ(tree_get_many_into(*pager_, root, keys, sink).value(), stop_after == SIZE_MAX);
        pairs = std::move(sink.entries);
        break;
      }
    }
    return Outcome{pairs, pager_->page_reads(), pager_->cached_page_count()};
  };

  std::vector<std::vector<int64_t>> lists = {{-5},      {0},         {29998}, {40000}, {-10, 4000},
                                             {7, 7, 7}, {999, 1001}, {1000},  {600, 4}};
  for (int round = 0; round < 40; ++round) {
    // Dense runs, sparse lists that run out of budget, absent keys (odd,
    // beyond the ends) and repeats.
    std::vector<int64_t> keys(1 + rng() % 30);
    const int64_t spread = round % 3 == 0 ? 100 : 31000;
    const int64_t base = static_cast<int64_t>(rng() % 30000);
    for (int64_t& key : keys) key = base + static_cast<int64_t>(rng() % spread) - 100;
    std::sort(keys.begin(), keys.end());
    lists.push_back(keys);
  }
  // Long lists, read in several growing batches: a dense run, and keys
  // spread over the whole tree.
  std::vector<int64_t> run_keys, spread_keys;
  for (int64_t key = 3000; key < 3600; key += 2) run_keys.push_back(key);
  for (int i = 0; i < 120; ++i) spread_keys.push_back(static_cast<int64_t>(rng() % 30000));
  std::sort(spread_keys.begin(), spread_keys.end());
  lists.push_back(run_keys);
  lists.push_back(spread_keys);
  for (const std::vector<int64_t>& keys : lists) {
    for (const std::optional<uint64_t> budget : {std::optional<uint64_t>(), std::optional<uint64_t>(3)}) {
      for (const Cache cache : {Cache::Cold, Cache::Warm, Cache::Hot}) {
        SCOPED_TRACE(::testing::PrintToString(keys) + (budget ? " budget 3" : "") + " cache " +
                     std::to_string(static_cast<int>(cache)));
        const Outcome expected = run(Form::ChainWalk, keys, budget, cache);
        EXPECT_EQ(run(Form::GetMany, keys, budget, cache), expected);
        // Read in batches, the same entries, reads and cache to the end.
        EXPECT_EQ(run(Form::MayStop, keys, budget, cache), expected);
        // A stop: the entries before it, and no read the full lookup
        // would not make.
        if (expected.pairs.size() >= 2) {
          const size_t half = expected.pairs.size() / 2;
          const Outcome stopped = run(Form::MayStop, keys, budget, cache, half);
          EXPECT_EQ(stopped.pairs, std::vector<KeyValue>(expected.pairs.begin(), expected.pairs.begin() + half));
          EXPECT_LE(stopped.reads, expected.reads);
          EXPECT_LE(stopped.cached, expected.cached);
        }
      }
    }
  }
}

TEST_F(CursorTest, GetManyFarPastItsBudgetReadsLikeTheChainWalk) {
  // Two keys a leaf over 10,000 leaves. Every 25th key wanted: the walk's
  // budget covers about a fifth of the list, and the point lookups for the
  // rest take their leaves from several chunks read ahead. Every 3rd key
  // of the first 12,000: the walk alone reads its leaves, in several
  // chunks. On a writer's and on a reader's pager, with and without a
  // cache budget (slots taken for a chunk, adopted by the cache, evicted
  // and reused).
  const uint32_t root = [&] {
    EnvGuard limit("MORVA_LEAF_MAX_CELLS", "2");
    const uint32_t made = create_tree();
    EXPECT_TRUE(pager_->begin_write());
    for (int64_t key = 0; key < 20000; ++key) EXPECT_TRUE(tree_insert(*pager_, made, key, V(key)));
    EXPECT_TRUE(pager_->commit());
    return made;
  }();
  std::vector<int64_t> sparse;
  for (int64_t key = 3; key < 20000; key += 25) sparse.push_back(key);
  sparse.push_back(sparse.back());  // a repeat
  sparse.push_back(30000);          // absent
  std::vector<int64_t> dense;
  for (int64_t key = 1; key < 12000; key += 3) dense.push_back(key);
  std::vector<KeyValue> everything;
  for (int64_t key = 0; key < 20000; ++key) everything.emplace_back(key, V(key));

  for (const bool read_only : {false, true}) {
    for (const std::vector<int64_t>* list : {&sparse, &dense}) {
      const std::vector<int64_t>& keys = *list;
      for (const std::optional<uint64_t> budget :
           {std::optional<uint64_t>(), std::optional<uint64_t>(3), std::optional<uint64_t>(300)}) {
        SCOPED_TRACE(std::string(read_only ? "reader" : "writer") + (list == &sparse ? " sparse" : " dense") +
                     (budget ? " budget " + std::to_string(*budget) : ""));
        auto open = [&] {
          pager_.reset();
          auto opened = read_only ? Pager::open_read_only(path_) : Pager::open(path_);
          EXPECT_TRUE(opened);
          pager_ = std::move(*opened);
          pager_->set_cache_pages(budget);
          pager_->reset_page_reads();
        };
        open();
        const std::vector<KeyValue> expected = ChainWalkGetMany(*pager_, root, keys);
        const uint64_t expected_reads = pager_->page_reads();
        const size_t expected_cached = pager_->cached_page_count();
        ASSERT_EQ(expected.size(), list == &sparse ? keys.size() - 2 : keys.size());
        open();
        EXPECT_EQ(tree_get_many(*pager_, root, keys).value(), expected);
        EXPECT_EQ(pager_->page_reads(), expected_reads);
        EXPECT_EQ(pager_->cached_page_count(), expected_cached);
        // Every page the cache holds now still reads as the file has it.
        EXPECT_EQ(tree_full_scan(*pager_, root).value(), everything);
        EXPECT_EQ(tree_get_many(*pager_, root, keys).value(), expected);
      }
    }
  }

  // A damaged leaf among the last chunk's of the lookups, or in a later
  // chunk of the walk: get_many fails as a point lookup of its key does,
  // whichever pager reads it.
  auto damaged = [&](const std::vector<int64_t>& keys, int64_t damaged_key) {
    SCOPED_TRACE(damaged_key);
    BtreeCursor cursor{*pager_, root, {}};
    const uint32_t damaged_leaf = descend(cursor, damaged_key).value().leaf_page;
    pager_.reset();
    const auto offset = static_cast<std::streamoff>(page_offset(damaged_leaf) + 200);
    char original = 0;
    {
      std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(offset);
      file.get(original);
      file.seekp(offset);
      file.put(static_cast<char>(original ^ 0x5a));
    }
    for (const bool read_only : {false, true}) {
      SCOPED_TRACE(read_only ? "reader" : "writer");
      auto opened = read_only ? Pager::open_read_only(path_) : Pager::open(path_);
      ASSERT_TRUE(opened);
      pager_ = std::move(*opened);
      auto single = tree_get(*pager_, root, damaged_key);
      ASSERT_FALSE(single);
      EXPECT_EQ(single.error().kind(), StoreError::Kind::CrcMismatch);
      pager_.reset();
      opened = read_only ? Pager::open_read_only(path_) : Pager::open(path_);
      ASSERT_TRUE(opened);
      pager_ = std::move(*opened);
      auto many = tree_get_many(*pager_, root, keys);
      ASSERT_FALSE(many);
      EXPECT_EQ(many.error().display(), single.error().display());
    }
    pager_.reset();
    {
      std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(offset);
      file.put(original);
    }
    reopen();
  };
  damaged(sparse, sparse[sparse.size() - 20]);
  damaged(dense, dense[1500]);
  EXPECT_EQ(tree_get_many(*pager_, root, dense).value().size(), dense.size());
}

TEST_F(CursorTest, LeafMaxCellsParsesOnlyPlainDecimals) {
  const struct {
    std::optional<std::string> text;
    uint64_t limit;
  } cases[] = {
      {std::nullopt, 9999},
      {"+12", 12},
      {"012", 12},
      {"0", 0},
      {" 12", 9999},
      {"12 ", 9999},
      {"-1", 9999},
      {"-0", 9999},
      {"+", 9999},
      {"", 9999},
      {"1e3", 9999},
      {"++1", 9999},
      {"18446744073709551616", 9999},
      {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<unset>"));
    EnvGuard env("MORVA_LEAF_MAX_CELLS", c.text);
    EXPECT_EQ(leaf_max_cells(), c.limit);
  }
}

TEST_F(CursorTest, CyclesInDamagedTreesFailInsteadOfLooping) {
  const uint32_t root = two_level_tree();
  const uint32_t left = decode_interior_page(page(root)).value().children[0];
  const uint32_t right = decode_interior_page(page(root)).value().children[1];

  // The right leaf's sibling points back to the left leaf.
  patch(right, [&](uint8_t* p) { put_u32(p + kRightPointerOffset, left); });
  auto scan = tree_full_scan(*pager_, root);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().display(), "integrity violation: leaf chain from page " + std::to_string(left) +
                                        ": cycle at page " + std::to_string(left));
  EXPECT_FALSE(tree_range_scan(*pager_, root, INT64_MIN, INT64_MAX));
  EXPECT_TRUE(tree_get_many(*pager_, root, std::vector<int64_t>{50, 200}));  // bounded by its budget

  // A sibling pointer to an interior page.
  patch(right, [&](uint8_t* p) { put_u32(p + kRightPointerOffset, root); });
  scan = tree_full_scan(*pager_, root);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().display(), "integrity violation: leaf chain: page " + std::to_string(root) + " is not a leaf");

  // The root's right child is the root itself.
  patch(root, [&](uint8_t* p) { put_u32(p + kRightPointerOffset, root); });
  const std::string descent_cycle =
      "integrity violation: tree descent from root " + std::to_string(root) + ": cycle at page " + std::to_string(root);
  auto found = tree_get(*pager_, root, 500);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().display(), descent_cycle);
  auto max = tree_max_key(*pager_, root);
  ASSERT_FALSE(max);
  EXPECT_EQ(max.error().display(), descent_cycle);
  auto inserted = tree_insert(*pager_, root, 500, V(1));
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().display(), descent_cycle);

  // A child beyond the page count.
  patch(root, [&](uint8_t* p) { put_u32(p + kRightPointerOffset, 4000); });
  found = tree_get(*pager_, root, 500);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), StoreError::Kind::PageOutOfBounds);
}

TEST_F(CursorTest, SinkWalksMatchTheCopyingForms) {
  EnvGuard limit("MORVA_LEAF_MAX_CELLS", "3");
  const uint32_t root = create_tree();
  // Inline and overflow values around the inline limit and the page payload.
  const size_t lengths[] = {0, 1, 100, 8157, 8158, 8184, 8185, 20000, 1024};
  for (int64_t key = -40; key <= 40; key += 2) {
    const size_t length = lengths[static_cast<size_t>(key + 40) % std::size(lengths)];
    ASSERT_TRUE(tree_insert(*pager_, root, key, PatternBytes(length, static_cast<uint32_t>(key + 100))));
  }

  const uint64_t scans_before = pager_->full_scans();
  const uint64_t reads_before = pager_->page_reads();
  auto copied = tree_full_scan(*pager_, root);
  ASSERT_TRUE(copied);
  const uint64_t copied_reads = pager_->page_reads() - reads_before;
  CollectingSink all;
  ASSERT_TRUE(tree_full_scan_into(*pager_, root, all).value());
  EXPECT_EQ(all.entries, *copied);
  EXPECT_EQ(pager_->page_reads() - reads_before, 2 * copied_reads);
  EXPECT_EQ(pager_->full_scans(), scans_before + 2);

  const std::pair<int64_t, int64_t> ranges[] = {
      {INT64_MIN, INT64_MAX}, {-7, 7}, {-40, -40}, {3, 3}, {39, 100}, {5, -5}, {41, 90}, {-100, -41}};
  for (const auto& [lo, hi] : ranges) {
    SCOPED_TRACE(std::to_string(lo) + ".." + std::to_string(hi));
    CollectingSink sink;
    ASSERT_TRUE(tree_range_scan_into(*pager_, root, lo, hi, sink).value());
    EXPECT_EQ(sink.entries, tree_range_scan(*pager_, root, lo, hi).value());
  }

  for (int64_t key = -42; key <= 42; ++key) {
    SCOPED_TRACE(key);
    const uint64_t before = pager_->page_reads();
    const std::optional<Bytes> value = tree_get(*pager_, root, key).value();
    const uint64_t get_reads = pager_->page_reads() - before;
    CollectingSink sink;
    ASSERT_TRUE(tree_get_into(*pager_, root, key, sink).value());
    EXPECT_EQ(pager_->page_reads() - before, 2 * get_reads);
    if (value) {
      EXPECT_EQ(sink.entries, (std::vector<KeyValue>{{key, *value}}));
    } else {
      EXPECT_TRUE(sink.entries.empty());
    }
  }

  // A sink that stops ends the walk at once.
  CollectingSink stopping(5);
  EXPECT_FALSE(tree_full_scan_into(*pager_, root, stopping).value());
  EXPECT_EQ(stopping.entries, std::vector<KeyValue>(copied->begin(), copied->begin() + 5));
  CollectingSink stop_at_once(0);
  EXPECT_FALSE(tree_range_scan_into(*pager_, root, 0, 10, stop_at_once).value());
  EXPECT_FALSE(tree_get_into(*pager_, root, 0, stop_at_once).value());
}

TEST_F(CursorTest, SinkWalksReportDamagedOverflowLikeTheCopyingForms) {
  const uint32_t root = create_tree();
  const Bytes value = PatternBytes(20000, 7);
  const uint32_t first = write_overflow_chain(*pager_, value).value();
  // A leaf whose one cell declares `length` bytes in the chain at `first`.
  const auto set_leaf = [&](uint64_t length) {
    const Bytes cell = encode_leaf_cell_overflow(7, length, first);
    ASSERT_TRUE(pager_->write_page(root, build_leaf_page(std::vector<Bytes>{cell}, 0).value()));
  };
  const PageBuf first_image = page(first), second_image = page(first + 1);
  const auto restore_chain = [&] {
    ASSERT_TRUE(pager_->write_page(first, first_image));
    ASSERT_TRUE(pager_->write_page(first + 1, second_image));
  };
  struct Case {
    const char* name;
    uint64_t declared;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"chain cut short", 20000, [&] { patch(first, [](uint8_t* p) { put_u32(p, 0); }); }},
      {"chain loops", 20000, [&] { patch(first + 1, [&](uint8_t* p) { put_u32(p, first); }); }},
      // No file of this size could hold the value: never allocated for.
      {"declared length beyond the file", uint64_t{1} << 50, [] {}},
      {"declared length past the chain", 30000, [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_leaf(c.declared);
    restore_chain();
    c.damage();
    auto copied = tree_full_scan(*pager_, root);
    ASSERT_FALSE(copied);
    CollectingSink scan;
    auto walked = tree_full_scan_into(*pager_, root, scan);
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().display(), copied.error().display());
    CollectingSink got;
    auto found = tree_get_into(*pager_, root, 7, got);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().display(), tree_get(*pager_, root, 7).error().display());
    if (c.declared > (uint64_t{1} << 40)) {
      EXPECT_TRUE(got.entries.empty());
    }
  }
  restore_chain();
  set_leaf(value.size());
  CollectingSink sound;
  ASSERT_TRUE(tree_get_into(*pager_, root, 7, sound).value());
  EXPECT_EQ(sound.entries, (std::vector<KeyValue>{{7, value}}));
}

TEST_F(CursorTest, PointLookupsReadTheWholeChainInTheirWalk) {
  const uint32_t root = create_tree();
  struct Long {
    int64_t key;
    size_t length;
    uint64_t pages;
  };
  // One, two, three and forty chain pages: forty is past the pages the
  // cycle check keeps without allocating.
  const Long values[] = {{10, 8158, 1}, {20, 8184, 1}, {30, 8185, 2}, {40, 2 * 8184 + 1, 3}, {50, 40 * 8184, 40}};
  ASSERT_TRUE(pager_->begin_write());
  // Enough inline values besides that the tree has interior pages.
  for (int64_t key = 0; key < 3000; key += 3) ASSERT_TRUE(tree_insert(*pager_, root, key, PatternBytes(100, 1)));
  for (const Long& value : values) {
    ASSERT_TRUE(tree_insert(*pager_, root, value.key, PatternBytes(value.length, static_cast<uint32_t>(value.key))));
  }
  ASSERT_TRUE(pager_->commit());
  const uint32_t levels = height(root);
  ASSERT_GE(levels, 2u);

  // Reads: each level, the leaf again, each chain page; the same from a
  // cold cache, also one too small to keep the walk's pages.
  for (const std::optional<uint64_t> budget : {std::optional<uint64_t>(), std::optional<uint64_t>(2)}) {
    SCOPED_TRACE(budget ? "cache of 2 pages" : "unbounded cache");
    reopen();
    pager_->set_cache_pages(budget);
    for (const Long& value : values) {
      SCOPED_TRACE(value.key);
      pager_->reset_page_reads();
      CollectingSink sink;
      ASSERT_TRUE(tree_get_into(*pager_, root, value.key, sink).value());
      EXPECT_EQ(sink.entries,
                (std::vector<KeyValue>{{value.key, PatternBytes(value.length, static_cast<uint32_t>(value.key))}}));
      EXPECT_EQ(pager_->page_reads(), levels + 1 + value.pages);
    }
  }

  // Damage in the middle of the forty-page chain: the walk ends at the
  // damaged page with the chain's own error.
  pager_->set_cache_pages(std::nullopt);
  std::vector<uint32_t> chain;
  {
    CollectingSink sink;
    ASSERT_TRUE(tree_get_into(*pager_, root, 50, sink).value());
    BtreeCursor cursor{*pager_, root, {}};
    const LeafPosition at = descend(cursor, 50).value();
    const PageBuf leaf_image = page(at.leaf_page);
    const LeafCell cell = leaf_cell_at(leaf_image, at.position).value();
    for (uint32_t page_no = read_page_u32(leaf_image, cell.payload_offset).value(); page_no != 0;) {
      chain.push_back(page_no);
      page_no = get_u32(page(page_no).data());
    }
  }
  ASSERT_EQ(chain.size(), 40u);
  struct Damage {
    const char* name;
    size_t at;  // the chain page whose link is changed
    uint32_t link;
    std::string error;
  };
  const Damage damages[] = {
      {"chain cut short", 19, 0, "collected " + std::to_string(20 * 8184) + " of " + std::to_string(40 * 8184)},
      {"link back into the chain", 29, chain[4], "overflow chain cycle at page " + std::to_string(chain[4])},
      {"link beyond the store", 9, db_size() + 7, "page " + std::to_string(db_size() + 7)},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    const PageBuf before = page(chain[damage.at]);
    patch(chain[damage.at], [&](uint8_t* bytes) { put_u32(bytes, damage.link); });
    pager_->reset_page_reads();
    CollectingSink sink;
    auto got = tree_get_into(*pager_, root, 50, sink);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().display().find(damage.error), std::string::npos) << got.error().display();
    EXPECT_EQ(pager_->page_reads(), levels + 1 + damage.at + 1);
    ASSERT_TRUE(pager_->write_page(chain[damage.at], before));
  }
}

TEST_F(CursorTest, InlinePayloadRunningPastThePageIsRefused) {
  const uint32_t root = create_tree();
  ASSERT_TRUE(tree_insert(*pager_, root, 1, Bytes{'a', 'b', 'c'}));
  patch(root, [](uint8_t* p) { p[8184] = 0x7f; });  // length 127 from offset 8185
  auto value = tree_get(*pager_, root, 1);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().display(), "integrity violation: leaf cell 0 spans [8183, 8312) past the page");
}

}  // namespace
}  // namespace qel::store

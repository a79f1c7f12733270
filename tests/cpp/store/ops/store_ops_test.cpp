// The native store operations: delete shapes that once failed, the entry
// count cache across transactions, the autocommit rule, and the whole-file
// check's accounting.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "common/io/testing/crash_sim_file_ops.h"
#include "common/io/testing/fault_file_ops.h"
#include "store/btree/delete.h"
#include "store/btree/overflow.h"
#include "store/btree/page.h"
#include "store/btree/split.h"
#include "store_fixture.h"

namespace qel::store {
namespace {

using OpsTest = StoreTest;

// Ascending inserts of large values let interior splits leave a parent with
// a single child over the newest leaf; deleting the newest keys must work
// and must never leave an empty right-most leaf.
TEST_F(OpsTest, DeletingFromALeafWhoseParentHasOneChild) {
  struct Case {
    std::optional<std::string> limit;
    int64_t count;
    size_t value_length;
  };
  for (const Case& c : {Case{"2", 10, 2700}, Case{std::nullopt, 2061, 4000}}) {
    SCOPED_TRACE(c.limit.value_or("default"));
    EnvGuard env("MORVA_LEAF_MAX_CELLS", c.limit);
    store_.reset();
    std::filesystem::remove(path_);
    reopen();
    const uint32_t root = *store_->create_tree();
    ASSERT_TRUE(store_->begin_write());
    for (int64_t key = 1; key <= c.count; ++key) ASSERT_TRUE(store_->tree(root).insert(key, Bytes(c.value_length, 7)));
    ASSERT_TRUE(store_->commit());
    ASSERT_EQ(check(root), std::vector<std::string>{});
    for (int64_t key = c.count; key > c.count - 5; --key) {
      auto removed = store_->tree(root).delete_key(key);
      ASSERT_TRUE(removed) << "key " << key << ": " << removed.error().display();
      EXPECT_EQ(*store_->tree(root).max_key(), std::optional<int64_t>(key - 1));
      ASSERT_EQ(check(root), std::vector<std::string>{}) << "after deleting " << key;
    }
  }
}

TEST_F(OpsTest, DeletesMoveLongValuesWithTheirChains) {
  // Borrowing and joining leaves move overflow cells as they are: every
  // remaining value keeps its chain, and the pages freed are exactly the
  // deleted values' chains and the leaves that joins emptied.
  // About 580 overflow cells fill a leaf: 3000 values make six leaves.
  const uint32_t root = *store_->create_tree();
  std::vector<int64_t> keys(3000);
  for (size_t idx = 0; idx < keys.size(); ++idx) keys[idx] = static_cast<int64_t>(idx);
  ASSERT_TRUE(store_->begin_write());
  for (const int64_t key : keys) ASSERT_TRUE(store_->tree(root).insert(key, Bytes(8158, static_cast<uint8_t>(key))));
  ASSERT_TRUE(store_->commit());
  auto first_pages = [&] {
    std::map<int64_t, uint32_t> found;
    std::vector<uint32_t> leaves;
    for (uint32_t leaf = *leftmost_leaf(store_->pager(), root); leaf != 0;) {
      const PageBuf image = *store_->pager().read_page(leaf);
      for (uint64_t slot = 0; slot < page_cell_count(image); ++slot) {
        const LeafCell cell = *leaf_cell_at(image, slot);
        found[cell.key] = *read_page_u32(image, cell.payload_offset);
      }
      leaf = page_right_pointer(image);
    }
    return found;
  };
  const std::map<int64_t, uint32_t> before = first_pages();
  std::mt19937_64 rng(3);
  std::shuffle(keys.begin(), keys.end(), rng);
  const std::vector<int64_t> deleted(keys.begin(), keys.begin() + 2700);
  ASSERT_TRUE(store_->begin_write());
  for (const int64_t key : deleted) ASSERT_TRUE(store_->tree(root).delete_key(key));
  ASSERT_TRUE(store_->commit());
  ASSERT_EQ(check(root), std::vector<std::string>{});
  std::map<int64_t, uint32_t> expected = before;
  for (const int64_t key : deleted) expected.erase(key);
  EXPECT_EQ(first_pages(), expected);
  // One overflow page per value: 300 values, their leaves and the root
  // remain (plus the three pages every store has).
  EXPECT_LE(live_pages(), 3u + 300u + 3u);
  EXPECT_EQ(*store_->tree(root).get(keys.back()), Bytes(8158, static_cast<uint8_t>(keys.back())));
}

// A transaction of long values larger than the cache budget (chains read
// back, chains freed and their pages reused, leaves split). Every value
// reads back inside the transaction, after the commit and after a reopen; a
// second such transaction rolled back leaves the first one's state.
TEST_F(OpsTest, ATransactionLargerThanTheCacheReadsBackAndCommitsWhole) {
  store_->set_cache_pages(32);
  const uint32_t root = *store_->create_tree();
  std::map<int64_t, Bytes> expected;
  std::mt19937_64 rng(16);
  auto value_for = [&](int64_t key) {
    const size_t lengths[] = {100, 10240, 20000, 8158, 3000};
    return PatternBytes(lengths[rng() % 5], static_cast<uint32_t>(key));
  };
  ASSERT_TRUE(store_->begin_write());
  for (int64_t key = 0; key < 1500; ++key) {
    expected[key] = value_for(key);
    ASSERT_TRUE(store_->tree(root).insert(key, expected[key]));
    if (key % 100 == 99) {
      // Early values, whose pages have left the cache by now.
      for (int64_t old = key - 99; old < key - 89; ++old) ASSERT_EQ(**store_->tree(root).get(old), expected[old]);
      const int64_t gone = key - 50;
      ASSERT_TRUE(store_->tree(root).delete_key(gone));
      expected.erase(gone);
    }
  }
  for (const auto& [key, value] : expected) ASSERT_EQ(**store_->tree(root).get(key), value) << key;
  ASSERT_TRUE(store_->commit());
  ASSERT_EQ(check(root), std::vector<std::string>{});
  // Chain pages are written whole as they are appended: the last page of
  // every chain holds zeros after its share, never bytes of an earlier page.
  size_t chains = 0;
  for (uint32_t leaf = *leftmost_leaf(store_->pager(), root); leaf != 0;) {
    const PageBuf image = *store_->pager().read_page(leaf);
    for (uint64_t slot = 0; slot < page_cell_count(image); ++slot) {
      const LeafCell cell = *leaf_cell_at(image, slot);
      if (!cell.overflow) continue;
      ++chains;
      uint32_t page_no = *read_page_u32(image, cell.payload_offset);
      uint64_t left = cell.payload_length;
      PageBuf chain_page = *store_->pager().read_page(page_no);
      while (left > kOverflowPagePayload) {
        left -= kOverflowPagePayload;
        chain_page = *store_->pager().read_page(get_u32(chain_page.data()));
      }
      ASSERT_EQ(get_u32(chain_page.data()), 0u);
      ASSERT_TRUE(std::all_of(chain_page.begin() + 4 + static_cast<ptrdiff_t>(left), chain_page.begin() + kUsableSize,
                              [](uint8_t byte) { return byte == 0; }))
          << "chain of key " << cell.key;
    }
    leaf = page_right_pointer(image);
  }
  EXPECT_GT(chains, 500u);

  ASSERT_TRUE(store_->begin_write());
  for (int64_t key = 2000; key < 2600; ++key) ASSERT_TRUE(store_->tree(root).insert(key, value_for(key)));
  for (int64_t key = 0; key < 300; key += 3) ASSERT_TRUE(store_->tree(root).delete_key(key));
  ASSERT_TRUE(store_->rollback());
  reopen();
  ASSERT_EQ(check(root), std::vector<std::string>{});
  EXPECT_EQ(*store_->tree(root).entry_count(), expected.size());
  for (const auto& [key, value] : expected) ASSERT_EQ(**store_->tree(root).get(key), value) << key;
  EXPECT_FALSE(*store_->tree(root).get(2000));
}

TEST_F(OpsTest, RootCollapsesToALeafOnItsOwnPage) {
  const uint32_t root = *store_->create_tree();
  for (int64_t key = 0; key < 4; ++key) ASSERT_TRUE(store_->tree(root).insert(key, Bytes(3000, 1)));
  ASSERT_EQ(page_kind(*store_->pager().read_page(root)).value(), PageKind::Interior);
  for (int64_t key = 0; key < 4; ++key) ASSERT_TRUE(store_->tree(root).delete_key(key));
  const PageBuf image = *store_->pager().read_page(root);
  EXPECT_EQ(image[0], kLeafPageType);
  EXPECT_EQ(page_cell_count(image), 0);
  EXPECT_EQ(live_pages(), 4u);
  EXPECT_EQ(check(root), std::vector<std::string>{});
}

TEST_F(OpsTest, EntryCountCacheFollowsWritesAndTransactions) {
  const uint32_t root = *store_->create_tree();
  Tree tree = store_->tree(root);
  EXPECT_EQ(*tree.entry_count(), 0u);
  auto reads_of = [&](auto&& fn) {
    store_->reset_read_count();
    fn();
    return store_->read_count();
  };
  // Cached: a count costs no page read, through inserts, replaces and deletes.
  ASSERT_TRUE(tree.insert(1, Bytes{1}));
  ASSERT_TRUE(tree.insert(1, Bytes{2}));
  ASSERT_TRUE(tree.delete_key(99));
  EXPECT_EQ(reads_of([&] { EXPECT_EQ(*tree.entry_count(), 1u); }), 0u);

  ASSERT_TRUE(store_->begin_write());
  ASSERT_TRUE(tree.insert(2, Bytes{2}));
  EXPECT_EQ(*tree.entry_count(), 2u);
  ASSERT_TRUE(store_->rollback());
  EXPECT_EQ(reads_of([&] { EXPECT_EQ(*tree.entry_count(), 1u); }), 0u);

  // A rollback with no transaction open empties the cache: the next count walks.
  ASSERT_TRUE(store_->rollback());
  EXPECT_GT(reads_of([&] { EXPECT_EQ(*tree.entry_count(), 1u); }), 0u);

  // A tree nobody counted stays uncounted.
  const uint32_t other = *store_->create_tree();
  ASSERT_TRUE(store_->tree(other).insert(5, Bytes{5}));
  EXPECT_GT(reads_of([&] { EXPECT_EQ(*store_->tree(other).entry_count(), 1u); }), 0u);
}

// A commit whose writes fail at any point, followed by the rollback every
// caller makes after a failed commit: the cached entry count is the tree's,
// whether the commit was undone or stood with only its last durability step
// failed (then restoring the counts saved at begin would be wrong).
TEST(OpsIoTest, EntryCountsHoldAfterAFailedCommitAndTheRollback) {
  for (const bool log_mode : {false, true}) {
    bool stood_once = false;
    bool undone_once = false;
    for (uint64_t nth = 0; nth < 16; ++nth) {
      SCOPED_TRACE(std::string(log_mode ? "log" : "journal") + ", write " + std::to_string(nth));
      const auto dir = std::filesystem::temp_directory_path() /
                       ("qel_store_ops_" + std::to_string(::getpid()) + "_failed_commit_counts");
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
      io::testing::FaultFileOps faults(io::FileOps::posix());
      auto pager = Pager::open((dir / "store.db").string(), faults);
      ASSERT_TRUE(pager);
      Store store(std::move(*pager));
      if (log_mode) {
        ASSERT_TRUE(store.enable_wal_mode());
      }
      const uint32_t root = *store.create_tree();
      ASSERT_TRUE(store.begin_write());
      for (int64_t key = 0; key < 5; ++key) ASSERT_TRUE(store.tree(root).insert(key, Bytes(100, 1)));
      ASSERT_TRUE(store.commit());
      ASSERT_EQ(*store.tree(root).entry_count(), 5u);

      ASSERT_TRUE(store.begin_write());
      for (int64_t key = 5; key < 8; ++key) ASSERT_TRUE(store.tree(root).insert(key, Bytes(100, 2)));
      ASSERT_EQ(*store.tree(root).entry_count(), 8u);
      faults.add_rule({.kind = io::testing::CallKind::Write, .nth = nth, .path_suffix = ""});
      const bool committed = store.commit().ok();
      faults.clear_rules();
      if (committed) {  // past the last write
        std::filesystem::remove_all(dir);
        break;
      }
      (void)store.rollback();
      ASSERT_FALSE(store.in_txn());
      const size_t rows = store.tree(root).full_scan()->size();
      (rows == 8 ? stood_once : undone_once) = true;
      EXPECT_EQ(*store.tree(root).entry_count(), rows);
      // The next transaction counts from there.
      ASSERT_TRUE(store.tree(root).insert(100, Bytes(100, 3)));
      EXPECT_EQ(*store.tree(root).entry_count(), rows + 1);
      std::filesystem::remove_all(dir);
    }
    EXPECT_TRUE(undone_once);
    if (!log_mode) {
      EXPECT_TRUE(stood_once) << "no fault came after the journal commit point";
    }
  }
}

TEST_F(OpsTest, TransactionErrors) {
  auto commit = store_->commit();
  ASSERT_FALSE(commit);
  EXPECT_EQ(commit.error().display(), "integrity violation: commit: no transaction is open");
  ASSERT_TRUE(store_->begin_write());
  auto again = store_->begin_write();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "integrity violation: begin_write: a transaction is already open");
  EXPECT_TRUE(store_->in_txn());
  ASSERT_TRUE(store_->flush());  // nothing inside a transaction
  EXPECT_TRUE(store_->in_txn());
  ASSERT_TRUE(store_->commit());
  EXPECT_TRUE(store_->rollback());
}

TEST_F(OpsTest, CreateTreeAppendsEvenWhenPagesAreFree) {
  EXPECT_EQ(*store_->create_tree(), 4u);
  const uint32_t root = *store_->create_tree();
  for (int64_t key = 0; key < 6; ++key) ASSERT_TRUE(store_->tree(root).insert(key, Bytes(3000, 1)));
  for (int64_t key = 0; key < 6; ++key) ASSERT_TRUE(store_->tree(root).delete_key(key));
  ASSERT_GT(*store_->free_page_count(), 0u);
  const uint32_t size = *store_->db_size();
  EXPECT_EQ(*store_->create_tree(), size + 1);
  // A rolled-back create_tree takes its page back.
  ASSERT_TRUE(store_->begin_write());
  ASSERT_TRUE(store_->create_tree());
  ASSERT_TRUE(store_->rollback());
  EXPECT_EQ(*store_->db_size(), size + 1);
}

// A write step that fails part-way: inside an explicit transaction the
// commit refuses until a rollback; in autocommit nothing of it survives.
TEST_F(OpsTest, AFailedWriteIsNeverCommittedHalfDone) {
  const uint32_t root = *store_->create_tree();
  for (int64_t key = 0; key < 40; ++key) ASSERT_TRUE(store_->tree(root).insert(key, Bytes(3000, 1)));
  const auto before = *store_->tree(root).full_scan();
  // Damage the right-most leaf's sibling page in the cache so the delete's
  // rebalance fails after it has already rewritten the leaf.
  BtreeCursor cursor{store_->pager(), root, {}};
  const LeafPosition found = *descend(cursor, 0);
  const PageBuf first_leaf = *store_->pager().read_page(found.leaf_page);
  const uint32_t sibling = page_right_pointer(first_leaf);
  ASSERT_NE(sibling, 0u);
  for (const bool explicit_txn : {true, false}) {
    SCOPED_TRACE(explicit_txn ? "explicit" : "autocommit");
    if (explicit_txn) {
      ASSERT_TRUE(store_->begin_write());
    }
    PageBuf broken = *store_->pager().read_page(sibling);
    broken[kCellCountOffset] = 0xff;
    broken[kCellCountOffset + 1] = 0xff;
    ASSERT_TRUE(store_->pager().write_page(sibling, broken));
    // Empty the first leaf so it must borrow from or join the broken page.
    auto failed = Result<void, StoreError>{};
    for (int64_t key = 0; key < 40 && failed; ++key) failed = store_->tree(root).delete_key(key);
    ASSERT_FALSE(failed);
    if (explicit_txn) {
      EXPECT_FALSE(store_->commit());
      ASSERT_TRUE(store_->rollback());
    } else {
      // The damage was written outside a transaction: repair it the same way.
      ASSERT_TRUE(store_->rollback());
    }
    reopen();
    EXPECT_EQ(*store_->tree(root).full_scan(), before);
    EXPECT_EQ(check(root), std::vector<std::string>{});
  }
}

// An autocommit that changes nothing (the delete of an absent key, a read
// inside a transaction) commits without any file I/O beyond its reads.
TEST(OpsIoTest, AnAutocommitThatChangesNothingWritesNothing) {
  io::testing::CrashSimFileOps sim;
  io::testing::FaultFileOps faults(sim);
  Store store(std::move(*Pager::open("/db/store.db", faults)));
  const uint32_t root = *store.create_tree();
  ASSERT_TRUE(store.tree(root).insert(7, Bytes(10, 1)));
  faults.clear_calls();
  ASSERT_TRUE(store.tree(root).delete_key(8));
  for (const auto& call : faults.calls()) {
    EXPECT_TRUE(call.kind == io::testing::CallKind::Read || call.kind == io::testing::CallKind::Length)
        << io::testing::call_kind_name(call.kind) << " " << call.path;
  }
}

TEST_F(OpsTest, CheckReportsOtherTreesAsOrphansAndTrailingPages) {
  const uint32_t first = *store_->create_tree();
  const uint32_t second = *store_->create_tree();
  EXPECT_EQ(check(first),
            std::vector<std::string>{
                "page 5: allocated but not reachable from the tree and not on the freelist (orphaned page)"});
  EXPECT_EQ(check(second),
            std::vector<std::string>{
                "page 4: allocated but not reachable from the tree and not on the freelist (orphaned page)"});
  const uint32_t size = *store_->db_size();
  EXPECT_EQ(check(size + 1), std::vector<std::string>{
                                 "page " + std::to_string(size + 1) +
                                 ": root page number out of allocated range (db_size=" + std::to_string(size) + ")"});
  // Root 2 is checked with 3 as the only other known root.
  auto texts = check(2);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "page 2: integrity violation: unknown page-type byte 0x00");
}

}  // namespace
}  // namespace qel::store

namespace qel::store {
namespace {

TEST_F(StoreTest, ReadOnlyStoreRefusesWritesBeforeTouchingAPage) {
  const uint32_t root = *store_->create_tree();
  ASSERT_TRUE(store_->tree(root).insert(1, Bytes{1}));
  auto opened = Pager::open_read_only(path_);
  ASSERT_TRUE(opened) << opened.error().display();
  Store reader(std::move(*opened));
  const std::string refused = "integrity violation: begin_write: pager is read-only";
  auto insert = reader.tree(root).insert(2, Bytes{2});
  ASSERT_FALSE(insert);
  EXPECT_EQ(insert.error().display(), refused);
  EXPECT_EQ(insert.error().kind(), StoreError::Kind::ReadOnly);
  auto erase = reader.tree(root).delete_key(99);
  ASSERT_FALSE(erase);
  EXPECT_EQ(erase.error().display(), refused);
  EXPECT_EQ(reader.create_tree().error().display(), refused);
  EXPECT_EQ(reader.begin_write().error().display(), refused);
  EXPECT_EQ(reader.commit().error().display(), "integrity violation: commit: no transaction is open");
  EXPECT_TRUE(reader.rollback());
  // The read-only view was not changed by the refused writes.
  EXPECT_EQ(*reader.tree(root).full_scan(), (std::vector<KeyValue>{{1, Bytes{1}}}));
}

}  // namespace
}  // namespace qel::store

// The freelist: release and allocation order, trunk overflow, damaged lists.
#include "store/freelist.h"

#include <gtest/gtest.h>

#include "common/io/testing/crash_sim_file_ops.h"
#include "pager_test_util.h"

namespace qel::store {
namespace {

using io::testing::CrashSimFileOps;
using test::pattern_page;
using test::snapshot;

const std::string kPath = "/db/store.qel";

// Each test gets its own simulated file system and builds its own store in it, so no test sees
// pages or freelist state from another. The accessors unwrap their results without checking, so a
// test calls them only where the header or trunk is expected to be readable.
class FreelistTest : public ::testing::Test {
 protected:
  // A store of `pages` pages, all committed.
  void build(uint32_t pages) {
    pager_ = std::move(*Pager::open(kPath, sim_));
    // All appended pages go into one transaction. Pages 1 to 3 can't be released, so build(10)
    // leaves 4 to 10 for the tests to free.
    ASSERT_OK(pager_->begin_write());
    while (*pager_->db_size() < pages) ASSERT_OK(pager_->append_page());
    ASSERT_OK(pager_->commit());
  }
  uint32_t head() { return *pager_->read_header_u32(kHeaderFreelistHeadOffset); }
  uint32_t count() { return *pager_->read_header_u32(kHeaderFreelistCountOffset); }
  FreelistTrunk trunk(uint32_t page_no) { return *decode_trunk(*pager_->read_page(page_no)); }

  // Declared before pager_, which is opened on it: members are destroyed in reverse order, so the
  // pager goes first.
  CrashSimFileOps sim_;
  std::unique_ptr<Pager> pager_;
};

TEST_F(FreelistTest, ReleasedPagesComeBackMostRecentFirstThenTheTrunk) {
  build(10);
  ASSERT_OK(free_page(*pager_, 7));
  EXPECT_EQ(head(), 7u);
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(trunk(7).next, 0u);
  EXPECT_TRUE(trunk(7).leaves.empty());
  ASSERT_OK(free_page(*pager_, 5));
  ASSERT_OK(free_page(*pager_, 9));
  // Page 7 was released onto an empty list and became the trunk; later releases are appended to
  // its leaves. The header count includes the trunk itself, hence 3.
  EXPECT_EQ(trunk(7).leaves, (std::vector<uint32_t>{5, 9}));
  EXPECT_EQ(count(), 3u);
  EXPECT_EQ(*walk_freelist(*pager_), (std::set<uint32_t>{5, 7, 9}));

  // Each pair is the page handed out and the count left after it. Leaves come off the back of the
  // trunk, 9 then 5, and trunk 7 goes last, once it has no leaves.
  const std::pair<uint32_t, uint32_t> expected[] = {{9, 2}, {5, 1}, {7, 0}};
  for (const auto& [page_no, left] : expected) {
    EXPECT_EQ(*allocate_page(*pager_), page_no);
    EXPECT_EQ(count(), left);
  }
  EXPECT_EQ(head(), 0u);
  // Empty list: the store grows, and releasing never shrinks it.
  EXPECT_EQ(*allocate_page(*pager_), 11u);
  EXPECT_EQ(*pager_->db_size(), 11u);
  ASSERT_OK(free_page(*pager_, 11));
  EXPECT_EQ(*pager_->db_size(), 11u);
}

TEST_F(FreelistTest, AFullHeadTrunkGetsANewTrunkInFront) {
  const uint32_t capacity = trunk_capacity(kPageSize);
  ASSERT_EQ(capacity, 2045u);
  build(capacity + 6);
  ASSERT_OK(pager_->begin_write());
  // This releases capacity + 1 pages: page 4 becomes the trunk and the other 2045 fill it exactly,
  // so the next release finds no room.
  for (uint32_t page_no = 4; page_no <= capacity + 4; ++page_no) ASSERT_OK(free_page(*pager_, page_no));
  ASSERT_OK(pager_->commit());
  EXPECT_EQ(trunk(4).leaves.size(), capacity);
  ASSERT_OK(free_page(*pager_, capacity + 5));
  EXPECT_EQ(head(), capacity + 5);
  EXPECT_EQ(trunk(capacity + 5).next, 4u);
  EXPECT_TRUE(trunk(capacity + 5).leaves.empty());
  // Two trunks plus 2045 leaves make 2047.
  EXPECT_EQ(count(), capacity + 2);
  EXPECT_EQ(walk_freelist(*pager_)->size(), capacity + 2);
  // The new head trunk has no leaves, so it is handed out itself and the head moves on to its
  // next, page 4. The allocation after that takes the last leaf of page 4, which is capacity + 4.
  EXPECT_EQ(*allocate_page(*pager_), capacity + 5);
  EXPECT_EQ(head(), 4u);
  EXPECT_EQ(*allocate_page(*pager_), capacity + 4);
}

TEST_F(FreelistTest, RefusalsChangeNothing) {
  build(10);
  ASSERT_OK(free_page(*pager_, 6));
  ASSERT_OK(free_page(*pager_, 8));
  ASSERT_OK(pager_->begin_write());
  ASSERT_OK(pager_->commit());
  const auto before = *snapshot(*pager_);
  struct Case {
    uint32_t page_no;
    std::string text;
  };
  // Page 6 is the head trunk and page 8 its leaf, so both forms of double free are covered. The
  // rest sit just outside the releasable range, 4 to 10.
  const Case cases[] = {
      {6, "freelist corruption: double free: page 6 is already on the head trunk"},
      {8, "freelist corruption: double free: page 8 is already on the head trunk"},
      {0, "freelist corruption: page 0 cannot be freed (db_size=10)"},
      {1, "freelist corruption: page 1 cannot be freed (db_size=10)"},
      {2, "freelist corruption: page 2 cannot be freed (db_size=10)"},
      {3, "freelist corruption: page 3 cannot be freed (db_size=10)"},
      {11, "freelist corruption: page 11 cannot be freed (db_size=10)"},
  };
  for (const Case& c : cases) EXPECT_ERR_TEXT(free_page(*pager_, c.page_no), c.text);
  EXPECT_EQ(*snapshot(*pager_), before);
}

TEST_F(FreelistTest, DamagedListsAreReportedNotFollowed) {
  build(10);
  auto write_trunk = [&](uint32_t page_no, const FreelistTrunk& t) {
    ASSERT_OK(pager_->write_page(page_no, encode_trunk(t, kPageSize)));
  };
  // The count covers trunks and leaves alike: trunk 5 with leaves 7, 8, 7 is set as 4.
  auto set_head = [&](uint32_t head, uint32_t count) {
    ASSERT_OK(pager_->write_header_u32(kHeaderFreelistHeadOffset, head));
    ASSERT_OK(pager_->write_header_u32(kHeaderFreelistCountOffset, count));
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::function<Result<void, StoreError>()> op;
    std::string text;
  };
  // Both wrappers drop the success value so that walking and allocating fit the one signature in
  // Case.
  auto walk = [&]() -> Result<void, StoreError> {
    QEL_TRY(walk_freelist(*pager_));
    return {};
  };
  auto alloc = [&]() -> Result<void, StoreError> {
    QEL_TRY(allocate_page(*pager_));
    return {};
  };
  // The two head cases fail at different points: page 3 exists, so the freelist's own range rule
  // has to refuse it, while page 12 fails with the out of bounds error, which has no freelist
  // prefix.
  const Case cases[] = {
      {"trunk cycle",
       [&] {
         write_trunk(5, {6, {}});
         write_trunk(6, {5, {}});
         set_head(5, 2);
       },
       walk, "freelist corruption: chain cycle: page 5 repeated"},
      {"leaf listed twice",
       [&] {
         write_trunk(5, {0, {7, 8, 7}});
         set_head(5, 4);
       },
       walk, "freelist corruption: chain cycle: leaf page 7 repeated"},
      {"trunk beyond the page count",
       [&] {
         write_trunk(5, {12, {}});
         set_head(5, 2);
       },
       walk, "freelist corruption: trunk page 12 exceeds db_size=10"},
      {"leaf count over capacity",
       [&] {
         PageBuf page(kPageSize, 0);
         // Sets only the leaf count field, one above capacity; next and the leaf slots stay zero,
         // so the count is the only damage.
         put_u32(page.data() + 4, 2046);
         ASSERT_OK(pager_->write_page(5, page));
         set_head(5, 1);
       },
       walk, "freelist corruption: trunk leaf_count 2046 exceeds capacity 2045"},
      {"leaf naming the header page",
       [&] {
         write_trunk(5, {0, {1}});
         set_head(5, 2);
       },
       alloc, "freelist corruption: page 1 cannot be on the freelist (db_size=10)"},
      {"leaf beyond the page count",
       [&] {
         write_trunk(5, {0, {40}});
         set_head(5, 2);
       },
       alloc, "freelist corruption: page 40 cannot be on the freelist (db_size=10)"},
      {"head naming the meta root", [&] { set_head(3, 1); }, alloc,
       "freelist corruption: page 3 cannot be on the freelist (db_size=10)"},
      {"head beyond the page count", [&] { set_head(12, 1); }, alloc, "page 12 out of bounds (db_size=10)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(pager_->begin_write());
    c.damage();
    // Taken after the damage, so the comparison shows that the failing operation itself changed
    // nothing. The rollback then removes the damage, giving the next case an empty freelist again.
    const auto before = *snapshot(*pager_);
    EXPECT_ERR_TEXT(c.op(), c.text);
    EXPECT_EQ(*snapshot(*pager_), before);
    ASSERT_OK(pager_->rollback());
  }
}

TEST_F(FreelistTest, CountStaysAtZeroOnADamagedHeader) {
  build(10);
  ASSERT_OK(free_page(*pager_, 5));
  // Page 5 is still the head while the count claims an empty list. Taking one from an unsigned
  // zero would wrap to 4294967295, so the count has to stop at 0.
  ASSERT_OK(pager_->write_header_u32(kHeaderFreelistCountOffset, 0));
  EXPECT_EQ(*allocate_page(*pager_), 5u);
  EXPECT_EQ(count(), 0u);
}

TEST_F(FreelistTest, RollbackUndoesReleasesAndAllocations) {
  build(10);
  ASSERT_OK(free_page(*pager_, 5));
  ASSERT_OK(pager_->begin_write());
  ASSERT_OK(pager_->commit());
  const auto before = *snapshot(*pager_);
  ASSERT_OK(pager_->begin_write());
  ASSERT_OK(free_page(*pager_, 6));
  ASSERT_OK(free_page(*pager_, 7));
  // Pages 6 and 7 joined trunk 5 as leaves, so they return in reverse order, then the trunk, and
  // the fourth allocation grows the store to 11. The rollback therefore has to undo list changes
  // and growth together.
  EXPECT_EQ(*allocate_page(*pager_), 7u);
  EXPECT_EQ(*allocate_page(*pager_), 6u);
  EXPECT_EQ(*allocate_page(*pager_), 5u);
  EXPECT_EQ(*allocate_page(*pager_), 11u);
  ASSERT_OK(pager_->rollback());
  EXPECT_EQ(*snapshot(*pager_), before);
  EXPECT_EQ(*walk_freelist(*pager_), std::set<uint32_t>{5});
}

TEST(TrunkCodecTest, RoundTripsAndRejectsOverfullTrunks) {
  FreelistTrunk t{42, {4, 5, 6}};
  const PageBuf page = encode_trunk(t, kPageSize);
  ASSERT_EQ(page.size(), kPageSize);
  EXPECT_EQ(get_u32(page.data()), 42u);
  EXPECT_EQ(get_u32(page.data() + 4), 3u);
  auto back = decode_trunk(page);
  ASSERT_OK(back);
  EXPECT_EQ(back->next, 42u);
  EXPECT_EQ(back->leaves, t.leaves);
  // A count exactly at capacity is accepted, the boundary next to the refused 2046. All its leaves
  // are zero, so decoding doesn't check page numbers; that is left to the operations that use
  // them.
  PageBuf full(kPageSize, 0);
  put_u32(full.data() + 4, 2045);
  ASSERT_OK(decode_trunk(full));
  EXPECT_EQ(trunk_capacity(512), 126u);
}

}  // namespace
}  // namespace qel::store

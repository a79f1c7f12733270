// The page cache as seen through the pager: counted and uncounted reads,
// bounds, checksums, the budget and its eviction order, the chain walk.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>

#include "common/io/testing/crash_sim_file_ops.h"
#include "common/io/testing/fault_file_ops.h"
#include "pager_test_util.h"

namespace qel::store {
namespace {

using io::testing::Call;
using io::testing::CallKind;
using io::testing::CrashSimFileOps;
using io::testing::FaultFileOps;
using test::pattern_page;

const std::string kPath = "/db/store.qel";

class PageCacheTest : public ::testing::Test {
 protected:
  // A committed store of `pages` pages (4.. hold patterns), reopened so the
  // cache starts cold.
  void build(uint32_t pages) {
    {
      auto pager = std::move(*Pager::open(kPath, sim_));
      ASSERT_OK(pager->begin_write());
      for (uint32_t page_no = 4; page_no <= pages; ++page_no) {
        ASSERT_EQ(*pager->append_page(), page_no);
        ASSERT_OK(pager->write_page(page_no, pattern_page(page_no)));
      }
      ASSERT_OK(pager->commit());
    }
    faults_ = std::make_unique<FaultFileOps>(sim_);
    pager_ = std::move(*Pager::open(kPath, *faults_));
    faults_->clear_calls();
  }

  // Page numbers read from the main file since the last clear.
  std::vector<uint32_t> disk_reads() {
    std::vector<uint32_t> out;
    for (const Call& call : faults_->calls()) {
      if (call.kind == CallKind::Read && call.path == kPath) {
        out.push_back(static_cast<uint32_t>(call.offset / kPageSize) + 1);
      }
    }
    faults_->clear_calls();
    return out;
  }

  void flip_byte_on_disk(uint32_t page_no, size_t offset) {
    auto bytes = *sim_.contents(kPath);
    bytes[page_offset(page_no) + offset] ^= 0x40;
    sim_.put_file(kPath, bytes);
  }

  CrashSimFileOps sim_;
  std::unique_ptr<FaultFileOps> faults_;
  std::unique_ptr<Pager> pager_;
};

TEST_F(PageCacheTest, CountsEveryCountedReadIncludingRefusedOnes) {
  build(6);
  EXPECT_EQ(pager_->page_reads(), 1u);  // page 1 at open
  ASSERT_OK(pager_->read_page(6));      // the page count itself is readable
  ASSERT_OK(pager_->read_page(6));
  EXPECT_ERR_TEXT(pager_->read_page(7), "page 7 out of bounds (db_size=6)");
  EXPECT_ERR_TEXT(pager_->read_page(0), "page 0 out of bounds (db_size=6)");
  EXPECT_EQ(pager_->page_reads(), 5u);
  // Scan reads, header reads and chain walks are not counted.
  ASSERT_OK(pager_->read_page_for_scan(5));
  ASSERT_OK(pager_->read_header_u32(kHeaderPageCountOffset));
  EXPECT_EQ(pager_->page_reads(), 5u);
  pager_->reset_page_reads();
  EXPECT_EQ(pager_->page_reads(), 0u);
  pager_->add_cells_visited(7);
  pager_->add_cells_visited(3);
  pager_->add_full_scan();
  EXPECT_EQ(pager_->cells_visited(), 10u);
  EXPECT_EQ(pager_->full_scans(), 1u);
}

TEST_F(PageCacheTest, ScanReadOfAnUncachedPageLeavesTheCacheAlone) {
  build(6);
  const size_t cached = pager_->cached_page_count();
  ASSERT_OK(pager_->read_page_for_scan(5));
  ASSERT_OK(pager_->read_page_for_scan(5));
  EXPECT_EQ(pager_->cached_page_count(), cached);
  EXPECT_EQ(disk_reads(), (std::vector<uint32_t>{5, 5}));
  ASSERT_OK(pager_->read_page(5));
  ASSERT_OK(pager_->read_page_for_scan(5));  // now a cache hit
  EXPECT_EQ(disk_reads(), (std::vector<uint32_t>{5}));
}

TEST_F(PageCacheTest, EvictsTheOldestCleanPageFirst) {
  build(8);
  pager_->set_cache_pages(4);  // page 1 + three more
  for (uint32_t page_no : {4u, 5u, 6u}) ASSERT_OK(pager_->read_page(page_no));
  ASSERT_OK(pager_->read_page(4));  // 4 becomes the youngest; 5 is now the oldest
  disk_reads();
  ASSERT_OK(pager_->read_page(7));  // evicts 5
  EXPECT_EQ(pager_->cached_page_count(), 4u);
  disk_reads();
  for (uint32_t page_no : {1u, 4u, 6u, 7u}) ASSERT_OK(pager_->read_page(page_no));
  EXPECT_EQ(disk_reads(), std::vector<uint32_t>{});
  ASSERT_OK(pager_->read_page(5));
  EXPECT_EQ(disk_reads(), (std::vector<uint32_t>{5}));
}

TEST_F(PageCacheTest, BudgetZeroKeepsHeaderDirtyPagesAndThePageJustRead) {
  build(8);
  pager_->set_cache_pages(0);
  EXPECT_EQ(pager_->cached_page_count(), 1u);
  ASSERT_OK(pager_->write_page(4, pattern_page(44)));
  ASSERT_OK(pager_->write_page(5, pattern_page(55)));
  ASSERT_OK(pager_->read_page(6));
  EXPECT_EQ(pager_->cached_page_count(), 4u);  // 1, dirty 4 and 5, just-read 6
  ASSERT_OK(pager_->read_page(7));
  EXPECT_EQ(pager_->cached_page_count(), 4u);  // 6 went, 7 stays
  // A transaction that dirties more than the budget keeps every page until
  // the first insertion after its commit.
  ASSERT_OK(pager_->begin_write());
  for (uint32_t page_no = 4; page_no <= 8; ++page_no) {
    ASSERT_OK(pager_->write_page(page_no, pattern_page(page_no + 90)));
  }
  ASSERT_OK(pager_->commit());
  EXPECT_EQ(pager_->cached_page_count(), 6u);
  ASSERT_OK(pager_->read_page(2));
  EXPECT_EQ(pager_->cached_page_count(), 2u);
  auto page = pager_->read_page(8);
  ASSERT_OK(page);
  EXPECT_TRUE(std::equal(page->begin(), page->begin() + kUsableSize, pattern_page(98).begin()));
}

TEST_F(PageCacheTest, DirtyPagesCarryTheirChecksumAndWritesCheckTheirLength) {
  build(4);
  ASSERT_OK(pager_->write_page(4, pattern_page(1)));
  auto page = pager_->read_page(4);
  ASSERT_OK(page);
  EXPECT_EQ(get_u32(page->data() + kChecksumOffset), uint32_t(crc32(0, page->data(), kUsableSize)));
  for (size_t length : {size_t{8191}, size_t{8193}, size_t{0}}) {
    PageBuf wrong(length, 1);
    EXPECT_ERR_TEXT(pager_->write_page(4, wrong),
                    "integrity violation: write_page: data length " + std::to_string(length) + " != page_size 8192");
  }
  EXPECT_EQ(*pager_->read_page(4), *page);
}

TEST_F(PageCacheTest, PagesEditedInPlaceAreJournaledDirtyAndChecksummedOnTheWayOut) {
  build(5);
  const PageBuf committed = *pager_->read_page(4);
  ASSERT_OK(pager_->begin_write());
  const uint64_t reads = pager_->page_reads();
  for (uint8_t round = 1; round <= 3; ++round) {
    ASSERT_OK(pager_->edit_page(4, [&](std::span<uint8_t> page) { page[100] = round; }));
  }
  EXPECT_EQ(pager_->page_reads(), reads);  // not a counted read
  EXPECT_EQ(pager_->dirty_page_count(), 1u);
  // A copy handed out carries the checksum of the edited bytes.
  const PageBuf edited = *pager_->read_page(4);
  EXPECT_EQ(edited[100], 3);
  EXPECT_EQ(get_u32(edited.data() + kChecksumOffset), uint32_t(crc32(0, edited.data(), kUsableSize)));
  EXPECT_ERR_TEXT(pager_->edit_page(6, [](std::span<uint8_t>) {}), "page 6 out of bounds (db_size=5)");
  ASSERT_OK(pager_->rollback());
  EXPECT_EQ(*pager_->read_page(4), committed);  // the journal's before-image came back

  ASSERT_OK(pager_->begin_write());
  ASSERT_OK(pager_->edit_page(5, [](std::span<uint8_t> page) { page[7] ^= 1; }));
  ASSERT_OK(pager_->commit());
  pager_.reset();
  auto reopened = Pager::open(kPath, sim_);
  ASSERT_OK(reopened);
  auto page = (*reopened)->read_page(5);  // verified against its checksum on load
  ASSERT_OK(page);
  EXPECT_EQ((*page)[7], pattern_page(5)[7] ^ 1);
}

TEST_F(PageCacheTest, AFlippedByteFailsTheNextLoadWithBothChecksums) {
  build(6);
  for (size_t offset : {size_t{0}, size_t{4000}, size_t{8187}, size_t{8190}}) {
    SCOPED_TRACE(offset);
    auto original = *sim_.contents(kPath);
    flip_byte_on_disk(5, offset);
    auto damaged = *sim_.contents(kPath);
    const uint8_t* page = damaged.data() + page_offset(5);
    const uint32_t stored = get_u32(page + kChecksumOffset);
    const uint32_t computed = uint32_t(crc32(0, page, kUsableSize));
    char text[96];
    std::snprintf(text, sizeof text, "checksum mismatch on page 5 (expected 0x%08x, got 0x%08x)", stored, computed);
    pager_->set_cache_pages(0);
    EXPECT_ERR_TEXT(pager_->read_page(5), std::string(text));
    EXPECT_ERR_TEXT(pager_->read_page_for_scan(5), std::string(text));
    sim_.put_file(kPath, original);
    ASSERT_OK(pager_->read_page(5));
  }
}

TEST_F(PageCacheTest, InterruptedReadsAreRetried) {
  build(6);
  FaultFileOps::Rule rule;
  rule.kind = CallKind::Read;
  rule.effect = FaultFileOps::Effect::Interrupted;
  faults_->add_rule(rule);
  auto page = pager_->read_page(6);
  ASSERT_OK(page);
  EXPECT_EQ(faults_->fired_count(), 1);
  EXPECT_TRUE(std::equal(page->begin(), page->begin() + kUsableSize, pattern_page(6).begin()));
}

// A page of a chain for sum_leaf_chain_cells: a count at offset 3, a link
// at offset 8.
PageBuf chain_page(uint16_t count, uint32_t next) {
  PageBuf page(kPageSize, 0);
  put_u16(page.data() + 3, count);
  put_u32(page.data() + 8, next);
  return page;
}

TEST_F(PageCacheTest, ChainWalkSumsCountsAndStopsOnLoops) {
  build(8);
  // Pages 5 -> 6 -> 7.
  ASSERT_OK(pager_->write_page(5, chain_page(10, 6)));
  ASSERT_OK(pager_->write_page(6, chain_page(20, 7)));
  ASSERT_OK(pager_->write_page(7, chain_page(30, 0)));
  ASSERT_OK(pager_->begin_write());
  ASSERT_OK(pager_->commit());
  pager_->set_cache_pages(0);
  pager_->reset_page_reads();
  const size_t cached = pager_->cached_page_count();
  EXPECT_EQ(*pager_->sum_leaf_chain_cells(5, 3, 8), 60u);
  EXPECT_EQ(*pager_->sum_leaf_chain_cells(0, 3, 8), 0u);
  EXPECT_EQ(pager_->page_reads(), 0u);
  EXPECT_EQ(pager_->cached_page_count(), cached);
  ASSERT_OK(pager_->write_page(7, chain_page(30, 9)));
  EXPECT_ERR_TEXT(pager_->sum_leaf_chain_cells(5, 3, 8), "page 9 out of bounds (db_size=8)");
  ASSERT_OK(pager_->write_page(7, chain_page(30, 5)));
  EXPECT_ERR_TEXT(pager_->sum_leaf_chain_cells(5, 3, 8),
                  "integrity violation: sum_leaf_chain_cells: chain from page 5 is longer than db_size=8");
}

// The chain walk reads ahead in runs: every page still comes from where a
// single read would take it (a cached page, dirty or not, before the file),
// a damaged page read ahead fails nothing unless the chain reaches it, and a
// long run costs one read of the file.
TEST_F(PageCacheTest, ChainWalkReadAheadKeepsEachPagesSourceAndError) {
  build(60);
  // 4 -> 5 -> ... -> 50, stepping over page 20 (damaged below).
  ASSERT_OK(pager_->begin_write());
  uint64_t expected = 0;
  for (uint32_t page_no = 4; page_no <= 50; ++page_no) {
    if (page_no == 20) continue;
    const uint32_t next = page_no == 50 ? 0 : (page_no == 19 ? 21 : page_no + 1);
    ASSERT_OK(pager_->write_page(page_no, chain_page(static_cast<uint16_t>(page_no), next)));
    expected += page_no;
  }
  ASSERT_OK(pager_->commit());
  pager_.reset();
  pager_ = std::move(*Pager::open(kPath, *faults_));
  flip_byte_on_disk(20, 100);
  faults_->clear_calls();
  EXPECT_EQ(*pager_->sum_leaf_chain_cells(4, 3, 8), expected);
  EXPECT_LE(disk_reads().size(), 4u) << "read page by page";
  EXPECT_EQ(pager_->cached_page_count(), 1u);  // page 1 only: nothing read ahead was kept

  // A dirty page in the middle of a run: its cached image wins.
  ASSERT_OK(pager_->write_page(30, chain_page(1000, 31)));
  EXPECT_EQ(*pager_->sum_leaf_chain_cells(4, 3, 8), expected - 30 + 1000);
  // A damaged page the chain reaches fails with its own error.
  ASSERT_OK(pager_->write_page(19, chain_page(19, 20)));
  auto damaged = pager_->sum_leaf_chain_cells(4, 3, 8);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), StoreError::Kind::CrcMismatch);
}

// Batched scan reads: each page not cached as read_page_for_scan gives it,
// errors per page, nothing cached, runs of neighbours read together; a
// visit gives every page as the single read does.
TEST_F(PageCacheTest, BatchedScanReadsMatchSingleReadsPageByPage) {
  build(40);
  flip_byte_on_disk(12, 50);
  ASSERT_OK(pager_->write_page(9, pattern_page(900)));  // dirty in the cache
  const std::vector<uint32_t> pages = {9, 10, 11, 12, 13, 14, 0, 41, 30, 10};
  Pager::ScanBatch batch = pager_->read_pages_for_scan(pages);
  ASSERT_EQ(batch.pages.size(), pages.size());
  for (size_t idx = 0; idx < pages.size(); ++idx) {
    SCOPED_TRACE(pages[idx]);
    auto single = pager_->read_page_for_scan(pages[idx]);
    const Pager::ScanPage& got = batch.pages[idx];
    if (!single) {
      ASSERT_TRUE(got.error);
      EXPECT_EQ(got.error->display(), single.error().display());
      auto visit = pager_->visit_page_for_scan(pages[idx], [](std::span<const uint8_t>) { FAIL(); });
      ASSERT_FALSE(visit);
      EXPECT_EQ(visit.error().display(), single.error().display());
      continue;
    }
    ASSERT_FALSE(got.error) << got.error->display();
    // The walk reads a cached page in place instead: the batch leaves it out.
    std::vector<uint8_t> visited;
    ASSERT_OK(pager_->visit_page_for_scan(
        pages[idx], [&](std::span<const uint8_t> image) { visited.assign(image.begin(), image.end()); }));
    EXPECT_EQ(visited, *single);
    if (pages[idx] == 9) {
      EXPECT_EQ(got.image, nullptr);
      continue;
    }
    ASSERT_NE(got.image, nullptr);
    EXPECT_TRUE(std::equal(single->begin(), single->begin() + kUsableSize, got.image));
  }
  EXPECT_EQ(pager_->cached_page_count(), 2u);  // page 1 and the dirty page 9
}

TEST_F(PageCacheTest, DamagedHeaderPagesFailTheOpenAndAreLeftAsTheyAre) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::string text;
  };
  auto restamp = [](std::vector<uint8_t>& bytes) { stamp_checksum(bytes.data()); };
  const Case cases[] = {
      {"truncated to 100 bytes", [](std::vector<uint8_t>& b) { b.resize(100); },
       "io error: failed to fill whole buffer"},
      {"page count 0",
       [&](std::vector<uint8_t>& b) {
         put_u32(b.data() + kHeaderPageCountOffset, 0);
         restamp(b);
       },
       "page 1 out of bounds (db_size=0)"},
      {"header byte flipped", [](std::vector<uint8_t>& b) { b[40] ^= 1; }, ""},  // checksum text checked by kind below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrashSimFileOps sim;
    { ASSERT_OK(Pager::open(kPath, sim)); }
    auto bytes = *sim.contents(kPath);
    c.damage(bytes);
    sim.put_file(kPath, bytes);
    auto pager = Pager::open(kPath, sim);
    ASSERT_FALSE(pager);
    if (!c.text.empty()) {
      EXPECT_EQ(pager.error().display(), c.text);
    } else {
      EXPECT_EQ(pager.error().kind(), StoreError::Kind::CrcMismatch);
      EXPECT_EQ(pager.error().page_no(), 1u);
    }
    EXPECT_EQ(*sim.contents(kPath), bytes);
    // The failed open released its lock: a second one fails the same way.
    auto again = Pager::open(kPath, sim);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), pager.error().display());
  }
}

}  // namespace
}  // namespace qel::store

// Read-only pagers: the captured snapshot, its fences before and after every
// main-file read, the capture's retry rules and the selective refresh. The
// writer and the readers share one in-memory disk, so every interleaving
// below is exact.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "common/io/testing/crash_sim_file_ops.h"
#include "common/io/testing/fault_file_ops.h"
#include "store/journal.h"
#include "store/snapshot.h"
#include "wal_test_util.h"

namespace qel::store {
namespace {

using io::testing::CallKind;
using io::testing::CrashSimFileOps;
using io::testing::FaultFileOps;
using test::LogBuilder;
using test::pattern_page;

const std::string kPath = "/db/store.qel";
const std::string kLog = "/db/store.qel-wal";

uint32_t word(const PageBuf& page) { return get_u32(page.data()); }
uint32_t seed_word(uint32_t seed) { return get_u32(pattern_page(seed).data()); }

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Pager::open(kPath, sim_);
    ASSERT_OK(opened);
    writer_ = std::move(*opened);
    ASSERT_OK(writer_->begin_write());
    while (*writer_->db_size() < 10) ASSERT_OK(writer_->append_page());
    for (uint32_t page_no = 4; page_no <= 10; ++page_no) ASSERT_OK(writer_->write_page(page_no, pattern_page(page_no)));
    ASSERT_OK(writer_->commit());
    ASSERT_OK(writer_->enable_wal_mode());
  }

  void commit(const std::vector<std::pair<uint32_t, uint32_t>>& page_seeds) {
    ASSERT_OK(writer_->begin_write());
    for (const auto& [page_no, seed] : page_seeds) ASSERT_OK(writer_->write_page(page_no, pattern_page(seed)));
    ASSERT_OK(writer_->commit());
  }

  std::unique_ptr<Pager> reader() {
    auto opened = Pager::open_read_only(kPath, sim_);
    EXPECT_TRUE(opened) << opened.error().display();
    return opened ? std::move(*opened) : nullptr;
  }

  CrashSimFileOps sim_;
  std::unique_ptr<Pager> writer_;
};

TEST_F(SnapshotTest, OldSnapshotServesOldDataUntilARefreshAdoptsTheNewCommit) {
  commit({{4, 104}});
  auto ro = reader();
  ASSERT_TRUE(ro);
  EXPECT_EQ(ro->page_reads(), 1u);
  commit({{4, 204}, {5, 205}});
  EXPECT_EQ(word(*ro->read_page(4)), seed_word(104));  // from the captured tail
  EXPECT_EQ(word(*ro->read_page(5)), seed_word(5));    // from the unchanged main file
  ASSERT_OK(ro->check_snapshot_fence());               // appends do not trip the fence

  const size_t cached = ro->cached_page_count();
  auto moved = ro->refresh_ro_snapshot();
  ASSERT_OK(moved);
  EXPECT_TRUE(*moved);
  // Only the pages whose images changed left the cache.
  EXPECT_EQ(ro->cached_page_count(), cached - 2);
  EXPECT_EQ(word(*ro->read_page(4)), seed_word(204));
  EXPECT_EQ(word(*ro->read_page(5)), seed_word(205));
  auto page6 = ro->read_page(6);  // one more page into the cache
  ASSERT_OK(page6);
  EXPECT_EQ(word(*page6), seed_word(6));
  const size_t warm = ro->cached_page_count();
  moved = ro->refresh_ro_snapshot();
  ASSERT_OK(moved);
  EXPECT_FALSE(*moved);
  EXPECT_EQ(ro->cached_page_count(), warm);
}

// A refresh within one log generation reads only the frames past its
// snapshot and says which pages they wrote, a page rewritten with the same
// bytes included, and what each of them read before. A checkpoint between
// two refreshes, or a refresh that did not move, leaves that unknown.
TEST_F(SnapshotTest, ARefreshKnowsTheWrittenPagesAndTheirPreviousImages) {
  auto before = [](Pager& pager, uint32_t page_no) -> uint32_t {
    auto image = pager.read_page_before_refresh(page_no);
    EXPECT_TRUE(image) << page_no << ": " << image.error().display();
    return image ? word(*image) : 0;
  };
  commit({{4, 104}});
  auto ro = reader();
  ASSERT_TRUE(ro);
  EXPECT_FALSE(ro->pages_written_by_refresh());
  commit({{4, 204}, {5, 205}});
  commit({{6, 6}});  // the bytes it already had
  ASSERT_TRUE(*ro->refresh_ro_snapshot());
  auto written = ro->pages_written_by_refresh();
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, (absl::flat_hash_set<uint32_t>{4, 5, 6}));
  EXPECT_EQ(before(*ro, 4), seed_word(104));  // the old log image
  EXPECT_EQ(before(*ro, 5), seed_word(5));    // the main file's
  // The main file's image of 6 equals the frame written since: it cannot be
  // told from a checkpoint's copy in progress, so it is a fence.
  auto same_bytes = ro->read_page_before_refresh(6);
  ASSERT_FALSE(same_bytes);
  EXPECT_EQ(same_bytes.error().kind(), StoreError::Kind::SnapshotFence);
  EXPECT_EQ(before(*ro, 7), seed_word(7));  // not written: as now
  EXPECT_EQ(word(*ro->read_page(4)), seed_word(204));
  EXPECT_EQ(word(*ro->read_page(5)), seed_word(205));
  ro->forget_refresh_changes();
  EXPECT_FALSE(ro->pages_written_by_refresh());
  EXPECT_FALSE(ro->read_page_before_refresh(4));

  commit({{5, 305}});
  ASSERT_TRUE(*ro->refresh_ro_snapshot());
  EXPECT_EQ(*ro->pages_written_by_refresh(), (absl::flat_hash_set<uint32_t>{5}));
  EXPECT_EQ(before(*ro, 5), seed_word(205));
  EXPECT_FALSE(*ro->refresh_ro_snapshot());
  EXPECT_FALSE(ro->pages_written_by_refresh());

  ASSERT_OK(writer_->checkpoint());
  commit({{4, 404}});
  ASSERT_TRUE(*ro->refresh_ro_snapshot());
  EXPECT_FALSE(ro->pages_written_by_refresh());
  EXPECT_EQ(word(*ro->read_page(4)), seed_word(404));
  EXPECT_EQ(word(*ro->read_page(5)), seed_word(305));
}

// A commit the reader had adopted, cut off and written over by a longer
// one under the same header: the frame that ended the reader's snapshot no
// longer chains, so the refresh reads the whole log, reports the withdrawal
// as a fence, and what changed is not known.
TEST(SnapshotOverwrittenCommitTest, AnOverwrittenTailIsReadWholeAndItsChangesAreUnknown) {
  CrashSimFileOps sim;
  {
    auto writer = std::move(*Pager::open(kPath, sim));
    ASSERT_OK(writer->begin_write());
    while (*writer->db_size() < 10) ASSERT_OK(writer->append_page());
    ASSERT_OK(writer->commit());
  }
  sim.put_file(kLog, LogBuilder(0, 7, 9).frame(4, 0, pattern_page(14)).frame(5, 10, pattern_page(15)).bytes());
  auto ro = std::move(*Pager::open_read_only(kPath, sim));
  EXPECT_EQ(word(*ro->read_page(5)), seed_word(15));
  sim.put_file(kLog, LogBuilder(0, 7, 9)
                         .frame(4, 0, pattern_page(14))
                         .frame(5, 10, pattern_page(25))
                         .frame(6, 10, pattern_page(26))
                         .bytes());
  auto moved = ro->refresh_ro_snapshot();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), StoreError::Kind::SnapshotFence);
  EXPECT_FALSE(ro->pages_written_by_refresh());
  EXPECT_EQ(word(*ro->read_page(5)), seed_word(25));
  EXPECT_EQ(word(*ro->read_page(6)), seed_word(26));
}

// After a checkpoint, pages of the captured tail and cached pages are still
// served; a page that needs the main file trips the fence that changed.
TEST_F(SnapshotTest, CheckpointTripsTheFenceOfEveryMainFileRead) {
  struct Case {
    bool grows_main_file;
    const char* message;
  };
  for (const Case& c : {Case{true, kFenceSizeText}, Case{false, kFenceGenerationText}}) {
    SCOPED_TRACE(c.message);
    commit({{4, 304}});
    auto ro = reader();
    ASSERT_TRUE(ro);
    ASSERT_OK(ro->read_page(6));
    if (c.grows_main_file) {
      ASSERT_OK(writer_->begin_write());
      ASSERT_OK(writer_->append_page());
      ASSERT_OK(writer_->commit());
    }
    ASSERT_OK(writer_->checkpoint());
    EXPECT_EQ(word(*ro->read_page(4)), seed_word(304));
    EXPECT_EQ(word(*ro->read_page(6)), seed_word(6));
    EXPECT_ERR_TEXT(ro->read_page(7), c.message);
    EXPECT_ERR_TEXT(ro->check_snapshot_fence(), c.message);
    EXPECT_EQ(ro->read_page(7).error().kind(), StoreError::Kind::SnapshotFence);
    auto moved = ro->refresh_ro_snapshot();
    ASSERT_OK(moved);
    EXPECT_TRUE(*moved);
    EXPECT_EQ(ro->cached_page_count(), 0u);
    EXPECT_EQ(word(*ro->read_page(7)), seed_word(7));
    EXPECT_EQ(word(*ro->read_page(4)), seed_word(304));
  }
}

// A checkpoint that has copied a newer commit's page into the main file but
// not yet written its new header: the pre-read fence holds, so only the
// post-read check can tell. A plain append of the same page must not trip it.
TEST_F(SnapshotTest, PostReadCheckCatchesACheckpointStillCopying) {
  auto ro = reader();
  ASSERT_TRUE(ro);
  commit({{5, 505}});
  EXPECT_EQ(word(*ro->read_page(5)), seed_word(5)) << "a plain append tripped the reader";
  ASSERT_OK(ro->refresh_ro_snapshot());
  ro = reader();
  commit({{6, 606}});
  // What the checkpoint's copy step does before anything else changes.
  auto main = *sim_.contents(kPath);
  PageBuf newer = pattern_page(606);
  stamp_checksum(newer.data());
  std::copy(newer.begin(), newer.end(), main.begin() + page_offset(6));
  sim_.put_file(kPath, main);
  ASSERT_OK(ro->check_snapshot_fence());
  EXPECT_ERR_TEXT(ro->read_page(6), kFencePageText);
  // Torn against the copy: a fence to retry, not a checksum failure.
  main[page_offset(6) + 100] ^= 0xFF;
  sim_.put_file(kPath, main);
  EXPECT_ERR_TEXT(ro->read_page(6), kFencePageText);
}

// A batch of main-file reads is fenced as one read: before it and after it,
// the post-read check covering every page of the batch. Pages of the
// captured tail are served as always.
TEST_F(SnapshotTest, BatchedReadsAreFencedAsOneRead) {
  commit({{4, 404}});
  auto ro = reader();
  ASSERT_TRUE(ro);
  commit({{8, 808}});  // a plain append: no fence trips
  const std::vector<uint32_t> pages = {4, 5, 6, 8};
  Pager::ScanBatch batch = ro->read_pages_for_scan(pages);
  const uint32_t seeds[] = {404, 5, 6, 8};
  for (size_t idx = 0; idx < pages.size(); ++idx) {
    ASSERT_FALSE(batch.pages[idx].error) << batch.pages[idx].error->display();
    EXPECT_EQ(get_u32(batch.pages[idx].image), seed_word(seeds[idx]));
  }

  // A checkpoint copying page 8 of the newer commit, its header not yet
  // written: the post-read check of the batch catches it for every page
  // read from the main file, whichever page it was.
  auto main = *sim_.contents(kPath);
  PageBuf newer = pattern_page(808);
  stamp_checksum(newer.data());
  std::copy(newer.begin(), newer.end(), main.begin() + page_offset(8));
  sim_.put_file(kPath, main);
  batch = ro->read_pages_for_scan(pages);
  EXPECT_EQ(get_u32(batch.pages[0].image), seed_word(404));
  for (size_t idx = 1; idx < pages.size(); ++idx) {
    ASSERT_TRUE(batch.pages[idx].error);
    EXPECT_EQ(batch.pages[idx].error->display(), kFencePageText);
  }

  // A finished checkpoint: the fence before the batch trips.
  ASSERT_OK(writer_->checkpoint());
  batch = ro->read_pages_for_scan(pages);
  EXPECT_EQ(get_u32(batch.pages[0].image), seed_word(404));
  ASSERT_TRUE(batch.pages[1].error);
  EXPECT_EQ(batch.pages[1].error->kind(), StoreError::Kind::SnapshotFence);
}

TEST_F(SnapshotTest, ReadOnlyPagersNeverTouchFiles) {
  commit({{4, 404}});
  auto ro = reader();
  ASSERT_TRUE(ro);
  const auto log = *sim_.contents(kLog);
  const auto main = *sim_.contents(kPath);
  EXPECT_ERR_TEXT(ro->enable_wal_mode(), "integrity violation: enable_wal_mode: pager is read-only");
  EXPECT_ERR_TEXT(ro->begin_write(), "integrity violation: begin_write: pager is read-only");
  EXPECT_ERR_TEXT(ro->checkpoint(), "integrity violation: checkpoint: pager is read-only");
  EXPECT_EQ(ro->begin_write().error().kind(), StoreError::Kind::ReadOnly);
  ASSERT_OK(ro->close());
  EXPECT_EQ(*sim_.contents(kLog), log);
  EXPECT_EQ(*sim_.contents(kPath), main);
  EXPECT_ERR_TEXT(writer_->refresh_ro_snapshot(), "integrity violation: refresh_ro_snapshot: pager is not read-only");
  ASSERT_OK(writer_->check_snapshot_fence());

  sim_.put_file("/db/empty.qel", {});
  auto empty = Pager::open_read_only("/db/empty.qel", sim_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "integrity violation: open_read_only: store file is empty");
}

// Journal mode has no log: a refresh tells commits apart by the header's
// commit counter, so it moves once per commit and keeps its cache otherwise.
TEST(SnapshotJournalModeTest, RefreshMovesOncePerCommitAndAHotJournalFences) {
  CrashSimFileOps sim;
  auto writer = std::move(*Pager::open(kPath, sim));
  ASSERT_OK(writer->begin_write());
  ASSERT_OK(writer->append_page());
  ASSERT_OK(writer->commit());
  auto ro = std::move(*Pager::open_read_only(kPath, sim));
  ASSERT_OK(ro->read_page(4));
  const size_t cached = ro->cached_page_count();
  ASSERT_GT(cached, 0u);
  for (int round = 0; round < 2; ++round) {
    auto moved = ro->refresh_ro_snapshot();
    ASSERT_OK(moved);
    EXPECT_FALSE(*moved) << "round " << round;
    EXPECT_EQ(ro->cached_page_count(), cached);
  }
  ASSERT_OK(writer->begin_write());
  ASSERT_OK(writer->write_page(4, pattern_page(104)));
  ASSERT_OK(writer->commit());
  auto moved = ro->refresh_ro_snapshot();
  ASSERT_OK(moved);
  EXPECT_TRUE(*moved);
  EXPECT_EQ(ro->cached_page_count(), 0u);
  EXPECT_EQ(word(*ro->read_page(4)), seed_word(104));
  moved = ro->refresh_ro_snapshot();
  ASSERT_OK(moved);
  EXPECT_FALSE(*moved);
  // A commit between its commit point and the journal's deletion.
  std::vector<uint8_t> journal(kJournalHeaderSize, 0);
  std::memcpy(journal.data(), kJournalMagic, sizeof kJournalMagic);
  journal[8] = 'N';
  journal[9] = '2';
  put_u32(journal.data() + kJournalCountOffset, 1);
  sim.put_file(journal_path(kPath), journal);
  EXPECT_ERR_TEXT(ro->read_page(3), kFenceHotJournalText);
  EXPECT_ERR_TEXT(ro->check_snapshot_fence(), kFenceHotJournalText);
  EXPECT_EQ(*sim.contents(journal_path(kPath)), journal) << "a reader touched the journal";
  put_u32(journal.data() + kJournalCountOffset, 0);  // created, not yet committed
  sim.put_file(journal_path(kPath), journal);
  ASSERT_OK(ro->read_page(3));
}

// Journal mode: a whole commit that does not grow the file lands between two
// reads of a reader (or between a cached page and a new read). The reader
// must never combine the two commits' pages: its next main-file read trips
// the fence, and a refresh then reads the new commit whole.
TEST(SnapshotJournalModeTest, ACommitBetweenTwoReadsTripsTheFence) {
  CrashSimFileOps sim;
  auto writer = std::move(*Pager::open(kPath, sim));
  ASSERT_OK(writer->begin_write());
  while (*writer->db_size() < 8) ASSERT_OK(writer->append_page());
  for (uint32_t page_no = 4; page_no <= 8; ++page_no) ASSERT_OK(writer->write_page(page_no, pattern_page(page_no)));
  ASSERT_OK(writer->commit());
  auto ro = std::move(*Pager::open_read_only(kPath, sim));
  EXPECT_EQ(word(*ro->read_page(4)), seed_word(4));
  ASSERT_OK(writer->begin_write());
  ASSERT_OK(writer->write_page(4, pattern_page(104)));
  ASSERT_OK(writer->write_page(5, pattern_page(105)));
  ASSERT_OK(writer->commit());
  EXPECT_EQ(word(*ro->read_page(4)), seed_word(4));  // cached: still the old commit
  EXPECT_ERR_TEXT(ro->read_page(5), kFenceCommitText);
  EXPECT_ERR_TEXT(ro->check_snapshot_fence(), kFenceCommitText);
  auto moved = ro->refresh_ro_snapshot();
  ASSERT_OK(moved);
  EXPECT_TRUE(*moved);
  EXPECT_EQ(word(*ro->read_page(4)), seed_word(104));
  EXPECT_EQ(word(*ro->read_page(5)), seed_word(105));
  // An empty transaction changes nothing a reader could see.
  ASSERT_OK(writer->begin_write());
  ASSERT_OK(writer->commit());
  EXPECT_EQ(word(*ro->read_page(6)), seed_word(6));
}

// A torn commit leaves valid frames past the last commit; the writer's next
// commit overwrites them with fewer frames. The reader adopted the longer
// valid tail, yet its refresh must still move forward.
TEST_F(SnapshotTest, RefreshAfterATornTailWasOverwrittenStillMoves) {
  ASSERT_OK(writer_->close());
  FaultFileOps faults(sim_);
  writer_ = std::move(*Pager::open(kPath, faults));
  commit({{4, 704}});
  FaultFileOps::Rule rule;
  rule.kind = CallKind::Write;
  rule.nth = 2;  // the third frame: two valid frames stay, without a commit frame
  rule.path_suffix = "-wal";
  faults.add_rule(rule);
  ASSERT_OK(writer_->begin_write());
  for (uint32_t page_no : {5u, 6u, 7u}) ASSERT_OK(writer_->write_page(page_no, pattern_page(700 + page_no)));
  EXPECT_FALSE(writer_->commit());
  faults.clear_rules();
  ASSERT_OK(writer_->rollback());
  auto ro = reader();
  ASSERT_TRUE(ro);
  commit({{8, 808}});
  auto moved = ro->refresh_ro_snapshot();
  ASSERT_OK(moved);
  EXPECT_TRUE(*moved);
  EXPECT_EQ(word(*ro->read_page(8)), seed_word(808));
  EXPECT_EQ(word(*ro->read_page(5)), seed_word(5));
}

// A commit whose log sync fails is cut off the log before the failure is
// reported: a reader never adopts it, and the writer's next, smaller commit
// leaves the readers' refreshes working.
TEST_F(SnapshotTest, ACommitWhoseLogSyncFailedIsNeverAdopted) {
  ASSERT_OK(writer_->close());
  FaultFileOps faults(sim_);
  writer_ = std::move(*Pager::open(kPath, faults));
  commit({{4, 104}});
  auto ro = reader();
  ASSERT_TRUE(ro);
  FaultFileOps::Rule rule;
  rule.kind = CallKind::SyncAll;
  rule.path_suffix = "-wal";
  faults.add_rule(rule);
  ASSERT_OK(writer_->begin_write());
  for (uint32_t page_no : {5u, 6u, 7u}) ASSERT_OK(writer_->write_page(page_no, pattern_page(500 + page_no)));
  EXPECT_FALSE(writer_->commit());
  faults.clear_rules();
  ASSERT_OK(writer_->rollback());
  auto fresh = reader();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(word(*fresh->read_page(5)), seed_word(5));
  auto moved = ro->refresh_ro_snapshot();
  ASSERT_OK(moved);
  EXPECT_EQ(word(*ro->read_page(6)), seed_word(6));
  commit({{8, 808}});
  for (Pager* pager : {ro.get(), fresh.get()}) {
    ASSERT_OK(pager->refresh_ro_snapshot());
    EXPECT_EQ(word(*pager->read_page(8)), seed_word(808));
    EXPECT_EQ(word(*pager->read_page(5)), seed_word(5));
  }
}

// The writer cut off a commit the reader had adopted (its sync failed) and
// went on writing under the same log header: the log got shorter, or as
// long or longer with other frames where the reader's commit was. Either
// way the refresh reports a retryable fence, adopts the new state whole,
// and the next refresh goes on as usual. A log that only grew is no fence.
TEST(SnapshotWithdrawnCommitTest, ReplacedFramesInTheSameGenerationAreARetryableFence) {
  const uint64_t adopted_end = kWalHeaderSize + 3 * kWalFrameSize;
  const std::string replaced =
      "refresh_ro_snapshot: the commit ending at " + std::to_string(adopted_end) + " was replaced";
  struct Case {
    const char* what;
    LogBuilder log;
    std::string fence;                                 // empty: moved, no fence
    std::vector<std::pair<uint32_t, uint32_t>> pages;  // page, seed it reads as after the refresh
  } cases[] = {
      {"shorter",
       LogBuilder(0, 7, 9).frame(4, 10, pattern_page(24)),
       "refresh_ro_snapshot: captured tail " + std::to_string(kWalHeaderSize + kWalFrameSize) +
           " behind adopted tail " + std::to_string(adopted_end),
       {{4, 24}, {5, 5}, {6, 6}, {7, 7}}},
      {"as long",
       LogBuilder(0, 7, 9).frame(4, 0, pattern_page(34)).frame(5, 0, pattern_page(35)).frame(6, 10, pattern_page(36)),
       replaced,
       {{4, 34}, {5, 35}, {6, 36}, {7, 7}}},
      {"longer, a commit ending elsewhere",
       LogBuilder(0, 7, 9)
           .frame(4, 10, pattern_page(44))
           .frame(5, 0, pattern_page(45))
           .frame(6, 0, pattern_page(46))
           .frame(7, 10, pattern_page(47)),
       replaced,
       {{4, 44}, {5, 45}, {6, 46}, {7, 47}}},
      {"longer, a commit ending where the reader's did",
       LogBuilder(0, 7, 9)
           .frame(4, 0, pattern_page(14))
           .frame(5, 0, pattern_page(15))
           .frame(6, 10, pattern_page(56))
           .frame(7, 10, pattern_page(57)),
       replaced,
       {{4, 14}, {5, 15}, {6, 56}, {7, 57}}},
      {"appended only",
       LogBuilder(0, 7, 9)
           .frame(4, 0, pattern_page(14))
           .frame(5, 0, pattern_page(15))
           .frame(6, 10, pattern_page(16))
           .frame(7, 10, pattern_page(67)),
       "",
       {{4, 14}, {5, 15}, {6, 16}, {7, 67}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    CrashSimFileOps sim;
    {
      auto writer = std::move(*Pager::open(kPath, sim));
      ASSERT_OK(writer->begin_write());
      while (*writer->db_size() < 10) ASSERT_OK(writer->append_page());
      for (uint32_t page_no = 4; page_no <= 10; ++page_no) {
        ASSERT_OK(writer->write_page(page_no, pattern_page(page_no)));
      }
      ASSERT_OK(writer->commit());
      ASSERT_OK(writer->enable_wal_mode());
    }
    sim.put_file(kLog, LogBuilder(0, 7, 9)
                           .frame(4, 0, pattern_page(14))
                           .frame(5, 0, pattern_page(15))
                           .frame(6, 10, pattern_page(16))
                           .bytes());
    auto ro = std::move(*Pager::open_read_only(kPath, sim));
    EXPECT_EQ(word(*ro->read_page(5)), seed_word(15));
    EXPECT_EQ(word(*ro->read_page(7)), seed_word(7));
    sim.put_file(kLog, c.log.bytes());
    auto moved = ro->refresh_ro_snapshot();
    if (c.fence.empty()) {
      ASSERT_OK(moved);
      EXPECT_TRUE(*moved);
    } else {
      ASSERT_FALSE(moved);
      EXPECT_EQ(moved.error().kind(), StoreError::Kind::SnapshotFence);
      EXPECT_EQ(moved.error().display(), c.fence);
    }
    for (const auto& [page_no, seed] : c.pages) EXPECT_EQ(word(*ro->read_page(page_no)), seed_word(seed)) << page_no;
    moved = ro->refresh_ro_snapshot();
    ASSERT_OK(moved);
    EXPECT_FALSE(*moved);
  }
}

// Refreshes and page loads of one read-only pager from different threads
// (what the snapshot mutex guards), against a writer that commits and
// checkpoints: every read either fails with a fence or returns an image the
// writer really committed for that page.
TEST_F(SnapshotTest, RefreshRacingReadsOfTheSamePagerIsSafe) {
  auto ro = reader();
  ASSERT_TRUE(ro);
  ro->set_cache_pages(2);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      uint32_t page_no = 4 + t;
      while (!stop) {
        page_no = 4 + (page_no + 1) % 7;
        auto page = ro->read_page(page_no);
        if (!page) {
          if (page.error().kind() != StoreError::Kind::SnapshotFence) ++bad;
          continue;
        }
        // Seeds are page_no + 1000 * round: the image names its own page.
        const uint32_t w = word(*page);
        bool known = w == seed_word(page_no);
        for (uint32_t round = 1; round <= 60 && !known; ++round) known = w == seed_word(page_no + 1000 * round);
        if (!known) ++bad;
        ++reads;
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) (void)ro->refresh_ro_snapshot();
  });
  for (int wait = 0; wait < 5000 && reads == 0; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (uint32_t round = 1; round <= 60; ++round) {
    std::vector<std::pair<uint32_t, uint32_t>> pages;
    for (uint32_t page_no = 4; page_no <= 10; ++page_no) {
      if ((page_no + round) % 3 == 0) pages.emplace_back(page_no, page_no + 1000 * round);
    }
    commit(pages);
    if (round % 10 == 0) ASSERT_OK(writer_->checkpoint());
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(reads, 0u);
}

// ------------------------------------------------------------ the capture

struct CaptureRun {
  Result<ReadSnapshot, StoreError> result;
  int attempts = 0;
  std::vector<uint64_t> sleeps = {};
};

// Runs a capture whose length source (called once per attempt) lets `mutate`
// change the log, as a writer would between two reads.
CaptureRun capture(CrashSimFileOps& sim, const std::function<void(int attempt)>& mutate) {
  CaptureRun run{StoreError::integrity("not run")};
  auto length = [&]() -> Result<uint64_t, StoreError> {
    mutate(run.attempts++);
    return uint64_t{3 * kPageSize};
  };
  run.result =
      capture_ro_snapshot(sim, kLog, kPageSize, length, [&](uint64_t micros) { run.sleeps.push_back(micros); });
  return run;
}

TEST(SnapshotCaptureTest, AcceptanceRules) {
  const auto committed = LogBuilder(3, 7, 9).frame(4, 5, pattern_page(1)).frame(5, 5, pattern_page(2)).bytes();
  auto with_garbage = LogBuilder(3, 7, 9).frame(4, 5, pattern_page(1)).frame(5, 5, pattern_page(2));
  with_garbage.garbage(kWalFrameSize + 100);
  auto short_garbage = LogBuilder(3, 7, 9).frame(4, 5, pattern_page(1)).frame(5, 5, pattern_page(2));
  short_garbage.garbage(kWalFrameSize - 1);
  // A log reused after a checkpoint: the new generation (salt-2 9) over the
  // frames of the previous one (salt-2 8), which must never be read.
  const auto old_generation =
      LogBuilder(2, 7, 8).frame(4, 5, pattern_page(90)).frame(5, 5, pattern_page(91)).frame(6, 6, pattern_page(92));
  auto reused = LogBuilder(3, 7, 9).frame(4, 5, pattern_page(1)).bytes();
  reused.insert(reused.end(), old_generation.bytes().begin() + kWalHeaderSize + kWalFrameSize,
                old_generation.bytes().end());
  auto reused_empty = LogBuilder(3, 7, 9).bytes();
  reused_empty.insert(reused_empty.end(), old_generation.bytes().begin() + kWalHeaderSize,
                      old_generation.bytes().end());
  // Frames of another log (other salt-1) behind the valid ones still count
  // as a commit being appended.
  auto foreign = LogBuilder(3, 7, 9).frame(4, 5, pattern_page(1)).bytes();
  const auto other_log = LogBuilder(2, 6, 8).frame(5, 5, pattern_page(91)).frame(6, 6, pattern_page(92));
  foreign.insert(foreign.end(), other_log.bytes().begin() + kWalHeaderSize, other_log.bytes().end());
  struct Case {
    const char* what;
    std::optional<std::vector<uint8_t>> log;
    int attempts;
    size_t pages;
  };
  const std::vector<Case> cases = {
      {"no log", std::nullopt, 1, 0},
      {"header only", LogBuilder(0, 1, 2).bytes(), 1, 0},
      {"valid frames to the end", committed, 1, 2},
      {"less than one frame of garbage", short_garbage.bytes(), 1, 2},
      {"stable garbage of a frame or more: accepted on the second attempt", with_garbage.bytes(), 2, 2},
      {"reused log: old-generation frames end the valid ones", reused, 1, 1},
      {"reused log without a new frame yet", reused_empty, 1, 0},
      {"frames of another log behind the valid ones", foreign, 2, 1},
  };
  for (const Case& c : cases) {
    CrashSimFileOps sim;
    if (c.log) sim.put_file(kLog, *c.log);
    CaptureRun run = capture(sim, [](int) {});
    ASSERT_OK(run.result);
    EXPECT_EQ(run.attempts, c.attempts) << c.what;
    EXPECT_EQ(run.result->tail.size(), c.pages) << c.what;
    EXPECT_EQ(run.result->identity.present, c.log.has_value()) << c.what;
    EXPECT_EQ(run.result->main_length, 3u * kPageSize);
  }
}

TEST(SnapshotCaptureTest, ALogThatKeepsChangingExhaustsTheAttempts) {
  const auto base = LogBuilder(0, 7, 9).frame(4, 5, pattern_page(1)).bytes();
  struct Case {
    const char* what;
    std::function<void(CrashSimFileOps&, int)> mutate;
  };
  const std::vector<Case> cases = {
      {"a writer that keeps appending",
       [](CrashSimFileOps& sim, int) {
         auto log = *sim.contents(kLog);
         log.insert(log.end(), kWalFrameSize, 0x5A);
         sim.put_file(kLog, log);
       }},
      {"a header that changes between the two reads of every attempt",
       [](CrashSimFileOps& sim, int attempt) {
         auto log = *sim.contents(kLog);
         put_u32(log.data() + 12, attempt + 1);
         sim.put_file(kLog, log);
       }},
  };
  for (const Case& c : cases) {
    CrashSimFileOps sim;
    sim.put_file(kLog, base);
    CaptureRun run = capture(sim, [&](int attempt) { c.mutate(sim, attempt); });
    ASSERT_FALSE(run.result) << c.what;
    EXPECT_EQ(run.result.error().display(),
              "integrity violation: read-only snapshot capture: WAL kept tearing across bounded retries");
    EXPECT_EQ(run.attempts, 8) << c.what;
    EXPECT_EQ(run.sleeps, (std::vector<uint64_t>{150, 300, 450, 600, 750, 900, 1050, 1200})) << c.what;
  }
}

TEST(SnapshotCaptureTest, AReadErrorOnTheLogIsNotAnEmptyTail) {
  CrashSimFileOps sim;
  sim.put_file(kLog, LogBuilder(0, 7, 9).frame(4, 5, pattern_page(1)).bytes());
  FaultFileOps faults(sim);
  FaultFileOps::Rule rule;
  rule.kind = CallKind::Read;
  rule.nth = 2;  // the tail scan's first frame (after two header reads)
  rule.path_suffix = "-wal";
  faults.add_rule(rule);
  auto snap = capture_ro_snapshot(faults, kLog, kPageSize, [] { return Result<uint64_t, StoreError>(uint64_t{0}); });
  ASSERT_FALSE(snap);
  EXPECT_TRUE(snap.error().is_io());
}

}  // namespace
}  // namespace qel::store

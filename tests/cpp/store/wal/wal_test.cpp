// Write-ahead-log mode of the pager: the switch, commits as frames, reads
// through the log, checkpoints (explicit and automatic), rollback, failures
// of appends and checkpoints, and the recovery of a log left behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/io/testing/crash_sim_file_ops.h"
#include "common/io/testing/fault_file_ops.h"
#include "store/freelist.h"
#include "wal_test_util.h"

namespace qel::store {
namespace {

using io::testing::CallKind;
using io::testing::CrashSimFileOps;
using io::testing::FaultFileOps;
using test::LogBuilder;
using test::parse_log_header;
using test::pattern_page;
using test::snapshot;
using test::StoreImage;

const std::string kPath = "/db/store.qel";
const std::string kLog = "/db/store.qel-wal";

std::unique_ptr<Pager> open_ok(FileOps& ops) {
  auto pager = Pager::open(kPath, ops);
  EXPECT_TRUE(pager) << pager.error().display();
  return pager ? std::move(*pager) : nullptr;
}

// Grows the store to `pages` pages (journal mode or not) in one commit.
void grow_to(Pager& pager, uint32_t pages) {
  ASSERT_OK(pager.begin_write());
  while (*pager.db_size() < pages) ASSERT_OK(pager.append_page());
  ASSERT_OK(pager.commit());
}

// Writes `pattern_page(seed + page)` to each page and commits.
void commit_pages(Pager& pager, const std::vector<uint32_t>& pages, uint32_t seed) {
  ASSERT_OK(pager.begin_write());
  for (uint32_t page_no : pages) ASSERT_OK(pager.write_page(page_no, pattern_page(seed + page_no)));
  ASSERT_OK(pager.commit());
}

std::vector<uint32_t> range(uint32_t first, uint32_t count) {
  std::vector<uint32_t> out;
  for (uint32_t idx = 0; idx < count; ++idx) out.push_back(first + idx);
  return out;
}

uint64_t log_size(CrashSimFileOps& sim) { return sim.contents(kLog)->size(); }

class WalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pager_ = open_ok(sim_);
    grow_to(*pager_, 12);
    ASSERT_OK(pager_->enable_wal_mode());
  }
  CrashSimFileOps sim_;
  std::unique_ptr<Pager> pager_;
};

TEST_F(WalTest, SwitchWritesVersionBytesAndAnEmptyLogBeforeAnyCommit) {
  const auto main = *sim_.contents(kPath);
  EXPECT_EQ(main[18], 2);
  EXPECT_EQ(main[19], 2);
  EXPECT_EQ(get_u32(main.data() + kChecksumOffset), page_checksum(main.data()));
  const auto log = *sim_.contents(kLog);
  ASSERT_EQ(log.size(), kWalHeaderSize);
  const auto header = parse_log_header(log);
  EXPECT_EQ(header.magic, kWalMagic);
  EXPECT_EQ(header.version, 3007000u);
  EXPECT_EQ(header.page_size, kPageSize);
  EXPECT_EQ(header.sequence, 0u);
  EXPECT_TRUE(pager_->wal_mode());
  // A second switch changes nothing, not even the log.
  ASSERT_OK(pager_->enable_wal_mode());
  EXPECT_EQ(*sim_.contents(kLog), log);
  // A reopen stays in log mode and keeps the log's file under a new
  // generation: salt-1 kept, a new salt-2, the next sequence.
  ASSERT_OK(pager_->close());
  pager_ = open_ok(sim_);
  EXPECT_TRUE(pager_->wal_mode());
  EXPECT_EQ(log_size(sim_), kWalHeaderSize);
  const auto reopened = parse_log_header(*sim_.contents(kLog));
  EXPECT_EQ(reopened.salt1, header.salt1);
  EXPECT_NE(reopened.salt2, header.salt2);
  EXPECT_EQ(reopened.sequence, header.sequence + 1);
}

TEST(WalSwitchTest, RefusedInsideATransactionAndNeverWritesUncommittedHeaderChanges) {
  CrashSimFileOps sim;
  auto pager = open_ok(sim);
  grow_to(*pager, 5);
  ASSERT_OK(pager->begin_write());
  EXPECT_ERR_TEXT(pager->enable_wal_mode(), "integrity violation: enable_wal_mode: a transaction is open");
  EXPECT_FALSE(sim.exists(kLog));
  ASSERT_OK(pager->rollback());

  // A header change made outside a transaction is pending, not committed: the
  // switch must not carry it to disk, and the later commit must keep the mode.
  ASSERT_OK(pager->write_header_u32(kHeaderFreelistCountOffset, 77));
  ASSERT_OK(pager->enable_wal_mode());
  EXPECT_EQ(get_u32(sim.contents(kPath)->data() + kHeaderFreelistCountOffset), 0u);
  ASSERT_OK(pager->begin_write());
  ASSERT_OK(pager->commit());
  ASSERT_OK(pager->checkpoint());
  const auto main = *sim.contents(kPath);
  EXPECT_EQ(get_u32(main.data() + kHeaderFreelistCountOffset), 77u);
  EXPECT_EQ(main[18], 2);
  EXPECT_EQ(main[19], 2);
}

// The switch writes page 1 through a one-page journal commit; once that
// journal's count 0 is being written the switch stands, and a failure of
// that write is reported without writing the old header back (no journal
// would repair a crash in the middle of that write).
TEST(WalSwitchTest, TheJournalsEndFailingKeepsTheSwitch) {
  CrashSimFileOps sim;
  FaultFileOps faults(sim);
  auto pager = open_ok(faults);
  grow_to(*pager, 6);
  FaultFileOps::Rule rule;
  rule.kind = CallKind::Write;
  rule.path_suffix = ".journal";
  rule.nth = 2;  // records, count, then count 0
  faults.add_rule(rule);
  EXPECT_ERR_TEXT(pager->enable_wal_mode(), std::string("io error: ") + std::strerror(EIO));
  faults.clear_rules();
  EXPECT_TRUE(pager->wal_mode());
  EXPECT_FALSE(pager->in_txn());
  EXPECT_EQ((*sim.contents(kPath))[kHeaderWriteVersionOffset], kVersionWal);
  commit_pages(*pager, {4}, 40);
  EXPECT_EQ(pager->wal_frame_count(), 1u);
  const StoreImage image = *snapshot(*pager);
  ASSERT_OK(pager->close());
  pager = open_ok(sim);
  EXPECT_TRUE(pager->wal_mode());
  EXPECT_EQ(*snapshot(*pager), image);
}

// The switch commits page 1, so in a file made before store ids it is the
// commit that gives the file its id, on disk as soon as the switch stands.
// A change of page 1 pending outside a transaction commits later and keeps
// that id; a switch that fails gives none, and the next commit does.
TEST(WalSwitchTest, GivesAFileWithoutAStoreIdItsId) {
  struct Case {
    const char* name;
    bool page_1_pending;
    // Of the new journal's writes: 0 header, 1 records, 2 count, 3 count 0.
    std::optional<uint64_t> failing_journal_write;
    bool stands;
  };
  const Case cases[] = {
      {"page 1 clean", false, std::nullopt, true},
      {"page 1 changed outside a transaction", true, std::nullopt, true},
      {"the journal's records fail", false, 1, false},
      {"the journal's end fails", false, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CrashSimFileOps sim;
    {
      auto made = open_ok(sim);
      grow_to(*made, 6);
    }
    test::remove_store_id(sim, kPath);
    FaultFileOps faults(sim);
    auto pager = open_ok(faults);
    if (c.page_1_pending) ASSERT_OK(pager->append_page());
    if (c.failing_journal_write) {
      FaultFileOps::Rule rule;
      rule.kind = CallKind::Write;
      rule.path_suffix = ".journal";
      rule.nth = *c.failing_journal_write;
      faults.add_rule(rule);
      EXPECT_FALSE(pager->enable_wal_mode());
      faults.clear_rules();
    } else {
      ASSERT_OK(pager->enable_wal_mode());
    }
    EXPECT_EQ(pager->wal_mode(), c.stands);
    const StoreId switched = test::id_on_disk(sim, kPath);
    EXPECT_EQ(store_id_present(switched), c.stands);
    EXPECT_EQ(*pager->store_id(), switched);

    commit_pages(*pager, {4}, 40);
    const StoreId given = *pager->store_id();
    EXPECT_TRUE(store_id_present(given));
    if (c.stands) {
      EXPECT_EQ(given, switched);
    }
    ASSERT_OK(pager->close());
    pager = open_ok(sim);  // the log's frames into the main file
    EXPECT_EQ(test::id_on_disk(sim, kPath), given);
    EXPECT_EQ(*pager->store_id(), given);
  }
}

TEST_F(WalTest, CommitsAppendFramesAndReadsSeeTheNewestCommittedFrame) {
  const auto main_before = *sim_.contents(kPath);
  commit_pages(*pager_, {4, 5, 6}, 100);
  EXPECT_EQ(log_size(sim_), kWalHeaderSize + 3 * kWalFrameSize);
  commit_pages(*pager_, {5}, 200);
  EXPECT_EQ(log_size(sim_), kWalHeaderSize + 4 * kWalFrameSize);
  EXPECT_EQ(*sim_.contents(kPath), main_before) << "a log-mode commit wrote the main file";
  EXPECT_EQ(pager_->wal_frame_count(), 4u);

  // A commit without dirty pages appends nothing.
  ASSERT_OK(pager_->begin_write());
  ASSERT_OK(pager_->commit());
  EXPECT_EQ(pager_->wal_frame_count(), 4u);

  // The last frame of each commit carries the page count; others carry 0.
  const auto log = *sim_.contents(kLog);
  std::vector<uint32_t> commit_sizes;
  for (uint64_t off = kWalHeaderSize; off < log.size(); off += kWalFrameSize) {
    commit_sizes.push_back(get_u32(log.data() + off + 4));
  }
  EXPECT_EQ(commit_sizes, (std::vector<uint32_t>{0, 0, 12, 12}));

  // Reads of evicted pages come back from the log.
  pager_->set_cache_pages(0);
  for (uint32_t page_no : {4u, 5u, 6u}) {
    auto page = pager_->read_page(page_no);
    ASSERT_OK(page);
    PageBuf want = pattern_page((page_no == 5 ? 200 : 100) + page_no);
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + kUsableSize, page->begin())) << page_no;
  }
}

TEST_F(WalTest, RollbackForgetsDirtyPagesAndKeepsTheLog) {
  commit_pages(*pager_, {4}, 100);
  const auto log = *sim_.contents(kLog);
  ASSERT_OK(pager_->begin_write());
  ASSERT_OK(pager_->write_page(4, pattern_page(999)));
  ASSERT_OK(pager_->append_page());
  ASSERT_OK(pager_->rollback());
  EXPECT_EQ(*pager_->db_size(), 12u);
  auto page = pager_->read_page(4);
  ASSERT_OK(page);
  EXPECT_EQ(get_u32(page->data()), get_u32(pattern_page(104).data()));
  EXPECT_EQ(*sim_.contents(kLog), log);
}

TEST_F(WalTest, CheckpointCopiesFramesAndStartsANewGeneration) {
  commit_pages(*pager_, {4, 5, 13 - 1}, 100);
  ASSERT_OK(pager_->begin_write());
  auto appended = pager_->append_page();  // page 13 exists only in the log
  ASSERT_OK(appended);
  ASSERT_OK(pager_->write_page(*appended, pattern_page(300)));
  ASSERT_OK(pager_->commit());
  const auto before = parse_log_header(*sim_.contents(kLog));
  const StoreImage image = *snapshot(*pager_);
  const uint64_t size_before = log_size(sim_);

  ASSERT_OK(pager_->checkpoint());
  const auto after = parse_log_header(*sim_.contents(kLog));
  // The log is reused in place: it keeps its size, its old frames are
  // ignored under the new salts.
  EXPECT_EQ(log_size(sim_), size_before);
  EXPECT_TRUE(read_wal_tail(sim_, kLog, kPageSize)->pages.empty());
  // The new header is durable before any old frame is overwritten: behind an
  // old header, old frames cut by a new one would be an old commit that
  // recovery copies over the checkpointed pages.
  const auto durable = sim_.after_crash(CrashSimFileOps::CrashMode::PowerLoss, 0);
  EXPECT_EQ(parse_log_header(*durable->contents(kLog)).salt2, after.salt2);
  EXPECT_EQ(after.sequence, before.sequence + 1);
  EXPECT_EQ(after.salt1, before.salt1);
  EXPECT_NE(after.salt2, before.salt2);
  EXPECT_EQ(pager_->wal_frame_count(), 0u);
  EXPECT_EQ(sim_.contents(kPath)->size(), 13u * kPageSize);

  // An empty checkpoint changes nothing, not even the sequence.
  const auto log = *sim_.contents(kLog);
  ASSERT_OK(pager_->checkpoint());
  EXPECT_EQ(*sim_.contents(kLog), log);

  // The main file alone now holds the store.
  ASSERT_OK(pager_->close());
  pager_ = open_ok(sim_);
  EXPECT_EQ(*snapshot(*pager_), image);
}

// The commit that brings the log to exactly 1000 frames checkpoints; one that
// brings it to 999 does not.
TEST(WalAutoCheckpointTest, ThousandFramesCheckpointNineHundredNinetyNineDoNot) {
  struct Case {
    uint32_t frames;
    bool checkpoints;
  };
  for (const Case& c : {Case{999, false}, Case{1000, true}}) {
    CrashSimFileOps sim;
    auto pager = open_ok(sim);
    grow_to(*pager, 1003);
    ASSERT_OK(pager->enable_wal_mode());
    commit_pages(*pager, range(4, c.frames - 1), 1);
    EXPECT_EQ(pager->wal_frame_count(), c.frames - 1);
    commit_pages(*pager, {4}, 2);
    EXPECT_EQ(pager->wal_frame_count(), c.checkpoints ? 0u : c.frames) << c.frames;
    EXPECT_EQ(parse_log_header(*sim.contents(kLog)).sequence, c.checkpoints ? 1u : 0u) << c.frames;
    EXPECT_EQ(sim.contents(kLog)->size(), kWalHeaderSize + c.frames * kWalFrameSize);
    EXPECT_EQ(read_wal_tail(sim, kLog, kPageSize)->pages.size(), c.checkpoints ? 0u : c.frames - 1);
  }
}

TEST_F(WalTest, FailedAppendResetsTheLogPositionAndTheRetryOverwritesIt) {
  FaultFileOps faults(sim_);
  ASSERT_OK(pager_->close());
  pager_ = open_ok(faults);
  commit_pages(*pager_, {4}, 100);
  const StoreImage committed = *snapshot(*pager_);

  struct Case {
    CallKind kind;
    uint64_t nth;
    const char* what;
  };
  for (const Case& c : {Case{CallKind::Write, 1, "second frame write"}, Case{CallKind::SyncAll, 0, "log sync"}}) {
    ASSERT_OK(pager_->begin_write());
    for (uint32_t page_no : {5u, 6u, 7u}) ASSERT_OK(pager_->write_page(page_no, pattern_page(500 + page_no)));
    FaultFileOps::Rule rule;
    rule.kind = c.kind;
    rule.nth = c.nth;
    rule.path_suffix = "-wal";
    faults.add_rule(rule);
    EXPECT_FALSE(pager_->commit()) << c.what;
    faults.clear_rules();
    EXPECT_TRUE(pager_->in_txn()) << c.what;
    EXPECT_EQ(pager_->wal_frame_count(), 1u) << c.what;
    ASSERT_OK(pager_->rollback());
    EXPECT_EQ(*snapshot(*pager_), committed) << c.what;
  }
  // The failed commit's frames were cut off the log before the error was
  // reported; the next commit appends at the committed end.
  EXPECT_EQ(sim_.contents(kLog)->size(), kWalHeaderSize + kWalFrameSize);
  commit_pages(*pager_, {5, 6}, 600);
  EXPECT_EQ(pager_->wal_frame_count(), 3u);
  EXPECT_EQ(sim_.contents(kLog)->size(), kWalHeaderSize + 3 * kWalFrameSize);
  const StoreImage image = *snapshot(*pager_);
  ASSERT_OK(pager_->close());
  pager_ = open_ok(sim_);
  EXPECT_EQ(*snapshot(*pager_), image);
}

// The log sync fails and so does cutting the failed commit's frames off:
// they might be a valid commit on disk, so the writer refuses to append
// behind them until the store is reopened.
TEST_F(WalTest, AFailedCommitThatCannotBeCutOffStopsFurtherCommits) {
  FaultFileOps faults(sim_);
  ASSERT_OK(pager_->close());
  pager_ = open_ok(faults);
  for (CallKind second : {CallKind::Truncate, CallKind::SyncAll}) {
    FaultFileOps::Rule sync_rule;
    sync_rule.kind = CallKind::SyncAll;
    sync_rule.path_suffix = "-wal";
    faults.add_rule(sync_rule);
    FaultFileOps::Rule cut_rule;
    cut_rule.kind = second;
    cut_rule.path_suffix = "-wal";
    cut_rule.nth = second == CallKind::SyncAll ? 1 : 0;
    faults.add_rule(cut_rule);
    ASSERT_OK(pager_->begin_write());
    ASSERT_OK(pager_->write_page(5, pattern_page(55)));
    EXPECT_FALSE(pager_->commit());
    faults.clear_rules();
    ASSERT_OK(pager_->rollback());
    ASSERT_OK(pager_->begin_write());
    ASSERT_OK(pager_->write_page(6, pattern_page(66)));
    EXPECT_ERR_TEXT(pager_->commit(),
                    "integrity violation: wal append: the frames of a failed commit could not be cut off the log; "
                    "reopen the store");
    ASSERT_OK(pager_->rollback());
    ASSERT_OK(pager_->close());
    pager_ = open_ok(faults);
    commit_pages(*pager_, {7}, 70);
  }
}

// The commit is durable once the log is synced: a checkpoint that fails
// afterwards must not turn it into a failure, and is retried next time.
TEST(WalAutoCheckpointTest, FailedCheckpointDoesNotFailTheDurableCommitAndIsRetried) {
  struct Case {
    CallKind kind;
    std::string suffix;
    const char* what;
  };
  const std::vector<Case> cases = {
      {CallKind::SyncAll, ".qel", "main-file sync (before the new generation)"},
      {CallKind::Write, "-wal", "new header write (after the main file is synced)"},
      {CallKind::SyncData, "-wal", "log sync (after the new header)"},
  };
  for (const Case& c : cases) {
    CrashSimFileOps sim;
    FaultFileOps faults(sim);
    auto pager = open_ok(faults);
    grow_to(*pager, 1003);
    ASSERT_OK(pager->enable_wal_mode());
    commit_pages(*pager, range(4, 999), 1);
    FaultFileOps::Rule rule;
    rule.kind = c.kind;
    rule.path_suffix = c.suffix;
    // The log's frame writes come first in a commit; aim at the header write.
    rule.nth = c.kind == CallKind::Write ? 1 : 0;
    // Data-only log syncs: the checkpoint's first (the commit grew the log
    // and took a full one), then the new header's.
    if (c.kind == CallKind::SyncData) rule.nth = 1;
    rule.err = EIO;
    faults.add_rule(rule);
    ASSERT_OK(pager->begin_write());
    ASSERT_OK(pager->write_page(4, pattern_page(7)));
    EXPECT_TRUE(pager->commit()) << c.what;
    EXPECT_EQ(faults.fired_count(), 1) << c.what;
    faults.clear_rules();
    EXPECT_FALSE(pager->in_txn());
    // The next commit appends under the header that is really in the file,
    // after finishing the checkpoint if it had not got that far.
    commit_pages(*pager, {5, 6}, 9);
    const auto log = *sim.contents(kLog);
    const auto header = parse_log_header(log);
    const uint64_t frames = pager->wal_frame_count().value_or(0);
    for (uint64_t off = kWalHeaderSize; off < kWalHeaderSize + frames * kWalFrameSize; off += kWalFrameSize) {
      EXPECT_EQ(get_u32(log.data() + off + 8), header.salt1) << c.what;
      EXPECT_EQ(get_u32(log.data() + off + 12), header.salt2) << c.what;
    }
    EXPECT_LE(log.size(), kWalReuseLimit) << c.what;
    const StoreImage image = *snapshot(*pager);
    // After a power cut (only synced state), every acknowledged commit is there.
    pager.reset();
    auto disk = sim.after_crash(CrashSimFileOps::CrashMode::PowerLoss, 0);
    auto reopened = open_ok(*disk);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(*snapshot(*reopened), image) << c.what;
  }
}

TEST_F(WalTest, CommitAfterCloseHasNoWriter) {
  ASSERT_OK(pager_->begin_write());
  ASSERT_OK(pager_->write_page(4, pattern_page(1)));
  ASSERT_OK(pager_->close());
  EXPECT_ERR_TEXT(pager_->commit(), "integrity violation: commit: WAL mode without a writer");
  ASSERT_OK(pager_->checkpoint());  // no log: nothing to do
}

// ---------------------------------------------------------------- recovery

// A store in log mode whose main file holds pages 1..6 with pattern 1, and a
// forged log beside it.
struct Forged {
  CrashSimFileOps sim;
  std::vector<uint8_t> main;
  explicit Forged(const std::vector<uint8_t>& log) { build(log); }
  void build(const std::vector<uint8_t>& log) {
    {
      auto pager = open_ok(sim);
      grow_to(*pager, 6);
      commit_pages(*pager, range(4, 3), 1);
      ASSERT_OK(pager->enable_wal_mode());
    }
    main = *sim.contents(kPath);
    sim.put_file(kLog, log);
  }
};

uint32_t first_word(Pager& pager, uint32_t page_no) {
  auto page = pager.read_page(page_no);
  EXPECT_TRUE(page) << page.error().display();
  return page ? get_u32(page->data()) : 0;
}

TEST(WalRecoveryTest, OpenCopiesExactlyTheCommittedFrames) {
  const uint32_t s1 = 11, s2 = 22;
  const auto w = [](uint32_t seed) { return get_u32(pattern_page(seed).data()); };
  struct Case {
    const char* what;
    std::vector<uint8_t> log;
    std::vector<std::pair<uint32_t, uint32_t>> expect;  // page -> seed of its image
    bool header_valid = true;
  };
  const std::vector<Case> cases = {
      {"two commits, the same page twice: the later frame wins",
       LogBuilder(0, s1, s2)
           .frame(4, 0, pattern_page(40))
           .frame(5, 6, pattern_page(50))
           .frame(4, 6, pattern_page(41))
           .bytes(),
       {{4, 41}, {5, 50}, {6, 1 + 6}}},
      {"torn tail: the last commit lacks its commit frame",
       LogBuilder(0, s1, s2)
           .frame(4, 6, pattern_page(40))
           .frame(5, 0, pattern_page(50))
           .frame(6, 0, pattern_page(60))
           .bytes(),
       {{4, 40}, {5, 1 + 5}, {6, 1 + 6}}},
      {"a frame under an earlier generation's salts stops the scan",
       LogBuilder(1, s1, s2).frame(4, 6, pattern_page(40)).frame(5, 6, pattern_page(50), false, {{s1, s2 - 1}}).bytes(),
       {{4, 40}, {5, 1 + 5}}},
      {"a broken chain stops the scan",
       LogBuilder(0, s1, s2)
           .frame(4, 6, pattern_page(40))
           .frame(5, 6, pattern_page(50), true)
           .frame(6, 6, pattern_page(60))
           .bytes(),
       {{4, 40}, {5, 1 + 5}, {6, 1 + 6}}},
      {"a frame for page 0 stops the scan",
       LogBuilder(0, s1, s2)
           .frame(4, 6, pattern_page(40))
           .frame(0, 6, pattern_page(50))
           .frame(5, 6, pattern_page(51))
           .bytes(),
       {{4, 40}, {5, 1 + 5}}},
      {"a short last frame", LogBuilder(0, s1, s2).frame(4, 6, pattern_page(40)).garbage(8000).bytes(), {{4, 40}}},
      {"page size 4096 in the header: nothing copied",
       LogBuilder(0, s1, s2, 4096).frame(4, 6, pattern_page(40)).bytes(),
       {{4, 1 + 4}},
       false},
      {"header shorter than 32 bytes", std::vector<uint8_t>(20, 0x37), {{4, 1 + 4}}, false},
  };
  for (const Case& c : cases) {
    Forged forged(c.log);
    auto pager = open_ok(forged.sim);
    ASSERT_TRUE(pager) << c.what;
    for (const auto& [page_no, seed] : c.expect) EXPECT_EQ(first_word(*pager, page_no), w(seed)) << c.what;
    // A log with a valid header keeps its file under a new generation, in
    // which none of the old frames is valid; any other log starts afresh.
    const auto log = *forged.sim.contents(kLog);
    const auto header = parse_log_header(log);
    if (c.header_valid) {
      EXPECT_EQ(log.size(), c.log.size()) << c.what;
      EXPECT_EQ(header.salt1, s1) << c.what;
      EXPECT_NE(header.salt2, s2) << c.what;
      EXPECT_EQ(header.sequence, parse_log_header(c.log).sequence + 1) << c.what;
    } else {
      EXPECT_EQ(log.size(), kWalHeaderSize) << c.what;
    }
    EXPECT_TRUE(read_wal_tail(forged.sim, kLog, kPageSize)->pages.empty()) << c.what;
    EXPECT_EQ(pager->wal_frame_count(), 0u) << c.what;
    // The frame for page 0 never reached offset (0 - 1) * 8192.
    EXPECT_LE(forged.sim.contents(kPath)->size(), 6u * kPageSize) << c.what;
  }
}

// Only "not found" means there is no log; any other error must keep the log
// and fail the open, or a transient error would destroy committed frames.
TEST(WalRecoveryTest, IoErrorsFailTheOpenAndKeepTheLog) {
  const auto log = LogBuilder(0, 1, 2).frame(4, 6, pattern_page(40)).bytes();
  for (CallKind kind : {CallKind::Open, CallKind::Read, CallKind::Length}) {
    Forged forged(log);
    FaultFileOps faults(forged.sim);
    FaultFileOps::Rule rule;
    rule.kind = kind;
    rule.path_suffix = "-wal";
    rule.err = EIO;
    faults.add_rule(rule);
    auto pager = Pager::open(kPath, faults);
    ASSERT_FALSE(pager) << io::testing::call_kind_name(kind);
    EXPECT_TRUE(pager.error().is_io());
    EXPECT_EQ(*forged.sim.contents(kLog), log) << io::testing::call_kind_name(kind);
    EXPECT_EQ(*forged.sim.contents(kPath), forged.main);
    faults.clear_rules();
    auto again = open_ok(faults);
    ASSERT_TRUE(again);
    EXPECT_EQ(first_word(*again, 4), get_u32(pattern_page(40).data()));
  }
}

}  // namespace
}  // namespace qel::store

// Write transactions in rollback-journal mode: the order of writes and syncs,
// what gets journaled, rollback, and every failure of a commit.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/io/testing/crash_sim_file_ops.h"
#include "common/io/testing/fault_file_ops.h"
#include "pager_test_util.h"
#include "store/btree/cursor.h"
#include "store/btree/split.h"
#include "store/freelist.h"
#include "store/journal.h"

namespace qel::store {
namespace {

using io::testing::Call;
using io::testing::CallKind;
using io::testing::CrashSimFileOps;
using io::testing::FaultFileOps;
using test::id_on_disk;
using test::pattern_page;
using test::remove_store_id;
using test::snapshot;
using test::StoreImage;

const std::string kPath = "/db/store.qel";
const std::string kJournal = "/db/store.qel.journal";

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }
  void set(const char* value) {
    if (value) {
      ::setenv(name_, value, 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The durable calls of a sequence, as "kind path@offset" lines.
std::vector<std::string> durable_calls(const std::vector<Call>& calls) {
  std::vector<std::string> out;
  for (const Call& call : calls) {
    switch (call.kind) {
      case CallKind::Write: out.push_back(std::string("write ") + call.path + "@" + std::to_string(call.offset)); break;
      case CallKind::SyncData:
      case CallKind::SyncAll:
      case CallKind::SyncDir:
      case CallKind::Remove:
      case CallKind::Truncate:
        out.push_back(std::string(io::testing::call_kind_name(call.kind)) + " " + call.path);
        break;
      default: break;
    }
  }
  return out;
}

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    faults_ = std::make_unique<FaultFileOps>(sim_);
    auto pager = Pager::open(kPath, *faults_);
    ASSERT_OK(pager);
    pager_ = std::move(*pager);
    // Committed state A: pages 4..6.
    ASSERT_OK(pager_->begin_write());
    for (uint32_t seed = 0; seed < 3; ++seed) {
      auto page_no = pager_->append_page();
      ASSERT_OK(page_no);
      ASSERT_OK(pager_->write_page(*page_no, pattern_page(seed)));
    }
    ASSERT_OK(pager_->commit());
    state_a_ = *snapshot(*pager_);
    faults_->clear_calls();
  }

  // Stages B: rewrites page 4 and appends page 7.
  void stage_b() {
    ASSERT_OK(pager_->begin_write());
    ASSERT_OK(pager_->write_page(4, pattern_page(40)));
    auto page_no = pager_->append_page();
    ASSERT_OK(page_no);
    ASSERT_OK(pager_->write_page(*page_no, pattern_page(41)));
  }

  // What a fresh process finds on disk after a power cut now.
  StoreImage disk_state() {
    auto disk = sim_.after_crash(CrashSimFileOps::CrashMode::PowerLoss, 0);
    auto pager = Pager::open(kPath, *disk);
    EXPECT_TRUE(pager) << pager.error().display();
    if (!pager) return {};
    return *snapshot(**pager);
  }

  // A journal whose record count is not 0: a crash now would replay it.
  bool hot_journal() {
    auto journal = sim_.contents(kJournal);
    return journal && journal->size() >= kJournalHeaderSize && get_u32(journal->data() + kJournalCountOffset) != 0;
  }

  // Closes and reopens the pager: no journal file is kept open any more.
  void reopen() {
    ASSERT_OK(pager_->close());
    pager_.reset();
    auto pager = Pager::open(kPath, *faults_);
    ASSERT_OK(pager);
    pager_ = std::move(*pager);
    EXPECT_FALSE(sim_.exists(kJournal));
    faults_->clear_calls();
  }

  CrashSimFileOps sim_;
  std::unique_ptr<FaultFileOps> faults_;
  std::unique_ptr<Pager> pager_;
  StoreImage state_a_;
};

// The commit protocol: records, sync, count, sync, pages, sync, count 0,
// sync, on the journal file kept open from the last commit (no open, no
// removal, no directory sync). A sync after the file grew follows
// MORVA_FSYNC_MODE; one within the durable size is a data-only flush.
TEST_F(TransactionTest, CommitFollowsTheJournalProtocolAndTheFsyncModeOfEachSync) {
  struct Case {
    const char* mode;  // nullptr = unset
    const char* sync;
  };
  const Case cases[] = {{nullptr, "sync_all"}, {"fast", "sync_data"}, {"FAST", "sync_all"},
                        {"fast ", "sync_all"}, {"", "sync_all"},      {"fast", "sync_data"}};
  ScopedEnv env("MORVA_FSYNC_MODE", nullptr);
  uint32_t seed = 100;
  uint32_t count = 6;
  for (size_t idx = 0; idx < std::size(cases); ++idx) {
    const Case& c = cases[idx];
    env.set(c.mode);
    faults_->clear_calls();
    // One more page each time: the journal and the main file both grow.
    ASSERT_OK(pager_->begin_write());
    std::vector<uint32_t> written = {1};
    for (uint32_t page_no = 4; page_no <= 4 + idx; ++page_no) {
      ASSERT_OK(pager_->write_page(page_no, pattern_page(seed++)));
      written.push_back(page_no);
    }
    auto appended = pager_->append_page();
    ASSERT_OK(appended);
    ASSERT_EQ(*appended, ++count);
    written.push_back(count);
    ASSERT_OK(pager_->commit());
    const std::string sync = c.sync;
    std::vector<std::string> expected = {"write " + kJournal + "@16", sync + " " + kJournal,
                                         "write " + kJournal + "@12", "sync_data " + kJournal};
    for (uint32_t page_no : written) expected.push_back("write " + kPath + "@" + std::to_string(page_offset(page_no)));
    for (const std::string& call : {sync + " " + kPath, "write " + kJournal + "@12", "sync_data " + kJournal}) {
      expected.push_back(call);
    }
    EXPECT_EQ(durable_calls(faults_->calls()), expected) << "MORVA_FSYNC_MODE=" << (c.mode ? c.mode : "(unset)");
  }
  // Nothing grows: every sync is data-only, also with full syncs asked for.
  env.set(nullptr);
  faults_->clear_calls();
  ASSERT_OK(pager_->begin_write());
  ASSERT_OK(pager_->write_page(5, pattern_page(seed++)));
  ASSERT_OK(pager_->commit());
  const std::vector<std::string> expected = {
      "write " + kJournal + "@16", "sync_data " + kJournal,     "write " + kJournal + "@12",
      "sync_data " + kJournal,     "write " + kPath + "@0",     "write " + kPath + "@32768",
      "sync_data " + kPath,        "write " + kJournal + "@12", "sync_data " + kJournal};
  EXPECT_EQ(durable_calls(faults_->calls()), expected);
  for (const Call& call : faults_->calls()) {
    EXPECT_NE(call.kind, CallKind::Open) << call.path;
    if (call.kind == CallKind::Write && call.offset == 12) {
      EXPECT_EQ(call.size, 4u);
    }
  }
  EXPECT_FALSE(hot_journal());
}

// A transaction that writes nothing costs no I/O at all: no journal, no
// sync, in a commit as in a rollback; a read inside it is only a read.
TEST_F(TransactionTest, EmptyTransactionsDoNoIo) {
  for (bool commit : {true, false}) {
    ASSERT_OK(pager_->begin_write());
    ASSERT_OK(pager_->read_page(4));
    ASSERT_OK(commit ? pager_->commit() : pager_->rollback());
    EXPECT_FALSE(pager_->in_txn());
    EXPECT_EQ(durable_calls(faults_->calls()), std::vector<std::string>{}) << (commit ? "commit" : "rollback");
    for (const Call& call : faults_->calls()) EXPECT_NE(call.kind, CallKind::Open) << call.path;
  }
  EXPECT_EQ(disk_state(), state_a_);
}

// The journal is made at the first page write of a transaction. When that
// fails, the write fails and changes nothing; the transaction stays open
// and the next write makes the journal.
TEST_F(TransactionTest, JournalCreationFailingAtTheFirstWriteFailsOnlyThatWrite) {
  reopen();
  ASSERT_OK(pager_->begin_write());
  FaultFileOps::Rule rule;
  rule.kind = CallKind::SyncDir;
  faults_->add_rule(rule);
  EXPECT_ERR_TEXT(pager_->write_page(4, pattern_page(44)), std::string("io error: ") + std::strerror(EIO));
  faults_->clear_rules();
  EXPECT_TRUE(pager_->in_txn());
  EXPECT_EQ(pager_->dirty_page_count(), 0u);
  ASSERT_OK(pager_->write_page(5, pattern_page(55)));
  ASSERT_OK(pager_->commit());
  StoreImage expected = state_a_;
  auto page5 = pattern_page(55);
  expected[5] = PageBuf(page5.begin(), page5.begin() + kUsableSize);
  StoreImage got = disk_state();
  got.erase(1);
  expected.erase(1);
  EXPECT_EQ(got, expected);
}

TEST_F(TransactionTest, EachPageIsJournaledOnceWithItsCommittedImage) {
  ASSERT_OK(pager_->write_page(6, pattern_page(60)));  // dirty before the transaction
  ASSERT_OK(pager_->begin_write());
  ASSERT_OK(pager_->write_page(4, pattern_page(50)));
  ASSERT_OK(pager_->write_page(4, pattern_page(51)));
  ASSERT_OK(pager_->write_page(5, pattern_page(52)));
  auto appended = pager_->append_page();  // journals page 1, not the new page
  ASSERT_OK(appended);
  ASSERT_OK(pager_->write_page(*appended, pattern_page(53)));
  // Crash the commit right after its commit point (records, sync, count,
  // sync; the fifth call is the first main-file write) to look at the journal.
  sim_.crash_at_call(4);
  EXPECT_FALSE(pager_->commit());
  auto disk = sim_.after_crash(CrashSimFileOps::CrashMode::PowerLoss, 0);
  auto journal = disk->contents(kJournal);
  ASSERT_TRUE(journal);
  const uint32_t n = get_u32(journal->data() + 12);
  ASSERT_EQ(n, 4u);  // pages 6, 4, 5 and 1; never the appended page
  ASSERT_EQ(journal->size(), 16 + n * kJournalRecordSize + 8);
  std::map<uint32_t, PageBuf> records;
  for (uint32_t rec_idx = 0; rec_idx < n; ++rec_idx) {
    const uint8_t* rec = journal->data() + 16 + rec_idx * kJournalRecordSize;
    records[get_u32(rec)] = PageBuf(rec + 4, rec + 4 + kPageSize);
  }
  ASSERT_EQ(records.size(), 4u);
  for (uint32_t page_no : {1u, 4u, 5u, 6u}) {
    ASSERT_TRUE(records.contains(page_no)) << page_no;
    PageBuf usable(records[page_no].begin(), records[page_no].begin() + kUsableSize);
    EXPECT_EQ(usable, state_a_.at(page_no)) << "before-image of page " << page_no;
  }
  // Replaying it gives back state A.
  auto reopened = Pager::open(kPath, *disk);
  ASSERT_OK(reopened);
  EXPECT_EQ(*snapshot(**reopened), state_a_);
}

TEST_F(TransactionTest, RollbackRestoresTheCommittedViewAndPageCount) {
  stage_b();
  EXPECT_EQ(*pager_->db_size(), 7u);
  ASSERT_OK(pager_->rollback());
  EXPECT_FALSE(pager_->in_txn());
  EXPECT_EQ(*snapshot(*pager_), state_a_);
  EXPECT_FALSE(hot_journal());
  // Nothing to roll back, nothing to checkpoint in journal mode.
  ASSERT_OK(pager_->rollback());
  ASSERT_OK(pager_->checkpoint());
  EXPECT_EQ(*snapshot(*pager_), state_a_);
  EXPECT_EQ(disk_state(), state_a_);
}

TEST_F(TransactionTest, TransactionStateErrors) {
  EXPECT_ERR_TEXT(pager_->commit(), "integrity violation: commit: no transaction is open");
  ASSERT_OK(pager_->begin_write());
  EXPECT_ERR_TEXT(pager_->begin_write(), "integrity violation: begin_write: a transaction is already open");
  ASSERT_OK(pager_->rollback());
  ASSERT_OK(pager_->begin_write());
  ASSERT_OK(pager_->commit());
}

// A failed begin leaves no transaction behind: the writes that follow are
// plain writes outside a transaction, and the next begin/commit carries
// them atomically.
TEST_F(TransactionTest, FailedBeginLeavesNoTransactionOpen) {
  struct Case {
    const char* name;
    CallKind kind;
    std::string suffix;
  };
  const Case cases[] = {{"journal open", CallKind::Open, ".journal"},
                        {"journal header write", CallKind::Write, ".journal"},
                        {"directory sync", CallKind::SyncDir, ""}};
  uint32_t seed = 300;
  for (const Case& c : cases) {
    reopen();  // no journal kept open: begin has to create it
    // A page dirtied outside a transaction makes begin_write journal it, so
    // the journal is made at begin.
    ASSERT_OK(pager_->write_page(5, pattern_page(seed)));
    FaultFileOps::Rule rule;
    rule.kind = c.kind;
    rule.path_suffix = c.suffix;
    rule.err = ENOSPC;
    faults_->clear_rules();
    faults_->add_rule(rule);
    auto begun = pager_->begin_write();
    ASSERT_FALSE(begun) << c.name;
    EXPECT_EQ(begun.error().display(), std::string("io error: ") + std::strerror(ENOSPC)) << c.name;
    EXPECT_FALSE(pager_->in_txn()) << c.name;
    faults_->clear_rules();
    ASSERT_OK(pager_->begin_write());
    ASSERT_OK(pager_->commit());
    auto page = pager_->read_page(5);
    ASSERT_OK(page);
    PageBuf expected = pattern_page(seed++);
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + kUsableSize, page->begin())) << c.name;
  }
}

// Every step of a commit failing once: the commit reports the error, the
// transaction is over, the cache and the disk both hold the last commit, no
// journal is left behind, and the pager goes on working.
TEST_F(TransactionTest, EveryFailedCommitStepLeavesTheLastCommitEverywhere) {
  struct Case {
    const char* name;
    CallKind kind;
    std::string suffix;
    uint64_t nth;
    FaultFileOps::Effect effect;
    int err;
    const char* text;  // nullptr: the errno's text
  };
  using E = FaultFileOps::Effect;
  // Data-only syncs everywhere, whether the file grew or not.
  ScopedEnv env("MORVA_FSYNC_MODE", "fast");
  const Case cases[] = {
      {"records write", CallKind::Write, ".journal", 0, E::Errno, ENOSPC, nullptr},
      {"records write moves nothing", CallKind::Write, ".journal", 0, E::ZeroWrite, 0,
       "io error: failed to write whole buffer"},
      {"first journal sync", CallKind::SyncData, ".journal", 0, E::Errno, EIO, nullptr},
      {"count write", CallKind::Write, ".journal", 1, E::Errno, EIO, nullptr},
      {"second journal sync", CallKind::SyncData, ".journal", 1, E::Errno, EIO, nullptr},
      {"first page write", CallKind::Write, ".qel", 0, E::Errno, ENOSPC, nullptr},
      {"last page write", CallKind::Write, ".qel", 2, E::Errno, EIO, nullptr},
      {"main sync", CallKind::SyncData, ".qel", 0, E::Errno, EIO, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stage_b();
    faults_->clear_rules();
    FaultFileOps::Rule rule;
    rule.kind = c.kind;
    rule.path_suffix = c.suffix;
    rule.nth = c.nth;
    rule.effect = c.effect;
    rule.err = c.err;
    faults_->add_rule(rule);
    auto committed = pager_->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(faults_->fired_count(), 1);
    EXPECT_EQ(committed.error().display(),
              c.text ? std::string(c.text) : std::string("io error: ") + std::strerror(c.err));
    faults_->clear_rules();
    EXPECT_FALSE(pager_->in_txn());
    EXPECT_EQ(*snapshot(*pager_), state_a_);
    EXPECT_FALSE(hot_journal());
    EXPECT_EQ(sim_.contents(kPath)->size(), 6u * kPageSize) << "appended page left in the main file";
    EXPECT_EQ(disk_state(), state_a_);
  }
  // And the pager still commits.
  stage_b();
  ASSERT_OK(pager_->commit());
  EXPECT_EQ(disk_state(), *snapshot(*pager_));
}

// Once the journal's count 0 is being written the commit is final: a failure
// of that write or of its sync is reported, but nothing is undone (an undo
// racing a zero that may already be on disk could not be repaired by a crash
// in its middle). The cache holds the new state, a process crash finds it on
// disk, a power cut may leave the hot journal to roll the whole commit back,
// and the pager goes on with a new journal.
TEST_F(TransactionTest, TheJournalsEndFailingKeepsTheCommit) {
  ScopedEnv env("MORVA_FSYNC_MODE", "fast");
  struct Case {
    const char* name;
    CallKind kind;
    uint64_t nth;
  };
  uint32_t seed = 500;
  for (const Case& c : {Case{"zero count write", CallKind::Write, 2}, Case{"its sync", CallKind::SyncData, 2}}) {
    SCOPED_TRACE(c.name);
    const StoreImage before = *snapshot(*pager_);
    ASSERT_OK(pager_->begin_write());
    ASSERT_OK(pager_->write_page(4, pattern_page(seed++)));
    ASSERT_OK(pager_->write_page(*pager_->append_page(), pattern_page(seed++)));
    StoreImage staged = *snapshot(*pager_);
    put_u32(staged[1].data() + kHeaderCommitCounterOffset, *pager_->read_header_u32(kHeaderCommitCounterOffset) + 1);
    FaultFileOps::Rule rule;
    rule.kind = c.kind;
    rule.nth = c.nth;
    rule.path_suffix = ".journal";
    faults_->add_rule(rule);
    EXPECT_ERR_TEXT(pager_->commit(), std::string("io error: ") + std::strerror(EIO));
    faults_->clear_rules();
    EXPECT_FALSE(pager_->in_txn());
    EXPECT_EQ(pager_->dirty_page_count(), 0u);
    EXPECT_EQ(*snapshot(*pager_), staged);
    {
      auto disk = sim_.after_crash(CrashSimFileOps::CrashMode::ProcessCrash, 0);
      auto pager = Pager::open(kPath, *disk);
      ASSERT_OK(pager);
      EXPECT_EQ(*snapshot(**pager), staged);
    }
    const StoreImage after_power_cut = disk_state();
    EXPECT_TRUE(after_power_cut == staged || after_power_cut == before);
    ASSERT_OK(pager_->begin_write());
    ASSERT_OK(pager_->write_page(5, pattern_page(seed++)));
    ASSERT_OK(pager_->commit());
    EXPECT_EQ(disk_state(), *snapshot(*pager_));
    EXPECT_FALSE(hot_journal());
  }
}

// A page appended outside any transaction makes page 1 dirty with a count
// that includes it; the transaction that then begins must not treat it as
// committed (its before-image would be read past the end of the file), and
// a rollback must not keep it.
TEST_F(TransactionTest, APageAppendedOutsideATransactionHasNoCommittedImage) {
  auto appended = pager_->append_page();
  ASSERT_OK(appended);
  ASSERT_EQ(*appended, 7u);
  ASSERT_OK(pager_->write_page(7, pattern_page(70)));
  ASSERT_OK(pager_->begin_write());
  ASSERT_OK(pager_->write_page(7, pattern_page(71)));
  ASSERT_OK(pager_->write_page(4, pattern_page(72)));
  ASSERT_OK(pager_->rollback());
  EXPECT_EQ(*pager_->db_size(), 6u);
  EXPECT_EQ(*snapshot(*pager_), state_a_);
  EXPECT_EQ(sim_.contents(kPath)->size(), 6u * kPageSize);

  ASSERT_OK(pager_->append_page());
  ASSERT_OK(pager_->write_page(7, pattern_page(80)));
  ASSERT_OK(pager_->begin_write());
  ASSERT_OK(pager_->write_page(7, pattern_page(81)));
  ASSERT_OK(pager_->commit());
  EXPECT_EQ(*pager_->db_size(), 7u);
  EXPECT_EQ(disk_state(), *snapshot(*pager_));
}

// Short transfers and interrupted calls are retried by the I/O loops and are
// invisible to the commit.
TEST_F(TransactionTest, ShortAndInterruptedTransfersAreRetried) {
  for (auto effect : {FaultFileOps::Effect::ShortWrite, FaultFileOps::Effect::Interrupted}) {
    stage_b();
    faults_->clear_rules();
    FaultFileOps::Rule write_rule;
    write_rule.kind = CallKind::Write;
    write_rule.effect = effect;
    write_rule.sticky = effect == FaultFileOps::Effect::ShortWrite;  // EINTR once, short always
    faults_->add_rule(write_rule);
    ASSERT_OK(pager_->commit());
    faults_->clear_rules();
    const StoreImage committed = *snapshot(*pager_);
    EXPECT_EQ(disk_state(), committed);
    ASSERT_OK(pager_->begin_write());
    ASSERT_OK(pager_->write_page(4, pattern_page(0)));
    ASSERT_OK(pager_->write_header_u32(kHeaderPageCountOffset, 6));
    ASSERT_OK(pager_->commit());
  }
}

// The commit fails after its commit point and the rollback cannot write the
// before-images back either: the transaction stays open and refuses more
// writes until a rollback succeeds; a process that dies instead leaves a hot
// journal that the next open replays.
TEST_F(TransactionTest, FailedCommitWhoseUndoAlsoFailsStaysOpenUntilRolledBack) {
  stage_b();
  FaultFileOps::Rule rule;
  rule.kind = CallKind::SyncAll;
  rule.path_suffix = ".qel";
  rule.sticky = true;  // the main file cannot be synced, not even by the undo
  faults_->add_rule(rule);
  EXPECT_FALSE(pager_->commit());
  EXPECT_TRUE(pager_->in_txn());
  EXPECT_TRUE(sim_.exists(kJournal));
  EXPECT_ERR_TEXT(pager_->write_page(5, pattern_page(9)),
                  "integrity violation: write_page: a failed commit must be rolled back first");
  EXPECT_ERR_TEXT(pager_->commit(), "integrity violation: commit: a failed commit must be rolled back first");
  EXPECT_ERR_TEXT(pager_->begin_write(), "integrity violation: begin_write: a transaction is already open");

  // A crash now: the journal is hot and recovery restores A.
  {
    auto disk = sim_.after_crash(CrashSimFileOps::CrashMode::ProcessCrash, 0);
    auto pager = Pager::open(kPath, *disk);
    ASSERT_OK(pager);
    EXPECT_EQ(*snapshot(**pager), state_a_);
  }
  faults_->clear_rules();
  ASSERT_OK(pager_->rollback());
  EXPECT_FALSE(pager_->in_txn());
  EXPECT_FALSE(hot_journal());
  EXPECT_EQ(*snapshot(*pager_), state_a_);
  EXPECT_EQ(disk_state(), state_a_);
}

// The failed commit leaves its pages dirty in the cache. An insert whose leaf
// is one of them, and which would go into that leaf in place, is refused too,
// and leaves the leaf as it was.
TEST_F(TransactionTest, FailedCommitRefusesInsertsIntoItsDirtyLeaves) {
  ASSERT_OK(pager_->begin_write());
  auto root = pager_->append_page();
  ASSERT_OK(root);
  ASSERT_OK(write_empty_leaf(*pager_, *root));
  ASSERT_OK(pager_->commit());
  const Bytes value(100, 7);
  ASSERT_OK(pager_->begin_write());
  ASSERT_OK(tree_insert(*pager_, *root, 1, value));
  ASSERT_OK(tree_insert(*pager_, *root, 2, value));                      // the leaf, dirty, changed in place
  for (const CallKind kind : {CallKind::SyncAll, CallKind::SyncData}) {  // no undo can reach the disk
    FaultFileOps::Rule rule;
    rule.kind = kind;
    rule.path_suffix = ".qel";
    rule.sticky = true;
    faults_->add_rule(rule);
  }
  EXPECT_FALSE(pager_->commit());
  ASSERT_TRUE(pager_->in_txn());
  const PageBuf leaf = *pager_->read_page(*root);
  for (const int64_t key : {3, 2}) {  // a new key, then a replaced one
    EXPECT_ERR_TEXT(tree_insert(*pager_, *root, key, value),
                    "integrity violation: write_page: a failed commit must be rolled back first");
  }
  EXPECT_EQ(*pager_->read_page(*root), leaf);
  faults_->clear_rules();
  ASSERT_OK(pager_->rollback());
  auto rows = tree_full_scan(*pager_, *root);
  ASSERT_OK(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(TransactionTest, RollbackWhoseLengthQueryFailsStillRestoresTheCache) {
  stage_b();
  FaultFileOps::Rule rule;
  rule.kind = CallKind::Length;
  rule.err = EIO;
  faults_->add_rule(rule);
  EXPECT_ERR_TEXT(pager_->rollback(), std::string("io error: ") + std::strerror(EIO));
  faults_->clear_rules();
  EXPECT_FALSE(pager_->in_txn());
  EXPECT_EQ(*snapshot(*pager_), state_a_);
  EXPECT_FALSE(hot_journal());
  ASSERT_OK(pager_->begin_write());
  ASSERT_OK(pager_->write_page(5, *pager_->read_page(5)));
  ASSERT_OK(pager_->commit());
  EXPECT_FALSE(hot_journal());
  StoreImage disk = disk_state();
  disk.erase(1);  // the header's commit counter moved
  StoreImage expected = state_a_;
  expected.erase(1);
  EXPECT_EQ(disk, expected);
}

TEST(PagerOpenTest, AFileThatCannotBeOpenedGivesTheSystemText) {
  CrashSimFileOps sim;
  FaultFileOps faults(sim);
  FaultFileOps::Rule rule;
  rule.kind = CallKind::Open;
  rule.err = EACCES;
  faults.add_rule(rule);
  EXPECT_ERR_TEXT(Pager::open(kPath, faults), std::string("io error: ") + std::strerror(EACCES));
  EXPECT_FALSE(sim.exists(kPath));
}

TEST_F(TransactionTest, CommitRefusesAPageBeyondThePageCount) {
  ASSERT_OK(pager_->begin_write());
  ASSERT_OK(pager_->write_page(9, pattern_page(9)));  // the count is 6
  EXPECT_ERR_TEXT(pager_->commit(), "integrity violation: commit: page 9 is beyond the page count 6");
  EXPECT_FALSE(pager_->in_txn());
  EXPECT_EQ(sim_.contents(kPath)->size(), 6u * kPageSize);
  EXPECT_ERR_TEXT(pager_->write_page(0, pattern_page(0)), "page 0 out of bounds (db_size=6)");
}

TEST_F(TransactionTest, ClosedPagerRefusesFileWork) {
  pager_->set_cache_pages(0);  // only page 1 stays cached
  ASSERT_OK(pager_->close());
  EXPECT_FALSE(pager_->is_open());
  ASSERT_OK(pager_->close());
  EXPECT_ERR_TEXT(pager_->read_page(5), "io error: pager file already closed");
  auto header = pager_->read_header_u32(kHeaderPageCountOffset);  // page 1 is cached
  ASSERT_OK(header);
  EXPECT_EQ(*header, 6u);
  EXPECT_ERR_TEXT(pager_->file_page_count(), "io error: pager file already closed");
}

// No open writes a store id: a file without one gets it in its first commit
// that writes a page, in either mode. A commit that fails and is rolled back
// takes the id with it, and the next commit writes one; later commits keep
// it.
TEST(StoreIdTest, AFileWithoutAnIdGetsOneFromItsFirstWritingCommit) {
  for (const bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "log mode" : "journal mode");
    CrashSimFileOps sim;
    {
      auto made = Pager::open(kPath, sim);
      ASSERT_OK(made);
      if (wal) ASSERT_OK((*made)->enable_wal_mode());
    }
    remove_store_id(sim, kPath);
    const std::vector<uint8_t> before = *sim.contents(kPath);
    FaultFileOps faults(sim);
    auto opened = Pager::open(kPath, faults);
    ASSERT_OK(opened);
    Pager& pager = **opened;
    ASSERT_OK(pager.begin_write());
    ASSERT_OK(pager.commit());  // nothing written
    EXPECT_EQ(*sim.contents(kPath), before);
    EXPECT_FALSE(sim.exists(kJournal));
    EXPECT_FALSE(store_id_present(*pager.store_id()));

    auto write_a_page = [&](uint32_t seed) {
      ASSERT_OK(pager.begin_write());
      auto page_no = pager.append_page();
      ASSERT_OK(page_no);
      ASSERT_OK(pager.write_page(*page_no, pattern_page(seed)));
    };
    write_a_page(1);
    FaultFileOps::Rule rule;
    rule.kind = wal ? CallKind::Write : CallKind::SyncAll;
    rule.path_suffix = wal ? "-wal" : ".qel";
    faults.add_rule(rule);
    EXPECT_FALSE(pager.commit());
    faults.clear_rules();
    // The failed commit's id may sit in the cached page 1 (log mode keeps
    // the transaction), but no commit holds it.
    EXPECT_FALSE(store_id_present(*pager.store_id()));
    ASSERT_OK(pager.rollback());  // log mode keeps the transaction; journal mode ended it
    EXPECT_FALSE(store_id_present(*pager.store_id()));
    EXPECT_FALSE(store_id_present(id_on_disk(sim, kPath)));

    write_a_page(2);
    ASSERT_OK(pager.commit());
    const StoreId given = *pager.store_id();
    EXPECT_TRUE(store_id_present(given));
    write_a_page(3);
    ASSERT_OK(pager.commit());
    EXPECT_EQ(*pager.store_id(), given);
    ASSERT_OK(pager.close());
    opened->reset();
    auto again = Pager::open(kPath, sim);  // a log's frames are copied into the main file
    ASSERT_OK(again);
    EXPECT_EQ(*(*again)->store_id(), given);
    EXPECT_EQ(id_on_disk(sim, kPath), given);
  }
}

}  // namespace
}  // namespace qel::store

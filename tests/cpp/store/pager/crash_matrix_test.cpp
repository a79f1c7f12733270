// Crash-point matrix: a crash at every single file-system call of a commit,
// of a rollback that has to undo a half-written commit, and of the recovery
// itself, under process-crash, power-loss and adversarial semantics. The
// store that reopens must pass every checksum and hold exactly the last
// acknowledged commit or the in-flight one, never a mix of the two.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "common/io/testing/crash_sim_file_ops.h"
#include "common/io/testing/fault_file_ops.h"
#include "common/random/random_bytes.h"
#include "pager_test_util.h"
#include "store/freelist.h"

namespace qel::store {
namespace {

// Every store a test makes gets one fixed store id, so that the states
// learnt in one run compare equal, page 1 included, to those a crashed run
// leaves.
using FixedStoreIds = FixedRandomBytesForTesting;

using io::testing::CallKind;
using io::testing::CrashSimFileOps;
using io::testing::FaultFileOps;
using test::pattern_page;
using test::snapshot;
using test::StoreImage;
using CrashMode = CrashSimFileOps::CrashMode;

const std::string kPath = "/db/store.qel";

double crash_seconds() {
  const char* env = std::getenv("QEL_CRASH_SECONDS");
  return env ? std::atof(env) : 0.5;
}

int adversarial_seeds() {
  const char* env = std::getenv("QEL_CRASH_SEEDS");
  return env ? std::max(1, std::atoi(env)) : 4;
}

// The acknowledged commit: pages 4..9 with their own patterns.
void commit_a(Pager& pager) {
  ASSERT_OK(pager.begin_write());
  for (uint32_t seed = 0; seed < 6; ++seed) {
    auto page_no = allocate_page(pager);
    ASSERT_OK(page_no);
    ASSERT_OK(pager.write_page(*page_no, pattern_page(100 + seed)));
  }
  ASSERT_OK(pager.commit());
}

// The in-flight transaction: rewrites, a release onto the freelist, two
// appended pages and a page dirtied before the transaction began.
void stage_b(Pager& pager) {
  ASSERT_OK(pager.write_page(6, pattern_page(299)));  // outside any transaction
  ASSERT_OK(pager.begin_write());
  ASSERT_OK(pager.write_page(4, pattern_page(200)));
  ASSERT_OK(pager.write_page(4, pattern_page(201)));
  ASSERT_OK(free_page(pager, 8));
  ASSERT_OK(pager.write_page(5, pattern_page(202)));
  for (uint32_t seed = 0; seed < 2; ++seed) {
    auto page_no = pager.append_page();
    ASSERT_OK(page_no);
    ASSERT_OK(pager.write_page(*page_no, pattern_page(210 + seed)));
  }
}

struct Expected {
  StoreImage a;
  StoreImage b;
  uint64_t commit_calls = 0;
};

// Runs the workload once without a crash to learn both states and how many
// calls the commit of B makes.
Expected learn() {
  Expected out;
  CrashSimFileOps sim;
  auto pager = std::move(*Pager::open(kPath, sim));
  commit_a(*pager);
  out.a = *snapshot(*pager);
  stage_b(*pager);
  const uint64_t before = sim.call_count();
  EXPECT_TRUE(pager->commit());
  out.commit_calls = sim.call_count() - before;
  out.b = *snapshot(*pager);
  return out;
}

enum class Outcome { A, B };

// Reopens the crashed disk and says which state it holds; fails the test on
// a mix, a checksum failure, an open that does not succeed or pages left
// past the header's page count.
std::optional<Outcome> reopen_and_classify(CrashSimFileOps& disk, const Expected& expected, const std::string& where) {
  auto image = test::reopened_image(disk, kPath, where);
  if (!image) return std::nullopt;
  if (disk.exists(kPath + ".journal")) {
    ADD_FAILURE() << where << ": a journal survived the reopen";
  }
  if (*image == expected.a) return Outcome::A;
  if (*image == expected.b) return Outcome::B;
  ADD_FAILURE() << where << ": store holds neither the acknowledged nor the in-flight commit (" << image->size()
                << " pages)";
  return std::nullopt;
}

std::vector<std::pair<CrashMode, uint64_t>> crash_modes() {
  std::vector<std::pair<CrashMode, uint64_t>> modes = {{CrashMode::ProcessCrash, 0}, {CrashMode::PowerLoss, 0}};
  for (int seed = 0; seed < adversarial_seeds(); ++seed) modes.emplace_back(CrashMode::Adversarial, 1000 + seed);
  return modes;
}

std::string mode_name(CrashMode mode, uint64_t seed) {
  switch (mode) {
    case CrashMode::ProcessCrash: return "process-crash";
    case CrashMode::PowerLoss: return "power-loss";
    case CrashMode::Adversarial: return "adversarial#" + std::to_string(seed);
  }
  return "?";
}

// The commit of B crashed at every call, each disk rebuilt under `modes`.
void run_commit_matrix(const Expected& expected, const std::vector<std::pair<CrashMode, uint64_t>>& modes,
                       std::map<Outcome, int>& seen) {
  // One step past the last call checks the acknowledged commit itself.
  for (uint64_t crash_at = 0; crash_at <= expected.commit_calls; ++crash_at) {
    CrashSimFileOps sim;
    bool acknowledged = false;
    {
      auto pager = std::move(*Pager::open(kPath, sim));
      commit_a(*pager);
      stage_b(*pager);
      sim.crash_at_call(crash_at);
      acknowledged = pager->commit().ok();
    }
    EXPECT_EQ(acknowledged, crash_at == expected.commit_calls) << "crash at call " << crash_at;
    for (const auto& [mode, seed] : modes) {
      const std::string where = "crash at commit call " + std::to_string(crash_at) + ", " + mode_name(mode, seed);
      auto disk = sim.after_crash(mode, seed);
      auto outcome = reopen_and_classify(*disk, expected, where);
      if (outcome) ++seen[*outcome];
      if (acknowledged && outcome) {
        EXPECT_EQ(*outcome, Outcome::B) << where << ": acknowledged commit lost";
      }
    }
  }
}

TEST(CrashMatrixTest, CommitIsAllOrNothingAtEveryCall) {
  const FixedStoreIds fixed_ids;
  const Expected expected = learn();
  ASSERT_GT(expected.commit_calls, 8u);
  RecordProperty("commit_calls", static_cast<int>(expected.commit_calls));
  ASSERT_NE(expected.a, expected.b);
  std::map<Outcome, int> seen;
  run_commit_matrix(expected, crash_modes(), seen);
  // The matrix is only worth something if it saw both sides of the commit point.
  EXPECT_GT(seen[Outcome::A], 0);
  EXPECT_GT(seen[Outcome::B], 0);
}

// More adversarial seeds for as long as QEL_CRASH_SECONDS allows (a short
// budget by default; long runs raise it).
TEST(CrashMatrixTest, MoreAdversarialSeedsUnderATimeBudget) {
  const FixedStoreIds fixed_ids;
  const Expected expected = learn();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(crash_seconds());
  std::map<Outcome, int> seen;
  uint64_t seed = 50000;
  int rounds = 0;
  do {
    run_commit_matrix(expected, {{CrashMode::Adversarial, seed++}}, seen);
    ++rounds;
  } while (std::chrono::steady_clock::now() < deadline && !HasFailure());
  RecordProperty("adversarial_seeds", rounds);
}

TEST(CrashMatrixTest, RecoveryItselfSurvivesACrashAtEveryCall) {
  const FixedStoreIds fixed_ids;
  const Expected expected = learn();
  // Disks that hold a hot journal: the commit died after its commit point
  // while the main file was being written.
  std::vector<std::unique_ptr<CrashSimFileOps>> hot_disks;
  for (uint64_t crash_at = 0; crash_at < expected.commit_calls; ++crash_at) {
    CrashSimFileOps sim;
    {
      auto pager = std::move(*Pager::open(kPath, sim));
      commit_a(*pager);
      stage_b(*pager);
      sim.crash_at_call(crash_at);
      (void)pager->commit();
    }
    auto disk = sim.after_crash(CrashMode::ProcessCrash, 0);
    auto journal = disk->contents(kPath + ".journal");
    if (journal && journal->size() >= 16 && get_u32(journal->data() + 12) != 0) hot_disks.push_back(std::move(disk));
  }
  ASSERT_FALSE(hot_disks.empty());

  for (size_t disk_idx = 0; disk_idx < hot_disks.size(); ++disk_idx) {
    // Count the calls a clean recovery makes on a copy of this disk.
    auto probe = hot_disks[disk_idx]->after_crash(CrashMode::ProcessCrash, 0);
    const uint64_t before = probe->call_count();
    {
      auto pager = Pager::open(kPath, *probe);
      ASSERT_OK(pager);
    }
    const uint64_t open_calls = probe->call_count() - before;
    for (uint64_t crash_at = 0; crash_at < open_calls; ++crash_at) {
      auto disk = hot_disks[disk_idx]->after_crash(CrashMode::ProcessCrash, 0);
      disk->crash_at_call(crash_at);
      { auto pager = Pager::open(kPath, *disk); }
      for (const auto& [mode, seed] : crash_modes()) {
        const std::string where = "hot disk " + std::to_string(disk_idx) + ", crash at recovery call " +
                                  std::to_string(crash_at) + ", " + mode_name(mode, seed);
        auto after = disk->after_crash(mode, seed);
        auto outcome = reopen_and_classify(*after, expected, where);
        if (outcome) {
          EXPECT_EQ(*outcome, Outcome::A) << where << ": a hot journal must roll the commit back";
        }
      }
    }
  }
}

// A commit whose main-file sync fails after its commit point has to be undone
// on disk by the rollback; a crash anywhere in that undo must still leave one
// of the two states.
TEST(CrashMatrixTest, RollbackOfAFailedCommitSurvivesACrashAtEveryCall) {
  const FixedStoreIds fixed_ids;
  const Expected expected = learn();
  auto run = [&](std::optional<uint64_t> crash_at, CrashSimFileOps& sim) {
    FaultFileOps faults(sim);
    auto pager = std::move(*Pager::open(kPath, faults));
    commit_a(*pager);
    stage_b(*pager);
    // The main file's sync fails: two journal syncs precede it.
    FaultFileOps::Rule rule;
    rule.kind = CallKind::SyncAll;
    rule.path_suffix = ".qel";
    rule.nth = 0;
    rule.err = EIO;
    faults.add_rule(rule);
    const uint64_t before = sim.call_count();
    if (crash_at) sim.crash_at_call(*crash_at);
    auto committed = pager->commit();
    EXPECT_FALSE(committed);
    return sim.call_count() - before;
  };
  CrashSimFileOps clean;
  const uint64_t total_calls = run(std::nullopt, clean);
  {
    // Without a crash the failed commit is undone in place: the disk holds A.
    auto disk = clean.after_crash(CrashMode::PowerLoss, 0);
    auto outcome = reopen_and_classify(*disk, expected, "failed commit, no crash");
    if (outcome) {
      EXPECT_EQ(*outcome, Outcome::A);
    }
  }
  for (uint64_t crash_at = 0; crash_at < total_calls; ++crash_at) {
    CrashSimFileOps sim;
    run(crash_at, sim);
    for (const auto& [mode, seed] : crash_modes()) {
      const std::string where =
          "failed commit, crash at call " + std::to_string(crash_at) + ", " + mode_name(mode, seed);
      auto disk = sim.after_crash(mode, seed);
      auto outcome = reopen_and_classify(*disk, expected, where);
      if (outcome) {
        EXPECT_EQ(*outcome, Outcome::A) << where << ": a commit that reported failure came back";
      }
    }
  }
}

// The end of the journal (its count 0 written and synced) fails: the commit
// stands and nothing may be undone. A crash at that moment or at any other
// call of the commit or of the next one must leave a whole state: the old
// one, the failed commit's or the next commit's, never a mix.
TEST(CrashMatrixTest, FailedJournalEndThenACrashAtEveryLaterCall) {
  const FixedStoreIds fixed_ids;
  const Expected expected = learn();
  struct Fault {
    const char* name;
    CallKind kind;
    uint64_t nth;
  };
  // Journal writes: records, count, zero; data-only syncs: count, zero (the
  // records' sync follows the file's growth).
  for (const Fault& fault : {Fault{"zero write", CallKind::Write, 2}, Fault{"zero sync", CallKind::SyncData, 1}}) {
    StoreImage state_c;
    auto run = [&](std::optional<uint64_t> crash_at, CrashSimFileOps& sim) {
      FaultFileOps faults(sim);
      auto pager = std::move(*Pager::open(kPath, faults));
      commit_a(*pager);
      stage_b(*pager);
      FaultFileOps::Rule rule;
      rule.kind = fault.kind;
      rule.nth = fault.nth;
      rule.path_suffix = ".journal";
      faults.add_rule(rule);
      const uint64_t before = sim.call_count();
      if (crash_at) sim.crash_at_call(*crash_at);
      const bool failed = !pager->commit();
      if (!crash_at) {
        EXPECT_TRUE(failed) << fault.name;
        EXPECT_EQ(faults.fired_count(), 1) << fault.name;
      }
      faults.clear_rules();
      bool c_acknowledged = false;
      if (pager->begin_write() && pager->write_page(5, pattern_page(300)) && pager->write_page(4, pattern_page(301))) {
        c_acknowledged = pager->commit().ok();
      }
      if (!crash_at) state_c = *snapshot(*pager);
      return std::make_pair(sim.call_count() - before, c_acknowledged);
    };
    CrashSimFileOps clean;
    const uint64_t later_calls = run(std::nullopt, clean).first;
    ASSERT_GT(later_calls, 4u);
    for (uint64_t crash_at = 0; crash_at <= later_calls; ++crash_at) {
      CrashSimFileOps sim;
      const bool c_acknowledged = run(crash_at, sim).second;
      for (const auto& [mode, seed] : crash_modes()) {
        const std::string where = std::string("failed ") + fault.name + ", crash at call " + std::to_string(crash_at) +
                                  ", " + mode_name(mode, seed);
        auto disk = sim.after_crash(mode, seed);
        auto image = test::reopened_image(*disk, kPath, where);
        if (!image) continue;
        if (c_acknowledged) {
          EXPECT_EQ(*image, state_c) << where << ": acknowledged commit lost";
        } else {
          EXPECT_TRUE(*image == expected.a || *image == expected.b || *image == state_c)
              << where << ": store holds a mix of states";
        }
      }
    }
  }
}

// A plain rollback (nothing reached the main file yet) crashed at any call:
// the in-flight transaction never shows up.
TEST(CrashMatrixTest, PlainRollbackSurvivesACrashAtEveryCall) {
  const FixedStoreIds fixed_ids;
  const Expected expected = learn();
  auto run = [&](std::optional<uint64_t> crash_at, CrashSimFileOps& sim) {
    auto pager = std::move(*Pager::open(kPath, sim));
    commit_a(*pager);
    stage_b(*pager);
    const uint64_t before = sim.call_count();
    if (crash_at) sim.crash_at_call(*crash_at);
    (void)pager->rollback();
    return sim.call_count() - before;
  };
  CrashSimFileOps clean;
  const uint64_t total_calls = run(std::nullopt, clean);
  ASSERT_GT(total_calls, 0u);
  for (uint64_t crash_at = 0; crash_at <= total_calls; ++crash_at) {
    CrashSimFileOps sim;
    run(crash_at, sim);
    for (const auto& [mode, seed] : crash_modes()) {
      const std::string where = "rollback, crash at call " + std::to_string(crash_at) + ", " + mode_name(mode, seed);
      auto disk = sim.after_crash(mode, seed);
      auto outcome = reopen_and_classify(*disk, expected, where);
      if (outcome) {
        EXPECT_EQ(*outcome, Outcome::A) << where;
      }
    }
  }
}

// A crash while a new file's first three pages are written. The journal of
// that first commit has no records (there was nothing before it), so a
// power cut can leave a torn or short header page: the next open then fails
// cleanly instead of guessing, and never writes anything.
TEST(CrashMatrixTest, CrashWhileCreatingANewFileFailsCleanlyOrOpens) {
  const FixedStoreIds fixed_ids;
  CrashSimFileOps probe;
  const uint64_t create_calls = [&] {
    auto pager = Pager::open(kPath, probe);
    EXPECT_TRUE(pager);
    return probe.call_count();
  }();
  int failed_opens = 0;
  for (uint64_t crash_at = 0; crash_at < create_calls; ++crash_at) {
    CrashSimFileOps sim;
    sim.crash_at_call(crash_at);
    { auto pager = Pager::open(kPath, sim); }
    for (const auto& [mode, seed] : crash_modes()) {
      auto disk = sim.after_crash(mode, seed);
      const auto before = disk->contents(kPath);
      auto pager = Pager::open(kPath, *disk);
      if (pager) {
        // Page 1 made it; pages 2 and 3 may not have: their reads fail
        // cleanly rather than returning garbage.
        EXPECT_EQ(*(*pager)->db_size(), 3u);
        for (uint32_t page_no = 2; page_no <= 3; ++page_no) {
          auto page = (*pager)->read_page(page_no);
          if (!page) {
            const auto kind = page.error().kind();
            EXPECT_TRUE(kind == StoreError::Kind::CrcMismatch || kind == StoreError::Kind::Io)
                << page.error().display();
          }
        }
        continue;
      }
      ++failed_opens;
      const auto kind = pager.error().kind();
      EXPECT_TRUE(kind == StoreError::Kind::CrcMismatch || kind == StoreError::Kind::Io ||
                  kind == StoreError::Kind::PageOutOfBounds)
          << pager.error().display();
      EXPECT_EQ(disk->contents(kPath), before) << "a failed open changed the file";
    }
  }
  EXPECT_GT(failed_opens, 0) << "expected some crash points to leave an unreadable new file";
}

}  // namespace
}  // namespace qel::store

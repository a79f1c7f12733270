// Crash-point matrix in write-ahead-log mode: a crash at every single file
// call of a log commit, of a commit that checkpoints automatically, of an
// explicit checkpoint, of the switch to log mode, and of the recovery at open
// itself, under process-crash, power-loss and adversarial semantics. The
// store that reopens must pass every checksum and hold the last acknowledged
// state or the in-flight one, never a mix; recovery must be idempotent.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "common/io/testing/crash_sim_file_ops.h"
#include "common/io/testing/fault_file_ops.h"
#include "common/random/random_bytes.h"
#include "wal_test_util.h"

namespace qel::store {
namespace {

using io::testing::CallKind;
using io::testing::CrashSimFileOps;
using io::testing::FaultFileOps;
using test::pattern_page;
using test::snapshot;
using test::StoreImage;
using CrashMode = CrashSimFileOps::CrashMode;

const std::string kPath = "/db/store.qel";
const std::string kLog = "/db/store.qel-wal";

int adversarial_seeds() {
  const char* env = std::getenv("QEL_CRASH_SEEDS");
  return env ? std::max(1, std::atoi(env)) : 3;
}

std::vector<std::pair<CrashMode, uint64_t>> crash_modes(int at_least_seeds = 0) {
  std::vector<std::pair<CrashMode, uint64_t>> modes = {{CrashMode::ProcessCrash, 0}, {CrashMode::PowerLoss, 0}};
  const int seeds = std::max(adversarial_seeds(), at_least_seeds);
  for (int seed = 0; seed < seeds; ++seed) modes.emplace_back(CrashMode::Adversarial, 7000 + seed);
  return modes;
}

template <typename T>
void must(const Result<T, StoreError>& result) {
  ASSERT_TRUE(result) << result.error().display();
}

void write_pages(Pager& pager, const std::vector<std::pair<uint32_t, uint32_t>>& page_seeds) {
  for (const auto& [page_no, seed] : page_seeds) must(pager.write_page(page_no, pattern_page(seed)));
}

void commit_pages(Pager& pager, const std::vector<std::pair<uint32_t, uint32_t>>& page_seeds) {
  must(pager.begin_write());
  write_pages(pager, page_seeds);
  must(pager.commit());
}

// Eight pages in journal mode, the base of every scenario.
void base(Pager& pager) {
  must(pager.begin_write());
  while (*pager.db_size() < 8) must(pager.append_page());
  write_pages(pager, {{4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}});
  must(pager.commit());
}

// The in-flight transaction of the commit scenarios: rewrites, a page dirtied
// before the transaction began, and two appended pages.
void stage_b(Pager& pager) {
  must(pager.write_page(6, pattern_page(299)));
  must(pager.begin_write());
  write_pages(pager, {{4, 200}, {5, 202}});
  for (uint32_t seed : {210u, 211u}) {
    auto page_no = pager.append_page();
    ASSERT_TRUE(page_no);
    must(pager.write_page(*page_no, pattern_page(seed)));
  }
}

struct Scenario {
  const char* name;
  std::function<void(Pager&)> reach_a;  // leaves the acknowledged state A
  std::function<void(Pager&)> stage;    // stages B on top (may do nothing)
  std::function<Result<void, StoreError>(Pager&)> act;
};

std::vector<Scenario> scenarios() {
  return {
      {"log commit",
       [](Pager& p) {
         base(p);
         must(p.enable_wal_mode());
         commit_pages(p, {{4, 100}, {7, 107}});
       },
       stage_b, [](Pager& p) { return p.commit(); }},
      {"commit that checkpoints automatically",
       [](Pager& p) {
         base(p);
         must(p.enable_wal_mode());
         // 999 frames over three pages: the copy stays short, the log long.
         for (uint32_t round = 0; round < 333; ++round) commit_pages(p, {{4, round}, {5, round + 1}, {7, round + 2}});
       },
       [](Pager& p) {
         must(p.begin_write());
         write_pages(p, {{5, 900}});
       },
       [](Pager& p) { return p.commit(); }},
      {"explicit checkpoint",
       [](Pager& p) {
         base(p);
         must(p.enable_wal_mode());
         commit_pages(p, {{4, 100}, {7, 107}});
         must(p.begin_write());
         must(p.append_page());  // the checkpoint grows the main file
         must(p.commit());
         commit_pages(p, {{9, 109}, {4, 104}});
       },
       [](Pager&) {}, [](Pager& p) { return p.checkpoint(); }},
      // The checkpointed log keeps its file: the new generation's frames
      // overwrite older images of the same pages, and frames of the old
      // generation stay behind them. The commit writes more frames than one
      // old commit holds: a new frame made durable behind old ones must never
      // let an old commit be copied over the checkpointed pages.
      {"checkpoint, then a commit over the old frames",
       [](Pager& p) {
         base(p);
         must(p.enable_wal_mode());
         for (uint32_t round = 0; round < 4; ++round) commit_pages(p, {{4, 100 + round}, {5, 110 + round}, {7, 120}});
       },
       [](Pager&) {},
       [](Pager& p) -> Result<void, StoreError> {
         QEL_TRY(p.checkpoint());
         QEL_TRY(p.begin_write());
         for (const auto& [page_no, seed] :
              std::vector<std::pair<uint32_t, uint32_t>>{{5, 300}, {4, 301}, {6, 302}, {8, 303}, {7, 304}}) {
           QEL_TRY(p.write_page(page_no, pattern_page(seed)));
         }
         return p.commit();
       }},
      {"a later commit of a reused log, still inside the old frames",
       [](Pager& p) {
         base(p);
         must(p.enable_wal_mode());
         for (uint32_t round = 0; round < 4; ++round) commit_pages(p, {{4, 100 + round}, {5, 110 + round}, {7, 120}});
         must(p.checkpoint());
         commit_pages(p, {{7, 400}});
       },
       stage_b, [](Pager& p) { return p.commit(); }},
      {"switch to log mode",
       [](Pager& p) {
         base(p);
         commit_pages(p, {{4, 100}});
       },
       [](Pager&) {}, [](Pager& p) { return p.enable_wal_mode(); }},
  };
}

struct Learned {
  StoreImage a;
  StoreImage b;
  uint64_t act_calls = 0;
};

Learned learn(const Scenario& s) {
  Learned out;
  CrashSimFileOps sim;
  auto pager = std::move(*Pager::open(kPath, sim));
  s.reach_a(*pager);
  out.a = *snapshot(*pager);
  s.stage(*pager);
  const uint64_t before = sim.call_count();
  EXPECT_TRUE(s.act(*pager)) << s.name;
  out.act_calls = sim.call_count() - before;
  out.b = *snapshot(*pager);
  return out;
}

enum class Outcome { A, B };

std::optional<Outcome> reopen_and_classify(CrashSimFileOps& disk, const Learned& expected, const std::string& where) {
  auto image = test::reopened_image(disk, kPath, where);
  if (!image) return std::nullopt;
  if (disk.exists(kPath + ".journal")) ADD_FAILURE() << where << ": a journal survived the reopen";
  if (*image == expected.b) return Outcome::B;
  if (*image == expected.a) return Outcome::A;
  ADD_FAILURE() << where << ": store holds neither state (" << image->size() << " pages)";
  return std::nullopt;
}

std::string mode_name(CrashMode mode, uint64_t seed) {
  switch (mode) {
    case CrashMode::ProcessCrash: return "process-crash";
    case CrashMode::PowerLoss: return "power-loss";
    case CrashMode::Adversarial: return "adversarial#" + std::to_string(seed);
  }
  return "?";
}

// Every scenario crashed at every call of its operation, each disk rebuilt
// under `modes`.
void run_matrix(const std::vector<std::pair<CrashMode, uint64_t>>& modes) {
  for (const Scenario& s : scenarios()) {
    const Learned expected = learn(s);
    ASSERT_GT(expected.act_calls, 2u) << s.name;
    int acknowledged_b = 0;
    for (uint64_t crash_at = 0; crash_at <= expected.act_calls; ++crash_at) {
      CrashSimFileOps sim;
      bool acknowledged = false;
      {
        auto pager = std::move(*Pager::open(kPath, sim));
        s.reach_a(*pager);
        s.stage(*pager);
        sim.crash_at_call(crash_at);
        acknowledged = s.act(*pager).ok();
      }
      // Only the automatic checkpoint may fail after the durable point and
      // still acknowledge; everything else acknowledges only when it finished.
      if (crash_at == expected.act_calls) {
        EXPECT_TRUE(acknowledged) << s.name;
      }
      for (const auto& [mode, seed] : modes) {
        const std::string where =
            std::string(s.name) + ", crash at call " + std::to_string(crash_at) + ", " + mode_name(mode, seed);
        auto disk = sim.after_crash(mode, seed);
        auto outcome = reopen_and_classify(*disk, expected, where);
        if (acknowledged && outcome) {
          EXPECT_EQ(*outcome, Outcome::B) << where << ": acknowledged state lost";
          ++acknowledged_b;
        }
      }
    }
    EXPECT_GT(acknowledged_b, 0) << s.name;
  }
}

TEST(WalCrashMatrixTest, EveryCallOfEveryLogOperationIsAllOrNothing) {
  const FixedRandomBytesForTesting fixed_store_ids;  // runs compare page 1 too
  run_matrix(crash_modes());
}

// More adversarial seeds for as long as QEL_CRASH_SECONDS allows (a short
// budget by default; long runs raise it).
TEST(WalCrashMatrixTest, MoreAdversarialSeedsUnderATimeBudget) {
  const FixedRandomBytesForTesting fixed_store_ids;  // runs compare page 1 too
  const char* env = std::getenv("QEL_CRASH_SECONDS");
  const double seconds = env ? std::atof(env) : 0.5;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t seed = 90000;
  do {
    run_matrix({{CrashMode::Adversarial, seed++}});
  } while (std::chrono::steady_clock::now() < deadline && !HasFailure());
}

// A commit whose log sync fails, then a crash at any call of it (the cut of
// its frames included) or of the next commit. Once the failure has been
// reported the failed commit must never come back, not even after a crash.
TEST(WalCrashMatrixTest, FailedLogSyncThenACrashAtEveryLaterCall) {
  const FixedRandomBytesForTesting fixed_store_ids;  // runs compare page 1 too
  struct Run {
    uint64_t commit_calls = 0;
    uint64_t total_calls = 0;
    bool failure_reported = false;
    bool c_acknowledged = false;
  };
  StoreImage a;
  StoreImage c;
  auto run = [&](std::optional<uint64_t> crash_at, CrashSimFileOps& sim) {
    Run out;
    FaultFileOps faults(sim);
    auto pager = std::move(*Pager::open(kPath, faults));
    base(*pager);
    must(pager->enable_wal_mode());
    commit_pages(*pager, {{4, 100}, {7, 107}});
    if (!crash_at) a = *snapshot(*pager);
    FaultFileOps::Rule rule;
    rule.kind = CallKind::SyncAll;
    rule.path_suffix = "-wal";
    faults.add_rule(rule);
    const uint64_t before = sim.call_count();
    if (crash_at) sim.crash_at_call(*crash_at);
    must(pager->begin_write());
    write_pages(*pager, {{4, 904}, {6, 906}, {5, 905}});
    out.failure_reported = !pager->commit();
    out.commit_calls = sim.call_count() - before;
    faults.clear_rules();
    (void)pager->rollback();
    if (pager->begin_write() && pager->write_page(8, pattern_page(808))) out.c_acknowledged = pager->commit().ok();
    if (!crash_at) c = *snapshot(*pager);
    out.total_calls = sim.call_count() - before;
    return out;
  };
  CrashSimFileOps clean;
  const Run learned = run(std::nullopt, clean);
  ASSERT_TRUE(learned.failure_reported);
  ASSERT_TRUE(learned.c_acknowledged);
  for (uint64_t crash_at = 0; crash_at <= learned.total_calls; ++crash_at) {
    CrashSimFileOps sim;
    const Run got = run(crash_at, sim);
    const bool reported_before_crash = crash_at >= learned.commit_calls;
    for (const auto& [mode, seed] : crash_modes()) {
      const std::string where =
          "failed log sync, crash at call " + std::to_string(crash_at) + ", " + mode_name(mode, seed);
      auto disk = sim.after_crash(mode, seed);
      auto image = test::reopened_image(*disk, kPath, where);
      if (!image) continue;
      if (got.c_acknowledged) {
        EXPECT_EQ(*image, c) << where << ": acknowledged commit lost";
      } else if (reported_before_crash) {
        EXPECT_TRUE(*image == a || *image == c) << where << ": a commit that reported failure came back";
      }
    }
  }
}

// A store closed (or killed) with committed frames in its log: a crash at any
// call of the recovery at the next open, then another open, must still find
// every committed frame (recovery is idempotent).
TEST(WalCrashMatrixTest, RecoverySurvivesACrashAtEveryCall) {
  const FixedRandomBytesForTesting fixed_store_ids;  // runs compare page 1 too
  const Scenario s = scenarios()[0];
  const Learned expected = learn(s);
  CrashSimFileOps sim;
  {
    auto pager = std::move(*Pager::open(kPath, sim));
    s.reach_a(*pager);
    s.stage(*pager);
    must(s.act(*pager));
  }
  auto left_behind = sim.after_crash(CrashMode::ProcessCrash, 0);
  ASSERT_GT(left_behind->contents(kLog)->size(), kWalHeaderSize);
  const uint64_t open_calls = [&] {
    auto probe = left_behind->after_crash(CrashMode::ProcessCrash, 0);
    auto pager = Pager::open(kPath, *probe);
    EXPECT_TRUE(pager);
    return probe->call_count();
  }();
  for (uint64_t crash_at = 0; crash_at < open_calls; ++crash_at) {
    auto disk = left_behind->after_crash(CrashMode::ProcessCrash, 0);
    disk->crash_at_call(crash_at);
    { auto pager = Pager::open(kPath, *disk); }
    for (const auto& [mode, seed] : crash_modes()) {
      const std::string where = "crash at recovery call " + std::to_string(crash_at) + ", " + mode_name(mode, seed);
      auto after = disk->after_crash(mode, seed);
      auto outcome = reopen_and_classify(*after, expected, where);
      if (outcome) {
        EXPECT_EQ(*outcome, Outcome::B) << where << ": recovery lost committed frames";
      }
    }
  }
}

// A store closed with frames in its log, reopened and written: a crash at
// every call of the open and of two commits after it. The open keeps the
// log's file, so the first commit overwrites old frames from the start; the
// old commits write page 4 again and again, so an old header left durable
// over a mix of old and new frames would copy an early image of page 4 back
// over the newest. The store must hold the state the open found or one of
// the commits, and an acknowledged commit must survive. The open touches no
// directory entry, and one that finds only stale frames writes nothing.
TEST(WalCrashMatrixTest, AReopenedLogIsReusedSafelyAtEveryCall) {
  const FixedRandomBytesForTesting fixed_store_ids;  // runs compare page 1 too
  // Page 4 alone in the first frame and again in every later round.
  auto rounds = [](Pager& p) {
    base(p);
    must(p.enable_wal_mode());
    for (uint32_t round = 0; round < 4; ++round) {
      commit_pages(p, {{4, 100 + round}});
      commit_pages(p, {{5, 110 + round}, {7, 120}});
    }
  };
  // The disk a reboot finds: every byte durable, the old header included.
  auto rebooted = [&](const std::function<void(Pager&, CrashSimFileOps&)>& last_steps) {
    CrashSimFileOps sim;
    {
      auto pager = std::move(*Pager::open(kPath, sim));
      rounds(*pager);
      last_steps(*pager, sim);
    }
    return sim.after_crash(CrashMode::ProcessCrash, 0);
  };
  struct Case {
    const char* name;
    std::function<std::unique_ptr<CrashSimFileOps>()> found;  // the disk the open finds
    bool open_writes;
  };
  const std::vector<Case> cases = {
      {"committed frames left behind", [&] { return rebooted([](Pager&, CrashSimFileOps&) {}); }, true},
      {"a checkpointed log, old frames behind its header",
       [&] { return rebooted([](Pager& pager, CrashSimFileOps&) { must(pager.checkpoint()); }); }, false},
      {"a torn commit at the end",
       [&] {
         return rebooted([](Pager& pager, CrashSimFileOps& sim) {
           must(pager.begin_write());
           write_pages(pager, {{4, 150}, {6, 160}, {8, 170}});
           sim.crash_at_call(2);  // the commit's third frame write
           EXPECT_FALSE(pager.commit());
         });
       },
       true},
      // No reboot: the cache holds the checkpoint's new header, the disk
      // still the old one over the checkpointed commits.
      {"a checkpoint whose new header failed to sync, reopened in the same boot",
       [&] {
         auto sim = std::make_unique<CrashSimFileOps>();
         FaultFileOps faults(*sim);
         auto pager = std::move(*Pager::open(kPath, faults));
         rounds(*pager);
         FaultFileOps::Rule rule;
         rule.kind = CallKind::SyncData;
         rule.path_suffix = "-wal";
         rule.nth = 1;  // the checkpoint's first log sync, then the new header's
         faults.add_rule(rule);
         EXPECT_FALSE(pager->checkpoint());
         EXPECT_EQ(faults.fired_count(), 1);
         pager.reset();
         return sim;
       },
       false},
  };
  const std::vector<std::vector<std::pair<uint32_t, uint32_t>>> commits = {
      {{5, 300}, {4, 301}, {6, 302}, {8, 303}, {7, 304}}, {{4, 400}}};
  // Opens and commits; the count of acknowledged commits.
  auto act = [&](FileOps& ops, const std::function<void(Pager&)>& after_each) {
    auto pager = Pager::open(kPath, ops);
    if (!pager) return 0;
    if (after_each) after_each(**pager);
    int acknowledged = 0;
    for (const auto& pages : commits) {
      if (!(*pager)->begin_write()) return acknowledged;
      for (const auto& [page_no, seed] : pages) {
        if (!(*pager)->write_page(page_no, pattern_page(seed))) return acknowledged;
      }
      if (!(*pager)->commit()) return acknowledged;
      ++acknowledged;
      if (after_each) after_each(**pager);
    }
    return acknowledged;
  };
  for (const Case& c : cases) {
    // The states the open finds and leaves after each commit.
    std::vector<StoreImage> states;
    uint64_t act_calls = 0;
    {
      auto disk = c.found();
      ASSERT_GT(disk->contents(kLog)->size(), kWalHeaderSize + 8 * kWalFrameSize) << c.name;
      disk->clear_calls();
      const uint64_t before = disk->call_count();
      bool opened = false;
      const int acknowledged = act(*disk, [&](Pager& pager) {
        if (!opened) {
          for (const auto& call : disk->calls()) {
            EXPECT_TRUE(call.kind != CallKind::SyncDir && call.kind != CallKind::Remove)
                << c.name << ": the open changed a directory entry";
            if (!c.open_writes) {
              EXPECT_TRUE(call.kind != CallKind::Write && call.kind != CallKind::Truncate &&
                          call.kind != CallKind::SyncData && call.kind != CallKind::SyncAll)
                  << c.name << ": the open wrote " << io::testing::call_kind_name(call.kind) << " " << call.path;
            }
          }
          opened = true;
        }
        states.push_back(*snapshot(pager));
      });
      ASSERT_EQ(acknowledged, 2) << c.name;
      act_calls = disk->call_count() - before;
    }
    for (uint64_t crash_at = 0; crash_at < act_calls; ++crash_at) {
      auto disk = c.found();
      disk->crash_at_call(crash_at);
      const int acknowledged = act(*disk, nullptr);
      // Which unsynced writes survive decides whether an old header meets
      // new frames: more seeds than elsewhere.
      for (const auto& [mode, seed] : crash_modes(24)) {
        const std::string where =
            std::string(c.name) + ", crash at call " + std::to_string(crash_at) + ", " + mode_name(mode, seed);
        auto image = test::reopened_image(*disk->after_crash(mode, seed), kPath, where);
        if (!image) continue;
        const size_t state = static_cast<size_t>(std::find(states.begin(), states.end(), *image) - states.begin());
        if (state == states.size()) {
          ADD_FAILURE() << where << ": store holds none of the states (" << image->size() << " pages)";
        } else {
          EXPECT_GE(state, static_cast<size_t>(acknowledged)) << where << ": acknowledged commit lost";
        }
      }
    }
  }
}

}  // namespace
}  // namespace qel::store

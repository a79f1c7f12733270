// A child process is killed with SIGKILL while it creates tables or compacts
// the DDL log, in rollback-journal and write-ahead-log mode. Every reopen
// must replay: the catalog holds a prefix of the created tables, each with
// its own sound tree, and compaction is all or nothing.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "engine/catalog/meta_fixture.h"
#include "store/file_check.h"

namespace qel::engine {
namespace {

using testing::MetaStoreTest;
using testing::SchemaState;

constexpr const char* kIndexText = "CREATE INDEX i ON t0 (a)";

// The child's end of a pipe on which it reports its first commit, so that
// the kill lands after real work however slowly the child starts (a
// sanitizer build on a busy machine).
int g_ready_fd = -1;

void report_first_commit() {
  if (g_ready_fd < 0) return;
  const char byte = 1;
  (void)!::write(g_ready_fd, &byte, 1);
  ::close(g_ready_fd);
  g_ready_fd = -1;
}

std::string create_text(int64_t number) {
  return "CREATE TABLE t" + std::to_string(number) + " (a INTEGER, b TEXT DEFAULT 'x')";
}

// Child: creates t{first}, t{first+1}, ... until killed.
[[noreturn]] void create_tables_forever(const std::string& path, int64_t first) {
  auto opened = store::Pager::open(path);
  if (!opened) _exit(10);
  store::Store store(std::move(*opened));
  Result<SchemaState, EngineError> state = testing::open_schema(store);
  if (!state) _exit(11);
  for (int64_t number = first;; ++number) {
    if (!record_create_table(state->meta, store, state->catalog, state->roots, create_text(number), false)) {
      _exit(12);
    }
    report_first_commit();
  }
}

// Child: logs repeats of one text and compacts them away, until killed.
[[noreturn]] void compact_forever(const std::string& path) {
  auto opened = store::Pager::open(path);
  if (!opened) _exit(20);
  store::Store store(std::move(*opened));
  Result<SchemaState, EngineError> state = testing::open_schema(store);
  if (!state) _exit(21);
  while (true) {
    if (!store.begin_write()) _exit(22);
    for (int repeat = 0; repeat < 40; ++repeat) {
      if (!append_ddl_row(state->meta, store, kIndexText, true)) _exit(23);
    }
    if (!store.commit()) _exit(24);
    if (!compact_ddl_log(state->meta, store)) _exit(25);
    report_first_commit();
  }
}

class MetaCrashTest : public MetaStoreTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    MetaStoreTest::SetUp();
    if (GetParam()) {
      ASSERT_TRUE(store_->enable_wal_mode());
    }
    SchemaState state = open_fresh();
    ASSERT_EQ(ddl(state, create_text(0)), "");
    ASSERT_EQ(ddl(state, kIndexText), "");
    store_.reset();
  }

  // Runs `child` in a forked process and kills it `delay` after its first
  // commit.
  template <class Child>
  void run_and_kill(Child child, std::chrono::microseconds delay) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      g_ready_fd = ready[1];
      child();
    }
    ::close(ready[1]);
    pollfd waiting{ready[0], POLLIN, 0};
    const int polled = ::poll(&waiting, 1, 60'000);
    ::close(ready[0]);
    if (polled != 1) ::kill(pid, SIGKILL);
    ASSERT_EQ(polled, 1) << "the child made no commit within a minute";
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, exit code " << WEXITSTATUS(status);
  }

  // Reopens and checks the invariants; returns the number of tables.
  int64_t check_store() {
    reopen_store();
    Result<SchemaState, EngineError> opened = testing::open_schema(*store_);
    EXPECT_TRUE(opened) << opened.error().display();
    if (!opened) return -1;
    const SchemaState& state = *opened;
    int64_t count = static_cast<int64_t>(state.catalog.tables.size());
    std::set<uint32_t> roots;
    for (int64_t number = 0; number < count; ++number) {
      const std::string name = "t" + std::to_string(number);
      EXPECT_EQ(state.catalog.tables[static_cast<size_t>(number)].name, name);
      EXPECT_EQ(testing::describe_columns(state.catalog, name), "a INTEGER; b TEXT =t'x'");
      EXPECT_TRUE(state.roots.contains(name)) << name;
      if (!state.roots.contains(name)) continue;
      EXPECT_TRUE(roots.insert(state.roots.at(name)).second) << "two tables share a root";
      // Every table was created empty: its root is an empty leaf.
      auto entries = store_->tree(state.roots.at(name)).entry_count();
      EXPECT_TRUE(entries && *entries == 0) << name;
    }
    EXPECT_EQ(static_cast<int64_t>(state.roots.size()), count);
    // The whole file: the meta tree, the table roots, and no page that
    // belongs to nothing (a tree page of a CREATE TABLE that did not commit).
    std::vector<uint32_t> others(roots.begin(), roots.end());
    others.push_back(2);
    auto problems = store::check_file_integrity(store_->pager(), kMetaRoot, others);
    EXPECT_TRUE(problems) << problems.error().display();
    if (problems) {
      for (const std::string& problem : *problems) ADD_FAILURE() << problem;
    }
    EXPECT_EQ(state.catalog.indexes.at("t0").size(), 1u);
    // Logged repeats come and go only as whole transactions.
    auto rows = read_meta_rows(*store_);
    EXPECT_TRUE(rows);
    int64_t repeats = 0;
    for (const MetaRow& row : *rows) {
      if (row.size() == 3 && row[2].is_text() && row[2].as_text() == kIndexText) ++repeats;
    }
    EXPECT_TRUE(repeats >= 1 && (repeats - 1) % 40 == 0) << repeats << " copies of the index text";
    store_.reset();
    return count;
  }
};

TEST_P(MetaCrashTest, KilledDuringCreateTableAndCompaction) {
  double budget = 0.5;
  if (const char* text = std::getenv("QEL_STRESS_SECONDS")) budget = std::atof(text);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(budget);
  std::mt19937_64 rng(GetParam() ? 7 : 3);
  int64_t tables = 1;
  for (int round = 0; round < 6 || std::chrono::steady_clock::now() < deadline; ++round) {
    std::chrono::microseconds delay(2000 + static_cast<int64_t>(rng() % 30000));
    if (round % 2 == 0) {
      run_and_kill([&] { create_tables_forever(path_, tables); }, delay);
    } else {
      run_and_kill([&] { compact_forever(path_); }, delay);
    }
    if (HasFatalFailure()) return;
    int64_t now = check_store();
    ASSERT_GE(now, tables);
    tables = now;
  }
  EXPECT_GT(tables, 1) << "no CREATE TABLE ever committed before the kill";
}

INSTANTIATE_TEST_SUITE_P(JournalAndLog, MetaCrashTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("LogMode") : std::string("JournalMode");
                         });

}  // namespace
}  // namespace qel::engine

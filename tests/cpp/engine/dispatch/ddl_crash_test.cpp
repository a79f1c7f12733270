// A child process is SIGKILLed while it repeats schema changes through the
// DDL routes; after each kill the store must reopen consistent: the schema
// and the stored rows agree column by column (DROP COLUMN), and a renamed
// table keeps its root under exactly one name (RENAME). Journal and log mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "../connection/connection_fixture.h"
#include "engine/connection/commit_rollback.h"
#include "engine/connection/ddl_routing.h"
#include "engine/connection/pragma.h"
#include "engine/state/index_slots.h"

namespace qel::engine {
namespace {

using testing::fresh_dir;
using testing::insert;
using testing::open_rw;

// Runs `child` in a forked process and kills it after `delay`.
template <class Child>
void run_and_kill(Child child, std::chrono::microseconds delay) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    child();
    _exit(0);
  }
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, exit code " << WEXITSTATUS(status);
}

constexpr int kRows = 300;

class DdlCrash : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // A parameterised test's name ends in "/<value>": one folder, not two,
    // so that TearDown removes everything the test made.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = fresh_dir(std::string("ddl_crash_") + (GetParam() ? "log" : "journal") + "_" + name);
    path_ = (dir_ / "records.db").string();
    auto c = open_rw(path_);
    ASSERT_TRUE(c);
    if (GetParam()) {
      ASSERT_TRUE(emulate_pragma(*c, "PRAGMA journal_mode = WAL", "PRAGMA JOURNAL_MODE = WAL").ok());
    }
    ASSERT_TRUE(create_table_stmt(*c, "CREATE TABLE t (id TEXT, a INTEGER)").ok());
    root_ = c->table_roots.at("t");
    ASSERT_TRUE(begin_statement(*c).ok());
    for (int row = 0; row < kRows; ++row) {
      insert(*c, "INSERT INTO t (id, a) VALUES (?, ?)", {Value::text("r" + std::to_string(row)), Value::integer(row)});
    }
    ASSERT_TRUE(commit_statement(*c).ok());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::string path_;
  uint32_t root_ = 0;
};

// The child widens the table by a column x<n>, writes rows that fill it
// with its own name, and drops it again (rewriting every row), forever.
TEST_P(DdlCrash, DropColumnRewriteKilledAnywhereLeavesRowsMatchingTheSchema) {
  for (int round = 0; round < 12; ++round) {
    run_and_kill(
        [&] {
          auto c = open_engine(path_);
          if (!c) _exit(2);
          for (int n = 0;; ++n) {
            const std::string column = "x" + std::to_string(round) + "_" + std::to_string(n);
            if (!execute_ddl(**c, "ALTER TABLE t ADD COLUMN " + column + " TEXT")) _exit(3);
            const std::string text = "INSERT INTO t (id, a, " + column + ") VALUES ('w', 0, '" + column + "')";
            auto parsed = sql::parse_sql(text);
            const auto& statement = std::get<sql::Insert>(*parsed);
            if (!execute_insert(statement,
                                DmlContext{*(*c)->store, (*c)->meta, (*c)->catalog, (*c)->table_roots, false},
                                BindParams{}, insert_slots(**c, "t"))) {
              _exit(4);
            }
            if (!execute_ddl(**c, "ALTER TABLE t DROP COLUMN " + column)) _exit(5);
          }
        },
        // The last round runs long enough for whole iterations even on a
        // slow disk, so the check after the loop cannot miss by timing.
        std::chrono::microseconds(round == 11 ? 400000 : 2000 + 8000 * round));

    auto c = open_rw(path_);
    ASSERT_TRUE(c) << "round " << round;
    const TableDef* table = find_table(c->catalog, "t");
    ASSERT_NE(table, nullptr);
    auto entries = c->store->tree(c->table_roots.at("t")).full_scan();
    ASSERT_TRUE(entries.ok());
    for (const auto& [key, bytes] : *entries) {
      auto row = decode_row(bytes);
      ASSERT_TRUE(row.ok());
      ASSERT_LE(row->size(), table->columns.size()) << "round " << round << " key " << key;
      for (size_t position = 0; position < row->size(); ++position) {
        const std::string& name = table->columns[position].name;
        const Value& value = (*row)[position];
        if (name == "id") {
          ASSERT_EQ(value.kind(), Value::Kind::Text) << "round " << round;
        } else if (name == "a") {
          ASSERT_EQ(value.kind(), Value::Kind::Integer) << "round " << round;
        } else if (value.kind() != Value::Kind::Null) {
          ASSERT_EQ(value.as_text(), name) << "round " << round << ": a value moved to another column";
        }
      }
    }
  }
  // The children got through whole iterations, so the kills met the loop.
  auto c = open_rw(path_);
  ASSERT_TRUE(c);
  auto count = c->store->tree(c->table_roots.at("t")).entry_count();
  ASSERT_TRUE(count.ok());
  EXPECT_GT(*count, static_cast<uint64_t>(kRows));
}

// The child renames t to u and back, forever.
TEST_P(DdlCrash, RenameKilledAnywhereKeepsTheRootUnderOneName) {
  for (int round = 0; round < 12; ++round) {
    run_and_kill(
        [&] {
          auto c = open_engine(path_);
          if (!c) _exit(2);
          const bool at_t = (*c)->table_roots.contains("t");
          for (bool from_t = at_t;; from_t = !from_t) {
            if (!execute_ddl(**c, from_t ? "ALTER TABLE t RENAME TO u" : "ALTER TABLE u RENAME TO t")) _exit(3);
          }
        },
        std::chrono::microseconds(1000 + 5000 * round));

    auto c = open_rw(path_);
    ASSERT_TRUE(c) << "round " << round;
    const bool has_t = !catalog_lacks_table(c->catalog, "t");
    const bool has_u = !catalog_lacks_table(c->catalog, "u");
    ASSERT_NE(has_t, has_u) << "round " << round;
    const std::string name = has_t ? "t" : "u";
    ASSERT_EQ(c->table_roots.size(), 1u) << "round " << round;
    ASSERT_EQ(c->table_roots.at(name), root_) << "round " << round;
    auto count = c->store->tree(root_).entry_count();
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(*count, static_cast<uint64_t>(kRows));
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, DdlCrash, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "log" : "journal"; });

}  // namespace
}  // namespace qel::engine

// Transaction words and commit()/rollback() on a real store: the state
// machine, the torn-transaction refusal, rollback's reload, and store
// faults injected into COMMIT in journal and log mode.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../connection/connection_fixture.h"
#include "common/io/testing/fault_file_ops.h"
#include "engine/connection/commit_rollback.h"
#include "engine/connection/pragma.h"

namespace qel::engine {
namespace {

using testing::ddl;
using testing::fresh_dir;
using testing::insert;
using testing::open_ro;
using testing::open_rw;

enum class Op { Begin, Commit, Rollback, CommitApi, RollbackApi };

std::string run(EngineConnection& connection, Op op) {
  Result<void, EngineError> outcome;
  switch (op) {
    case Op::Begin:
      if (auto r = begin_statement(connection); !r) outcome = r.error();
      break;
    case Op::Commit:
      if (auto r = commit_statement(connection); !r) outcome = r.error();
      break;
    case Op::Rollback:
      if (auto r = rollback_statement(connection); !r) outcome = r.error();
      break;
    case Op::CommitApi: outcome = commit_connection(connection); break;
    case Op::RollbackApi: outcome = rollback_connection(connection); break;
  }
  return outcome ? "ok" : outcome.error().display();
}

struct Step {
  Op op;
  std::string outcome;
  bool in_txn_after;
};

TEST(TransactionWords, SequencesGiveTheirOutcomesAndFlags) {
  const std::vector<std::vector<Step>> sequences = {
      {{Op::Commit, "cannot commit - no transaction is active", false}},
      {{Op::Rollback, "cannot rollback - no transaction is active", false}},
      {{Op::CommitApi, "ok", false}, {Op::RollbackApi, "ok", false}},
      {{Op::Begin, "ok", true},
       {Op::Begin, "cannot start a transaction within a transaction", true},
       {Op::Commit, "ok", false}},
      {{Op::Begin, "ok", true},
       {Op::Rollback, "ok", false},
       {Op::Rollback, "cannot rollback - no transaction is active", false}},
      {{Op::Begin, "ok", true}, {Op::CommitApi, "ok", false}, {Op::Begin, "ok", true}, {Op::RollbackApi, "ok", false}},
  };
  const auto dir = fresh_dir("txn_words");
  auto connection = open_rw(dir / "records.db");
  ASSERT_TRUE(connection);
  for (size_t seq_idx = 0; seq_idx < sequences.size(); ++seq_idx) {
    for (const Step& step : sequences[seq_idx]) {
      EXPECT_EQ(run(*connection, step.op), step.outcome) << "sequence " << seq_idx;
      EXPECT_EQ(connection->in_txn, step.in_txn_after) << "sequence " << seq_idx;
      EXPECT_EQ(connection->store->in_txn(), step.in_txn_after) << "sequence " << seq_idx;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(TransactionWords, BeginOnAReadOnlyConnectionIsAReadOnlyRefusal) {
  const auto dir = fresh_dir("txn_ro_begin");
  const auto path = dir / "records.db";
  { ASSERT_TRUE(open_rw(path)); }
  auto reader = open_ro(path);
  ASSERT_TRUE(reader);
  auto refused = begin_statement(*reader);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::Operational);
  EXPECT_EQ(refused.error().display(), "attempt to write a readonly database");
  EXPECT_FALSE(reader->in_txn);
  std::filesystem::remove_all(dir);
}

// A statement that failed after writing part of itself leaves a transaction
// that must not be committed; a failure before any write only costs the
// in-memory indexes.
TEST(TransactionWords, TornTransactionRefusesCommitUntilRolledBack) {
  const auto dir = fresh_dir("txn_torn");
  const auto path = dir / "records.db";
  auto connection = open_rw(path);
  ASSERT_TRUE(connection);
  EngineConnection& c = *connection;
  ddl(c, "CREATE TABLE t (id TEXT, kind TEXT)");
  ddl(c, "CREATE INDEX idx_kind ON t (kind)");

  ASSERT_EQ(run(c, Op::Begin), "ok");
  insert(c, "INSERT INTO t (id, kind) VALUES ('a', 'x')");
  note_failed_write(c, DmlProgress{.wrote = true});
  EXPECT_TRUE(c.txn_write_failed);
  for (Op commit : {Op::Commit, Op::CommitApi}) {
    EXPECT_EQ(run(c, commit), "a failed statement must be rolled back first");
    EXPECT_TRUE(c.in_txn);
    EXPECT_TRUE(c.store->in_txn());
  }
  EXPECT_EQ(run(c, Op::Rollback), "ok");
  EXPECT_FALSE(c.txn_statement_failed);
  EXPECT_FALSE(c.txn_write_failed);

  // Failed before writing: COMMIT commits what the store holds and drops
  // every in-memory index instead of publishing.
  ASSERT_EQ(run(c, Op::Begin), "ok");
  insert(c, "INSERT INTO t (id, kind) VALUES ('b', 'y')");
  ASSERT_FALSE(c.id_indexes.empty());
  note_failed_write(c, DmlProgress{.wrote = false});
  EXPECT_EQ(run(c, Op::Commit), "ok");
  EXPECT_TRUE(c.id_indexes.empty());
  EXPECT_TRUE(c.col_indexes.empty());
  EXPECT_TRUE(c.unique_keys.empty());
  EXPECT_FALSE(c.txn_write_failed);

  // Outside a transaction a failure marks nothing.
  note_failed_write(c, DmlProgress{.wrote = true});
  EXPECT_FALSE(c.txn_write_failed);
  EXPECT_FALSE(c.txn_statement_failed);
  connection.reset();

  auto reopened = open_rw(path);
  ASSERT_TRUE(reopened);
  auto count = reopened->store->tree(reopened->table_roots.at("t")).entry_count();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 1u);  // 'a' rolled back, 'b' committed
  std::filesystem::remove_all(dir);
}

TEST(TransactionWords, RollbackReloadsTheSchemaTheStoreHolds) {
  for (Op rollback : {Op::Rollback, Op::RollbackApi}) {
    const auto dir = fresh_dir("txn_reload");
    auto connection = open_rw(dir / "records.db");
    ASSERT_TRUE(connection);
    EngineConnection& c = *connection;
    ddl(c, "CREATE TABLE kept (id TEXT)");
    ASSERT_EQ(run(c, Op::Begin), "ok");
    ddl(c, "CREATE TABLE dropped_by_rollback (id TEXT)");
    ASSERT_TRUE(c.table_roots.contains("dropped_by_rollback"));
    EXPECT_EQ(run(c, rollback), "ok");
    EXPECT_FALSE(c.table_roots.contains("dropped_by_rollback"));
    EXPECT_TRUE(catalog_lacks_table(c.catalog, "dropped_by_rollback"));
    EXPECT_FALSE(catalog_lacks_table(c.catalog, "kept"));
    EXPECT_FALSE(c.replay_pending);
    std::filesystem::remove_all(dir);
  }
}

struct CommitFault {
  std::string name;
  bool log_mode;
  std::string path_suffix;  // the file whose first write fails
  bool store_rolls_back;    // journal mode undoes a failed commit itself
};

TEST(TransactionWords, StoreFaultInCommit) {
  const CommitFault faults[] = {
      {"journal", false, "records.db", true},
      {"log", true, "records.db-wal", false},
  };
  for (const CommitFault& fault : faults) {
    SCOPED_TRACE(fault.name);
    const auto dir = fresh_dir("txn_commit_fault_" + fault.name);
    const std::string path = (dir / "records.db").string();
    {
      auto setup = open_rw(path);
      ASSERT_TRUE(setup);
      ddl(*setup, "CREATE TABLE t (id TEXT)");
      if (fault.log_mode) {
        ASSERT_TRUE(emulate_pragma(*setup, "PRAGMA journal_mode = WAL", "PRAGMA JOURNAL_MODE = WAL").ok());
      }
    }
    io::testing::FaultFileOps ops(io::FileOps::posix());
    auto pager = store::Pager::open(path, ops);
    ASSERT_TRUE(pager.ok()) << pager.error().to_string();
    auto opened = init_connection(std::make_unique<store::Store>(std::move(*pager)), false);
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    EngineConnection& c = **opened;

    ASSERT_EQ(run(c, Op::Begin), "ok");
    ddl(c, "CREATE TABLE added (id TEXT)");
    insert(c, "INSERT INTO t (id) VALUES ('a')");
    ops.add_rule({.kind = io::testing::CallKind::Write, .path_suffix = fault.path_suffix});
    const std::string outcome = run(c, Op::Commit);
    EXPECT_NE(outcome, "ok");
    EXPECT_EQ(ops.fired_count(), 1);
    ops.clear_rules();

    EXPECT_EQ(c.store->in_txn(), !fault.store_rolls_back);
    EXPECT_EQ(c.in_txn, !fault.store_rolls_back);
    if (fault.store_rolls_back) {
      // Finished as a rollback: the schema is the store's again.
      EXPECT_TRUE(c.table_roots.find("added") == c.table_roots.end());
      EXPECT_TRUE(c.id_indexes.empty());
      // The store's cached row counts went back with the rows.
      auto count = c.store->tree(c.table_roots.at("t")).entry_count();
      ASSERT_TRUE(count.ok());
      EXPECT_EQ(*count, 0u);
    } else {
      EXPECT_EQ(run(c, Op::Rollback), "ok");
      EXPECT_TRUE(c.table_roots.find("added") == c.table_roots.end());
    }
    // The connection works on: a new transaction commits.
    ASSERT_EQ(run(c, Op::Begin), "ok");
    insert(c, "INSERT INTO t (id) VALUES ('b')");
    EXPECT_EQ(run(c, Op::Commit), "ok");
    auto count = c.store->tree(c.table_roots.at("t")).entry_count();
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(*count, 1u);
    opened->reset();
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace qel::engine

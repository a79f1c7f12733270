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
#include "engine/connection/dispatcher.h"
#include "engine/connection/pragma.h"
#include "execute_fixture.h"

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
    auto opened = testing::open_rw_through(path, ops);
    ASSERT_TRUE(opened);
    EngineConnection& c = *opened;

    ASSERT_EQ(run(c, Op::Begin), "ok");
    ddl(c, "CREATE TABLE added (id TEXT)");
    insert(c, "INSERT INTO t (id) VALUES ('a')");
    note_failed_write(c, DmlProgress{.wrote = false});  // a refused write: commit drops instead of publishing
    ops.add_rule({.kind = io::testing::CallKind::Write, .path_suffix = fault.path_suffix});
    const std::string outcome = run(c, Op::Commit);
    EXPECT_NE(outcome, "ok");
    EXPECT_EQ(ops.fired_count(), 1);
    ops.clear_rules();

    EXPECT_EQ(c.store->in_txn(), !fault.store_rolls_back);
    EXPECT_EQ(c.in_txn, !fault.store_rolls_back);
    EXPECT_EQ(c.txn_write_failed, !fault.store_rolls_back);  // kept while the transaction stays open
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
    opened.reset();
    std::filesystem::remove_all(dir);
  }
}

// An autocommit statement whose own commit fails: in log mode the store
// keeps its transaction after a failed commit, and whoever began it must end
// it, or every later statement of the connection fails on a store that is
// still inside that transaction. Each statement commits in its own way (the
// table's tree and log rows, a DDL row, a vec_label mark, a row).
TEST(TransactionWords, AutocommitStatementWhoseCommitFailsLeavesNothingOpen) {
  const std::string statements[] = {
      "CREATE TABLE added (id TEXT)",
      "CREATE INDEX t_id ON t (id)",
      "ALTER TABLE t RENAME TO u",
      "INSERT INTO labelled (k) VALUES ('a')",
      "INSERT INTO t (id, kind) VALUES ('a', 'x')",
  };
  for (const CommitFault& fault :
       {CommitFault{"journal", false, "records.db", true}, CommitFault{"log", true, "records.db-wal", false}}) {
    for (const std::string& sql : statements) {
      SCOPED_TRACE(fault.name + ": " + sql);
      const auto dir = fresh_dir("autocommit_fault_" + fault.name);
      const std::string path = (dir / "records.db").string();
      {
        auto setup = open_rw(path);
        ASSERT_TRUE(setup);
        ASSERT_EQ(testing::run_sql(*setup, "CREATE TABLE t (id TEXT, kind TEXT)"), "ok");
        ASSERT_EQ(testing::run_sql(*setup, "CREATE INDEX t_kind ON t (kind)"), "ok");
        ASSERT_EQ(testing::run_sql(*setup, "CREATE TABLE labelled (vec_label INTEGER PRIMARY KEY, k TEXT)"), "ok");
        if (fault.log_mode) {
          ASSERT_EQ(testing::run_sql(*setup, "PRAGMA journal_mode = WAL"), "'wal'|");
        }
      }
      io::testing::FaultFileOps ops(io::FileOps::posix());
      auto opened = testing::open_rw_through(path, ops);
      ASSERT_TRUE(opened);
      EngineConnection& conn = *opened;

      ops.add_rule({.kind = io::testing::CallKind::Write, .path_suffix = fault.path_suffix});
      EXPECT_NE(testing::run_sql(conn, sql), "ok");
      EXPECT_EQ(ops.fired_count(), 1);
      ops.clear_rules();
      EXPECT_FALSE(conn.store->in_txn());
      EXPECT_FALSE(conn.in_txn);

      // Nothing of the statement is seen, and the connection writes on.
      EXPECT_EQ(testing::run_sql(conn, "SELECT COUNT(*) FROM t"), "0|");
      EXPECT_EQ(testing::run_sql(conn, "SELECT COUNT(*) FROM labelled"), "0|");
      EXPECT_FALSE(conn.table_roots.contains("added"));
      EXPECT_FALSE(conn.table_roots.contains("u"));
      EXPECT_EQ(testing::run_sql(conn, "INSERT INTO t (id, kind) VALUES ('b', 'y')"), "rowcount=1");
      EXPECT_EQ(testing::run_sql(conn, "INSERT INTO labelled (k) VALUES ('b')"), "rowcount=1");
      opened.reset();

      auto reopened = open_rw(path);
      ASSERT_TRUE(reopened);
      EXPECT_EQ(testing::run_sql(*reopened, "SELECT id FROM t"), "'b'|");
      EXPECT_EQ(testing::run_sql(*reopened, "SELECT vec_label, k FROM labelled"), "1,'b'|");
      EXPECT_FALSE(reopened->table_roots.contains("added"));
      reopened.reset();
      std::filesystem::remove_all(dir);
    }
  }
}

// ROLLBACK through execute with the store failing under it. In journal mode
// the store writes nothing before COMMIT, so a ROLLBACK has file work only
// after a COMMIT failed past its commit point and the store could not undo
// it itself; such a failed undo leaves the store in its transaction, and
// the connection in it too (torn) until a ROLLBACK succeeds. In log mode a
// ROLLBACK only forgets frames. The connection drops every index, reports
// what failed, and keeps no schema the store does not hold: a reload that
// fails leaves the replay pending for the next statement.
TEST(TransactionWords, StoreFaultInRollback) {
  using io::testing::CallKind;
  struct RollbackFault {
    std::string name;
    bool log_mode;
    std::optional<CallKind> commit_fault;    // sticky from COMMIT on
    std::optional<CallKind> rollback_fault;  // sticky from ROLLBACK on
    bool rollback_fails;
    bool stays_open;  // until a second ROLLBACK
    bool replay_pending;
  };
  const RollbackFault faults[] = {
      {"journal, commit and undo fail", false, CallKind::Write, CallKind::Write, true, true, false},
      {"log, writes fail", true, std::nullopt, CallKind::Write, false, false, false},
      {"log, reads fail too", true, std::nullopt, std::nullopt, true, false, true},
  };
  for (const RollbackFault& fault : faults) {
    SCOPED_TRACE(fault.name);
    const auto dir = fresh_dir("txn_rollback_fault");
    const std::string path = (dir / "records.db").string();
    {
      auto setup = open_rw(path);
      ASSERT_TRUE(setup);
      ASSERT_TRUE(execute(*setup, "CREATE TABLE t (id TEXT, kind TEXT)", {}));
      ASSERT_TRUE(execute(*setup, "CREATE INDEX t_kind ON t (kind)", {}));
      ASSERT_TRUE(execute(*setup, "INSERT INTO t (id, kind) VALUES ('kept', 'k')", {}));
      if (fault.log_mode) {
        ASSERT_TRUE(execute(*setup, "PRAGMA journal_mode = WAL", {}));
      }
    }
    io::testing::FaultFileOps ops(io::FileOps::posix());
    auto opened = testing::open_rw_through(path, ops);
    ASSERT_TRUE(opened);
    EngineConnection& c = *opened;
    ASSERT_TRUE(execute(c, "SELECT id FROM t WHERE kind = 'k'", {}));
    ASSERT_FALSE(c.col_indexes.empty());

    ASSERT_TRUE(execute(c, "BEGIN", {}));
    ASSERT_TRUE(execute(c, "CREATE TABLE added (a INTEGER)", {}));
    ASSERT_TRUE(execute(c, "INSERT INTO t (id, kind) VALUES ('gone', 'n')", {}));
    if (fault.commit_fault) {
      ops.add_rule({.kind = fault.commit_fault, .sticky = true, .path_suffix = "records.db"});
      EXPECT_FALSE(execute(c, "COMMIT", {}).ok());
      ASSERT_TRUE(c.in_txn) << "the store kept its transaction: only ROLLBACK ends it";
      ops.clear_rules();
    }
    ops.add_rule({.kind = fault.rollback_fault, .sticky = true, .path_suffix = ""});
    auto rolled_back = execute(c, "ROLLBACK", {});
    ops.clear_rules();
    EXPECT_EQ(!rolled_back.ok(), fault.rollback_fails) << (rolled_back ? "ok" : rolled_back.error().display());
    EXPECT_TRUE(c.col_indexes.empty() && c.id_indexes.empty() && c.count_cache.empty());
    EXPECT_EQ(c.in_txn, fault.stays_open);
    EXPECT_EQ(c.store->in_txn(), fault.stays_open);
    if (fault.stays_open) {
      EXPECT_EQ(run(c, Op::Commit), "a failed statement must be rolled back first");
      EXPECT_EQ(run(c, Op::Rollback), "ok");
    }
    EXPECT_FALSE(c.in_txn);
    EXPECT_FALSE(c.txn_write_failed || c.txn_statement_failed);
    EXPECT_EQ(c.replay_pending, fault.replay_pending);

    // The next statement works on the store's own schema and rows.
    EXPECT_EQ(testing::render_result(execute(c, "SELECT id FROM t ORDER BY id", {})), "'kept'|");
    EXPECT_FALSE(c.table_roots.contains("added"));
    EXPECT_TRUE(execute(c, "INSERT INTO t (id, kind) VALUES ('after', 'k')", {}).ok());
    opened.reset();
    auto reopened = open_rw(path);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(testing::render_result(execute(*reopened, "SELECT id FROM t ORDER BY id", {})), "'after'|'kept'|");
    EXPECT_FALSE(reopened->table_roots.contains("added"));
    reopened.reset();
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace qel::engine

// executemany's bulk and generic paths, its guards, its transactions and
// their faults; commit() and rollback() without a transaction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/io/testing/fault_file_ops.h"
#include "engine/connection/commit_rollback.h"
#include "engine/connection/executemany.h"
#include "engine/connection/pragma.h"
#include "execute_fixture.h"

namespace qel::engine {
namespace {

using testing::fresh_dir;
using testing::open_ro;
using testing::open_rw;
using testing::render_result;
using testing::run_sql;

using Rows = std::vector<std::vector<Value>>;

// Adds the last row id only when the result has one, so inserts into a table without such an id
// read as "rowcount=2" and others as "rowcount=2 last=2". Errors render as they do for run_sql.
std::string run_many(EngineConnection& c, const std::string& sql, Rows rows) {
  auto result = executemany(c, sql, std::move(rows));
  if (result && result->lastrowid) return render_result(result) + " last=" + std::to_string(*result->lastrowid);
  return render_result(result);
}

// Each key makes one row for the (id, kind) placeholders: "a" gives 'a' and 'kind_a'. The kinds
// are therefore as distinct as the keys, and a lookup by kind finds one row.
Rows keyed(std::initializer_list<const char*> keys) {
  Rows rows;
  for (const char* key : keys) rows.push_back({Value::text(key), Value::text(std::string("kind_") + key)});
  return rows;
}

// Every test starts with rows 'a' and 'b' in a table that has a vec_label, a UNIQUE id and two
// indexed columns, so one call can affect each sort of index.
class ExecutemanyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir("many_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    connection_ = open_rw(dir_ / "records.db");
    ASSERT_TRUE(connection_);
    for (const char* ddl : {"CREATE TABLE t (vec_label INTEGER PRIMARY KEY, id TEXT UNIQUE, kind TEXT, n INTEGER)",
                            "CREATE INDEX t_kind ON t (kind)", "CREATE INDEX t_n ON t (n)"}) {
      ASSERT_EQ(run_sql(c(), ddl), "ok");
    }
    // The two rows take labels 1 and 2, hence last=2. Their n stays NULL.
    ASSERT_EQ(run_many(c(), kInsert, keyed({"a", "b"})), "rowcount=2 last=2");
  }
  void TearDown() override {
    connection_.reset();
    std::filesystem::remove_all(dir_);
  }
  EngineConnection& c() { return *connection_; }
  std::string ids() { return run_sql(c(), "SELECT id FROM t ORDER BY id"); }
  // Builds every index of t and both its counts.
  void warm_indexes() {
    ASSERT_EQ(run_sql(c(), "SELECT COUNT(*) FROM t").back(), '|');
    ASSERT_EQ(run_sql(c(), "SELECT COUNT(*) FROM t WHERE kind = 'kind_a'").back(), '|');
    ASSERT_EQ(run_sql(c(), "SELECT id FROM t WHERE id = 'a' LIMIT 1"), "'a'|");
    ASSERT_EQ(run_sql(c(), "SELECT id FROM t WHERE kind = 'kind_a'"), "'a'|");
    // MAX(n) is NULL for one caller and 3 for another, so only the row terminator is checked.
    ASSERT_EQ(run_sql(c(), "SELECT MAX(n) FROM t").back(), '|');
    ASSERT_TRUE(c().col_indexes.contains("t") && c().ordered_indexes.contains("t"));
    // Counts aren't cached inside a transaction, so the expected presence flips with in_txn.
    ASSERT_EQ(c().count_cache.contains("t"), !c().in_txn);
  }

  static constexpr const char* kInsert = "INSERT INTO t (id, kind) VALUES (?, ?)";
  std::filesystem::path dir_;
  std::unique_ptr<EngineConnection> connection_;
};

// An empty row list returns before the text is parsed and before the query_only guard, so neither
// nonsense nor a write is refused.
TEST_F(ExecutemanyTest, NoRowsIsAnEmptyResultWhateverTheText) {
  ASSERT_EQ(run_sql(c(), "PRAGMA query_only = 1"), "ok");
  EXPECT_EQ(run_many(c(), "this is no statement", {}), "ok");
  EXPECT_EQ(run_many(c(), kInsert, {}), "ok");
}

TEST_F(ExecutemanyTest, BulkInsertForgetsTheTablesIndexesButKeepsItsKeySets) {
  // The maps have to be filled first, or finding them empty after the bulk insert would prove
  // nothing.
  warm_indexes();
  ASSERT_EQ(run_sql(c(), "INSERT INTO t (id) VALUES ('c')"), "rowcount=1");  // the key sets get built
  ASSERT_TRUE(c().unique_keys.contains("t"));
  const uint64_t counter = c().change_counters.at("t");
  // The row 'c' took label 3, so these three take 4 to 6. The spaces and the newline around the
  // statement must not keep it off the bulk path.
  EXPECT_EQ(run_many(c(), "  " + std::string(kInsert) + "\n", keyed({"d", "e", "f"})), "rowcount=3 last=6");
  EXPECT_FALSE(c().col_indexes.contains("t"));
  EXPECT_FALSE(c().id_indexes.contains("t"));
  EXPECT_FALSE(c().ordered_indexes.contains("t"));
  EXPECT_FALSE(c().count_cache.contains("t"));
  EXPECT_TRUE(c().filtered_count_cache.empty());
  EXPECT_TRUE(c().unique_keys.contains("t"));
  // The change counter stays put, and no filtered count is left that would depend on it.
  EXPECT_EQ(c().change_counters.at("t"), counter);
  EXPECT_EQ(ids(), "'a'|'b'|'c'|'d'|'e'|'f'|");
  // The kept key sets know the new rows.
  EXPECT_EQ(run_many(c(), kInsert, keyed({"g", "e"})), "UNIQUE constraint failed: t.id");
  // 'g' came before the colliding 'e' and is absent too, so the call was undone as a whole.
  EXPECT_EQ(ids(), "'a'|'b'|'c'|'d'|'e'|'f'|");
  EXPECT_FALSE(c().in_txn);
  EXPECT_FALSE(c().store->in_txn());
}

TEST_F(ExecutemanyTest, GenericPathSumsRowcountsAndIsAllOrNothing) {
  // The first row matches 'a' by id and 'b' by kind, the second matches nothing and the third
  // matches 'b': 2 + 0 + 1 = 3. 'b' is written twice, so its final n is 3.
  EXPECT_EQ(run_many(c(), "UPDATE t SET n = ? WHERE id = ? OR kind = ?",
                     {{Value::integer(1), Value::text("a"), Value::text("kind_b")},
                      {Value::integer(2), Value::text("none"), Value::text("none")},
                      {Value::integer(3), Value::text("b"), Value::text("none")}}),
            "rowcount=3");
  EXPECT_EQ(run_sql(c(), "SELECT id, n FROM t ORDER BY id"), "'a',1|'b',3|");
  warm_indexes();
  // The second row collides: the first row's change is undone with it.
  EXPECT_EQ(run_many(c(), "UPDATE t SET id = ? WHERE id = ?",
                     {{Value::text("z"), Value::text("a")}, {Value::text("z"), Value::text("b")}}),
            "UNIQUE constraint failed: t.id");
  // A failed call drops whole maps, not just the entry for t, since they may describe rows that
  // were undone.
  EXPECT_TRUE(c().col_indexes.empty() && c().ordered_indexes.empty() && c().count_cache.empty());
  EXPECT_FALSE(c().in_txn);
  EXPECT_FALSE(c().store->in_txn());
  EXPECT_EQ(ids(), "'a'|'b'|");
  // Asks by the indexed column, so an index built after the discard has to find the row under its
  // old id.
  EXPECT_EQ(run_sql(c(), "SELECT id FROM t WHERE kind = 'kind_b'"), "'b'|");

  // DDL rows join the implicit transaction; the failure takes them back out
  // of the store and, through the reload, out of the catalog.
  EXPECT_EQ(run_many(c(), "CREATE TABLE extra (a INTEGER)", {{}, {}}), "table extra already exists");
  EXPECT_FALSE(c().table_roots.contains("extra"));
  EXPECT_EQ(run_sql(c(), "SELECT * FROM extra"), "catalog: unknown table extra");
  // The name is free again after the failure. executemany reports a sum of row counts even for
  // DDL, so this is "rowcount=0" where run_sql gives "ok".
  EXPECT_EQ(run_many(c(), "CREATE TABLE extra (a INTEGER)", {{}}), "rowcount=0");
  EXPECT_EQ(run_sql(c(), "SELECT COUNT(*) FROM extra"), "0|");
}

TEST_F(ExecutemanyTest, InsideBeginRowsGoOneByOneAndAFailureMarksTheTransaction) {
  // u has no vec_label, so its UNIQUE check comes before anything is written. That is the contrast
  // with t in the cases below.
  ASSERT_EQ(run_sql(c(), "CREATE TABLE u (id TEXT UNIQUE, kind TEXT)"), "ok");
  ASSERT_EQ(run_sql(c(), "CREATE INDEX u_kind ON u (kind)"), "ok");
  struct Case {
    std::string name;
    std::string table;
    Rows rows;
    std::string outcome;
    bool torn;  // the call had written before the failure
    std::string commit;
    std::string ids_after_end;
  };
  // When nothing was written before the failure, COMMIT succeeds and the earlier 'c' stays. When
  // 'x' and 'y' went in before 'b' collided, COMMIT is refused and the rollback takes 'c' along,
  // leaving 'a' and 'b'.
  const std::vector<Case> cases = {
      {"first row fails before writing", "u", keyed({"a", "x"}), "UNIQUE constraint failed: u.id", false, "ok",
       "'a'|'b'|'c'|"},
      // A vec_label table writes its mark row before the UNIQUE check.
      {"first row fails after its mark row", "t", keyed({"a", "x"}), "UNIQUE constraint failed: t.id", true,
       "a failed statement must be rolled back first", "'a'|'b'|"},
      {"third row fails", "u", keyed({"x", "y", "b"}), "UNIQUE constraint failed: u.id", true,
       "a failed statement must be rolled back first", "'a'|'b'|"},
      {"no row fails", "u", keyed({"x", "y"}), "rowcount=2", false, "ok", "'a'|'b'|'c'|'x'|'y'|"},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const std::string& table = test_case.table;
    // The number of rows left by the previous case varies, so only the prefix is compared.
    ASSERT_EQ(run_sql(c(), "DELETE FROM " + table).substr(0, 9), "rowcount=");
    // Cutting at ten characters drops the " last=N" that a table with a vec_label adds.
    ASSERT_EQ(run_many(c(), "INSERT INTO " + table + " (id, kind) VALUES (?, ?)", keyed({"a", "b"})).substr(0, 10),
              "rowcount=2");
    ASSERT_EQ(run_sql(c(), "BEGIN"), "ok");
    // 'c' is written by the same transaction before the tested call, so its fate shows whether the
    // ending kept or discarded earlier work.
    ASSERT_EQ(run_sql(c(), "INSERT INTO " + table + " (id) VALUES ('c')"), "rowcount=1");
    // Builds the column index inside the transaction, so there is something for the ending to
    // drop.
    ASSERT_EQ(run_sql(c(), "SELECT id FROM " + table + " WHERE kind = 'kind_a'"), "'a'|");
    ASSERT_TRUE(c().col_indexes.contains(table));
    EXPECT_EQ(run_many(c(), "INSERT INTO " + table + " (id, kind) VALUES (?, ?)", test_case.rows), test_case.outcome);
    EXPECT_TRUE(c().in_txn);
    const bool failed = test_case.outcome != "rowcount=2";
    EXPECT_EQ(c().txn_write_failed, failed);
    EXPECT_EQ(c().txn_statement_failed, test_case.torn);
    EXPECT_EQ(run_sql(c(), "COMMIT"), test_case.commit);
    // A refused COMMIT leaves the transaction open, and it has to be rolled back here before the
    // next case can begin its own.
    if (c().in_txn) {
      EXPECT_EQ(run_sql(c(), "ROLLBACK"), "ok");
    } else if (failed) {
      // A COMMIT after a failed write keeps the rows but discards the indexes instead of
      // publishing them.
      EXPECT_TRUE(c().col_indexes.empty() && c().id_indexes.empty() && c().unique_keys.empty());
    }
    // Either ending must clear both marks, or the next transaction would start as failed.
    EXPECT_FALSE(c().txn_write_failed || c().txn_statement_failed);
    EXPECT_EQ(run_sql(c(), "SELECT id FROM " + table + " ORDER BY id"), test_case.ids_after_end);
  }
}

TEST_F(ExecutemanyTest, GuardsRefuseWritesBeforeAnyTransaction) {
  ASSERT_EQ(run_sql(c(), "PRAGMA query_only = 1"), "ok");
  // The tab and the leading comments check that a write is recognised by its first keyword,
  // however the text is laid out.
  for (const char* write : {kInsert, "INSERT\tINTO t (id) VALUES (?)", "-- c\nINSERT INTO t (id) VALUES (?)",
                            "UPDATE t SET n = ?", "-- c\nDELETE FROM t WHERE id = ?"}) {
    // Some of these statements have one placeholder but get two values, so the guard must also
    // answer before the bindings are counted.
    EXPECT_EQ(run_many(c(), write, {{Value::text("q"), Value::text("r")}}), "attempt to write a readonly database")
        << write;
    EXPECT_FALSE(c().in_txn);
  }
  // A SELECT passes the guard, but its rows are discarded and it adds nothing to the sum.
  EXPECT_EQ(run_many(c(), "SELECT id FROM t WHERE id = ?", {{Value::text("a")}, {Value::text("b")}}), "rowcount=0");
  EXPECT_EQ(ids(), "'a'|'b'|");
}

// A reader whose query_only flag was cleared is still read-only: its bulk
// INSERT is refused as a write, not reported as storage corruption, and its
// generic rows never begin a store transaction.
TEST_F(ExecutemanyTest, ReadOnlyConnectionRefusesWritesAndReadsWithoutATransaction) {
  // A second connection on the same file, opened while the fixture's writer is still open.
  auto reader = open_ro(dir_ / "records.db");
  ASSERT_TRUE(reader);
  ASSERT_EQ(run_sql(*reader, "PRAGMA query_only = 0"), "ok");
  EXPECT_EQ(run_many(*reader, kInsert, keyed({"q"})), "attempt to write a readonly database");
  EXPECT_EQ(run_many(*reader, "-- c\nUPDATE t SET n = ?", {{Value::integer(1)}}),
            "attempt to write a readonly database");
  EXPECT_EQ(run_many(*reader, "SELECT id FROM t WHERE id = ?", {{Value::text("a")}}), "rowcount=0");
  // A failing read must report its own error and, like the successful one, leave no transaction
  // open.
  EXPECT_EQ(run_many(*reader, "SELECT * FROM missing", {{}}), "catalog: unknown table missing");
  EXPECT_FALSE(reader->in_txn);
}

struct CommitFault {
  std::string name;
  bool log_mode;
  // Selects the file whose write fails: the database itself in journal mode, the log in WAL mode.
  std::string path_suffix;
};

// The implicit transaction's commit fails: nothing of the call remains and
// the connection is idle again, in both durability modes.
TEST(ExecutemanyFaults, FailedImplicitCommitLeavesNothingOpen) {
  for (const CommitFault& fault :
       {CommitFault{"journal", false, "records.db"}, CommitFault{"log", true, "records.db-wal"}}) {
    SCOPED_TRACE(fault.name);
    const auto dir = fresh_dir("many_commit_fault_" + fault.name);
    const std::string path = (dir / "records.db").string();
    {
      auto setup = open_rw(path);
      ASSERT_TRUE(setup);
      ASSERT_EQ(run_sql(*setup, "CREATE TABLE t (id TEXT, kind TEXT)"), "ok");
      ASSERT_EQ(run_sql(*setup, "CREATE INDEX t_kind ON t (kind)"), "ok");
      ASSERT_EQ(run_sql(*setup, "INSERT INTO t (id, kind) VALUES ('a', 'x')"), "rowcount=1");
      // Journal mode is set by this first connection, which closes at the end of the block. The
      // connection under test has to pick it up from the file.
      if (fault.log_mode) {
        ASSERT_EQ(run_sql(*setup, "PRAGMA journal_mode = WAL"), "'wal'|");
      }
    }
    // Declared before the connection that works through it, so it is destroyed after it.
    io::testing::FaultFileOps ops(io::FileOps::posix());
    auto opened = testing::open_rw_through(path, ops);
    ASSERT_TRUE(opened);
    EngineConnection& c = *opened;

    // The rule is added after opening, so only the writes of the call under test can trigger it.
    ops.add_rule({.kind = io::testing::CallKind::Write, .path_suffix = fault.path_suffix});
    // The exact error text isn't pinned down; what matters is that the call doesn't claim success.
    EXPECT_NE(run_many(c, "UPDATE t SET kind = ? WHERE id = ?", {{Value::text("y"), Value::text("a")}}), "rowcount=1");
    // Shows that the failure came from the injected fault, which fired once.
    EXPECT_EQ(ops.fired_count(), 1);
    ops.clear_rules();
    EXPECT_FALSE(c.in_txn);
    EXPECT_FALSE(c.store->in_txn());
    EXPECT_EQ(run_sql(c, "SELECT kind FROM t WHERE id = 'a' LIMIT 1"), "'x'|");
    // The same connection must be able to commit again once the fault is gone.
    EXPECT_EQ(run_many(c, "UPDATE t SET kind = ? WHERE id = ?", {{Value::text("z"), Value::text("a")}}), "rowcount=1");
    opened.reset();
    // Reads through a new connection without the fault layer, so 'z' must have reached the files
    // and not just the first connection's memory.
    auto reopened = open_rw(path);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(run_sql(*reopened, "SELECT kind FROM t WHERE kind = 'z'"), "'z'|");
    reopened.reset();
    std::filesystem::remove_all(dir);
  }
}

// commit() without a transaction still runs the publication pass; rollback()
// without one still drops every index and count.
TEST(CommitRollbackApi, WithoutATransactionStillPublishOrDiscard) {
  // The registries are shared beyond a single connection, so models left by other tests have to go
  // first.
  reset_read_model_registries_for_testing();
  const auto dir = fresh_dir("api_no_txn");
  const auto path = dir / "records.db";
  auto writer = open_rw(path);
  ASSERT_TRUE(writer);
  EngineConnection& c = *writer;
  ASSERT_EQ(run_sql(c, "CREATE TABLE t (id TEXT, kind TEXT)"), "ok");
  ASSERT_EQ(run_sql(c, "CREATE INDEX t_kind ON t (kind)"), "ok");
  auto reader = open_ro(path);  // asks for t's read models
  ASSERT_TRUE(reader);
  ASSERT_EQ(run_sql(c, "INSERT INTO t (id, kind) VALUES ('a', 'x')"), "rowcount=1");
  // Taken after the insert, so the lookups before and after commit_connection ask for the same
  // generation, and only the call in between can make the difference.
  const GenerationStamp generation = testing::stamp_of(c, "t");
  EXPECT_FALSE(published_read_model_for_testing(c, "t", generation)) << "an implicit commit publishes nothing";
  ASSERT_TRUE(commit_connection(c));
  auto model = published_read_model_for_testing(c, "t", generation);
  ASSERT_TRUE(model);
  EXPECT_EQ(model->row_count, std::optional<uint64_t>(1));

  ASSERT_EQ(run_sql(c, "SELECT COUNT(*) FROM t"), "1|");
  // The count just run filled this map, so the check after the rollback can tell a discard from a
  // map that was never filled.
  ASSERT_FALSE(c.col_indexes.empty());
  ASSERT_TRUE(rollback_connection(c));
  EXPECT_TRUE(c.col_indexes.empty() && c.id_indexes.empty() && c.count_cache.empty());
  // The row was committed earlier, so the rollback costs only the indexes, and the lookup still
  // finds it.
  EXPECT_EQ(run_sql(c, "SELECT id FROM t WHERE kind = 'x'"), "'a'|");
  reader.reset();
  writer.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qel::engine

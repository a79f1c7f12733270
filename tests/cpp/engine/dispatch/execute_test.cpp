// The connection's one entry: sequences of statements to results, errors
// and flags; reads against SQLite on the same rows; the COUNT(*) caches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/catalog/meta_counters.h"
#include "engine/connection/pragma.h"
#include "execute_fixture.h"

namespace qel::engine {
namespace {

using testing::fresh_dir;
using testing::open_rw;
using testing::run_sql;
using testing::SqliteOracle;

// Covers the indexes, the key sets and both count caches at once, so one map that outlives a
// discard is enough to fail a step.
bool index_maps_empty(const EngineConnection& c) {
  return c.id_indexes.empty() && c.unique_keys.empty() && c.col_indexes.empty() && c.ordered_indexes.empty() &&
         c.count_cache.empty() && c.filtered_count_cache.empty();
}

// Not the negation of index_maps_empty: with only count_cache filled, both functions return false.
// A step expecting empty maps after this one held therefore proves that all six were dropped.
bool index_maps_full(const EngineConnection& c) {
  return !c.id_indexes.empty() && !c.unique_keys.empty() && !c.col_indexes.empty() && !c.ordered_indexes.empty() &&
         !c.count_cache.empty() && !c.filtered_count_cache.empty();
}

// Steps are written as positional aggregates, so the order of the fields matters. in_txn, failed
// and torn are compared after every statement, and leaving them out asserts false. The two map
// flags are checked only when true, and leaving them out asserts nothing.
struct Step {
  std::string sql;
  std::string outcome;
  // Compared with both the connection's flag and the store's.
  bool in_txn = false;
  bool failed = false;  // txn_write_failed
  bool torn = false;    // txn_statement_failed
  bool maps_empty = false;
  bool maps_full = false;  // every one of the six maps holds an entry
};

// Each sequence runs against its own new database after the same setup, so no sequence depends on
// what another left behind.
TEST(Execute, StatementSequencesGiveTheirResultsAndFlags) {
  // Both tables start with one row whose k is 'a', so a later insert of 'a' hits the UNIQUE
  // constraint. Only labelled has a vec_label column, which decides whether a refused insert has
  // already written something.
  const std::vector<std::string> setup = {
      "CREATE TABLE labelled (vec_label INTEGER PRIMARY KEY, k TEXT UNIQUE)",
      "CREATE TABLE p (id TEXT, k TEXT UNIQUE, kind TEXT)",
      "CREATE INDEX p_kind ON p (kind)",
      "INSERT INTO labelled (k) VALUES ('a')",
      "INSERT INTO p (id, k, kind) VALUES ('p1', 'a', 'x')",
  };
  // The label 4 in the second sequence comes from counting: setup used 1, 'b' took 2, the refused
  // 'a' took 3, and the rollback doesn't hand 2 and 3 out again, so 'c' gets 4. In the first
  // sequence the refused 'p3' sets failed but not torn, so COMMIT still works and 'p2' stays.
  const std::vector<std::vector<Step>> sequences = {
      // A write refused before it wrote: COMMIT commits what the store holds
      // and drops every index and count instead of publishing.
      {{"BEGIN", "ok", true},
       {"INSERT INTO p (id, k, kind) VALUES ('p2', 'b', 'y')", "rowcount=1", true},
       {"SELECT id FROM p WHERE kind = 'y'", "'p2'|", true},
       {"INSERT INTO p (id, k, kind) VALUES ('p3', 'a', 'z')", "UNIQUE constraint failed: p.k", true, true},
       {"SELECT COUNT(*) FROM p", "2|", true, true},
       {"COMMIT", "ok", false, false, false, true},
       {"SELECT id FROM p WHERE kind = 'y'", "'p2'|"}},
      // A write that failed after its vec_label mark was written: the
      // transaction holds part of a statement and only ROLLBACK ends it.
      {{"begin immediate", "ok", true},
       {"INSERT INTO labelled (k) VALUES ('b')", "rowcount=1", true},
       {"INSERT INTO labelled (k) VALUES ('a')", "UNIQUE constraint failed: labelled.k", true, true, true},
       {"COMMIT", "a failed statement must be rolled back first", true, true, true},
       {"ROLLBACK", "ok", false, false, false, true},
       {"SELECT k FROM labelled", "'a'|"},
       {"INSERT INTO labelled (k) VALUES ('c')", "rowcount=1"},
       {"SELECT vec_label, k FROM labelled WHERE k = 'c'", "4,'c'|"}},
      // Only the exact words are transaction words.
      {{"COMMIT", "cannot commit - no transaction is active"},
       {"ROLLBACK", "cannot rollback - no transaction is active"},
       {"BEGIN TRANSACTION", "unsupported statement type: 'BEGIN'"},
       {"  Begin\n", "ok", true},
       {"BEGIN", "cannot start a transaction within a transaction", true},
       {"COMMIT;", "unsupported statement type: 'COMMIT'", true},
       {"END", "unsupported statement type: 'END'", true},
       {"commit", "ok"}},
      // Failures that are not writes, and writes failing outside a
      // transaction, mark nothing.
      {{"INSERT INTO p (id, k, kind) VALUES ('p9', 'a', 'q')", "UNIQUE constraint failed: p.k"},
       {"BEGIN", "ok", true},
       {"SELECT * FROM missing", "catalog: unknown table missing", true},
       {"SELEC 1", "unsupported statement type: 'SELEC'", true},
       {"UPDATE p SET kind = ?", "Incorrect number of bindings supplied: too few parameters for '?' placeholders", true,
        true},
       {"ROLLBACK", "ok", false, false, false, true}},
      // Indexes and both COUNT(*) caches filled: ROLLBACK drops all six
      // maps, and so does COMMIT after a failed write.
      {{"SELECT COUNT(*) FROM p", "1|"},
       {"SELECT COUNT(*) FROM p WHERE kind = 'x'", "1|"},
       {"SELECT id FROM p ORDER BY kind LIMIT 1", "'p1'|"},
       {"BEGIN", "ok", true, false, false, false, true},
       {"ROLLBACK", "ok", false, false, false, true},
       {"INSERT INTO p (id, k, kind) VALUES ('p2', 'b', 'y')", "rowcount=1"},
       {"SELECT COUNT(*) FROM p", "2|"},
       {"SELECT COUNT(*) FROM p WHERE kind = 'x'", "1|"},
       {"SELECT id FROM p ORDER BY kind LIMIT 1", "'p1'|", false, false, false, false, true},
       {"BEGIN", "ok", true},
       {"INSERT INTO p (id, k, kind) VALUES ('p3', 'a', 'z')", "UNIQUE constraint failed: p.k", true, true},
       {"COMMIT", "ok", false, false, false, true}},
  };
  for (size_t seq_idx = 0; seq_idx < sequences.size(); ++seq_idx) {
    const auto dir = fresh_dir("execute_seq_" + std::to_string(seq_idx));
    auto connection = open_rw(dir / "records.db");
    ASSERT_TRUE(connection);
    EngineConnection& c = *connection;
    for (const std::string& statement : setup) {
      const std::string outcome = run_sql(c, statement);
      // CREATE statements give "ok" and the inserts "rowcount=1". Any other outcome ends the test,
      // since the steps would then run on the wrong rows.
      ASSERT_TRUE(outcome == "ok" || outcome == "rowcount=1") << statement << ": " << outcome;
    }
    for (const Step& step : sequences[seq_idx]) {
      SCOPED_TRACE("sequence " + std::to_string(seq_idx) + ": " + step.sql);
      // The statement runs inside this check, so the flags and maps compared below are those it
      // left behind.
      EXPECT_EQ(run_sql(c, step.sql), step.outcome);
      EXPECT_EQ(c.in_txn, step.in_txn);
      // The connection and the store each keep a transaction flag, and the two must agree after
      // successes and failures alike.
      EXPECT_EQ(c.store->in_txn(), step.in_txn);
      EXPECT_EQ(c.txn_write_failed, step.failed);
      EXPECT_EQ(c.txn_statement_failed, step.torn);
      if (step.maps_empty) {
        EXPECT_TRUE(index_maps_empty(c));
      }
      if (step.maps_full) {
        EXPECT_TRUE(index_maps_full(c));
      }
    }
    // The connection is closed before its directory is removed.
    connection.reset();
    std::filesystem::remove_all(dir);
  }
}

// The same rows in both; every read, run twice (the second may come from a
// cache), agrees with SQLite before and after writes of the same connection.
TEST(Execute, ReadsAgreeWithSqliteAcrossWrites) {
  const auto dir = fresh_dir("execute_oracle");
  auto connection = open_rw(dir / "records.db");
  ASSERT_TRUE(connection);
  EngineConnection& c = *connection;
  // The oracle has its own file beside the engine's, so neither library touches the other's data.
  SqliteOracle lite(dir / "oracle.db");
  const std::vector<std::string> schema = {
      "CREATE TABLE docs (id TEXT, kind TEXT, n INTEGER, note TEXT)",
      "CREATE INDEX docs_kind ON docs (kind)",
      "CREATE INDEX docs_n ON docs (n)",
      "CREATE TABLE plain (a INTEGER)",
  };
  for (const std::string& ddl : schema) {
    // Checked against a literal because the oracle renders a CREATE as a rowcount.
    ASSERT_EQ(run_sql(c, ddl), "ok");
    lite.run(ddl);
  }
  // Row 17 becomes ('d17', 'k3', 629, 'n'), since 17 % 7 = 3 and 17 * 37 = 629. As 37 shares no
  // factor with 1000, the 150 values of n are all different and ORDER BY n has no ties. Every
  // fifth row has a NULL note, which the IS NULL filter needs.
  auto insert_doc = [&](int i) {
    const std::string sql = "INSERT INTO docs (id, kind, n, note) VALUES (?, ?, ?, ?)";
    std::vector<Value> row = {Value::text("d" + std::to_string(i)), Value::text("k" + std::to_string(i % 7)),
                              Value::integer((i * 37) % 1000), i % 5 ? Value::text("n") : Value::null()};
    // A failed ASSERT here leaves only the lambda, not the test.
    ASSERT_EQ(run_sql(c, sql, row), lite.run(sql, row));
  };
  for (int i = 0; i < 150; ++i) insert_doc(i);
  {
    // A record too long for its leaf: the id lookup reads its overflow chain.
    const std::string sql = "INSERT INTO docs (id, kind, n, note) VALUES ('big', 'k1', 5000, ?)";
    // With n = 5000 this row lies above the generated values, which stop at 999, so it comes first
    // in ORDER BY n DESC and is the MAX(n) of kind 'k1'.
    const std::vector<Value> row = {Value::text(std::string(30000, 'q'))};
    ASSERT_EQ(run_sql(c, sql, row), lite.run(sql, row));
  }
  ASSERT_EQ(run_sql(c, "INSERT INTO plain (a) VALUES (1)"), "rowcount=1");
  lite.run("INSERT INTO plain (a) VALUES (1)");

  // Results are compared as strings, so row order counts even for the IN and GROUP BY reads, which
  // have no ORDER BY. The list mixes id lookups, plain and filtered counts, ordered reads with
  // limits, and aggregates, with both literal and bound values.
  const std::vector<std::pair<std::string, std::vector<Value>>> reads = {
      {"SELECT * FROM docs WHERE id = 'd17' LIMIT 1", {}},
      {"SELECT id, n FROM docs WHERE id = ? LIMIT 1", {Value::text("d42")}},
      {"SELECT * FROM docs WHERE id = 'big' LIMIT 1", {}},
      {"SELECT id FROM docs WHERE id IN ('d3', 'd8', 'd140')", {}},
      {"SELECT id, n FROM docs WHERE kind = 'k3' ORDER BY n", {}},
      {"SELECT COUNT(*) FROM docs", {}},
      {"SELECT COUNT(*) AS total FROM docs LIMIT 0", {}},
      {"SELECT COUNT(*) FROM docs WHERE kind = 'k2'", {}},
      {"SELECT COUNT(*) FROM docs WHERE kind = ?", {Value::text("k4")}},
      {"SELECT COUNT(*) FROM docs WHERE n > 500 AND note IS NULL", {}},
      {"SELECT COUNT(*) FROM plain", {}},
      {"SELECT id FROM docs ORDER BY n DESC LIMIT 5", {}},
      {"SELECT id, n FROM docs ORDER BY n LIMIT 3 OFFSET 2", {}},
      {"SELECT id FROM docs WHERE n >= 900 ORDER BY n LIMIT ?", {Value::integer(4)}},
      {"SELECT MIN(n) FROM docs", {}},
      {"SELECT MAX(n) FROM docs WHERE kind = 'k1'", {}},
      {"SELECT kind, COUNT(*) FROM docs GROUP BY kind", {}},
  };
  // The stage goes into the failure message, because the same reads run again after every write.
  auto compare_reads = [&](const std::string& stage) {
    for (int round = 0; round < 2; ++round) {
      for (const auto& [sql, params] : reads) {
        EXPECT_EQ(run_sql(c, sql, params), lite.run(sql, params)) << stage << ", round " << round << ": " << sql;
      }
    }
  };
  compare_reads("after the inserts");
  // ASSERT rather than EXPECT, because at() on the next line throws when the entry is absent.
  ASSERT_TRUE(c.ordered_indexes.contains("docs"));  // ORDER BY n LIMIT, MIN/MAX(n): the indexed column
  // docs has two indexed columns but one entry in this map, so the column name shows which of them
  // it was built on.
  EXPECT_EQ(c.ordered_indexes.at("docs").column, "n");
  EXPECT_FALSE(c.count_cache.empty());
  EXPECT_FALSE(c.filtered_count_cache.empty());

  // Each write moves an answer some read depends on. The first puts rows into 'k2', the second
  // empties 'k5', the third lifts 'd17' to second place behind 'big', and the fourth adds a low n
  // with a NULL note. The last matches nothing and must leave every answer as it was.
  const std::vector<std::string> writes = {
      "UPDATE docs SET kind = 'k2' WHERE n < 100", "DELETE FROM docs WHERE kind = 'k5'",
      "UPDATE docs SET n = 2000 WHERE id = 'd17'", "INSERT INTO docs (id, kind, n) VALUES ('late', 'k2', 5)",
      "DELETE FROM docs WHERE id = 'nothing'",
  };
  for (const std::string& write : writes) {
    // The row counts are compared too, so a write that touches too many or too few rows fails here
    // before the reads run.
    ASSERT_EQ(run_sql(c, write), lite.run(write)) << write;
    compare_reads("after " + write);
  }
  ASSERT_EQ(run_sql(c, "BEGIN"), "ok");
  lite.run("BEGIN");
  // This removes 'big' and 'd17' along with the generated rows above 800. The reads must miss them
  // inside the transaction and find them again after the rollback, whatever was cached in between.
  ASSERT_EQ(run_sql(c, "DELETE FROM docs WHERE n > 800"), lite.run("DELETE FROM docs WHERE n > 800"));
  compare_reads("inside a transaction");
  ASSERT_EQ(run_sql(c, "ROLLBACK"), "ok");
  lite.run("ROLLBACK");
  compare_reads("after the rollback");
  connection.reset();
  std::filesystem::remove_all(dir);
}

// Each case plants a count no scan could give (999) in the cache entry the
// statement would read, then tells whether the statement answered from it,
// and whether a run stored a count.
struct CountCase {
  std::string name;
  std::string sql;
  std::vector<Value> params;
  // Belongs to the second run, after planting; filled describes the first run, which starts with
  // empty caches.
  std::string outcome;  // "999|" when the planted count answered
  bool filled;          // the run stored a count of its own
};

// Gives each test a table t with an index on kind and a table bare with none, six rows in each,
// and helpers that forge cache entries.
class CountCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory carries the test's name, so tests of this fixture don't share a database.
    dir_ = fresh_dir("count_cache_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    connection_ = open_rw(dir_ / "records.db");
    ASSERT_TRUE(connection_);
    for (const char* ddl : {"CREATE TABLE t (id TEXT, kind TEXT, created TEXT)", "CREATE INDEX t_kind ON t (kind)",
                            "CREATE TABLE bare (kind TEXT)"}) {
      ASSERT_EQ(run_sql(c(), ddl), "ok");
    }
    // Odd and even i alternate, giving three rows of each kind: a full count is 6 and a count of
    // one kind is 3. The created value lies in the past, so a comparison with the current time
    // matches all six.
    for (int i = 0; i < 6; ++i) {
      ASSERT_EQ(run_sql(c(), "INSERT INTO t (id, kind, created) VALUES (?, ?, '2020-01-01 00:00:00')",
                        {Value::text("r" + std::to_string(i)), Value::text(i % 2 ? "odd" : "even")}),
                "rowcount=1");
      ASSERT_EQ(run_sql(c(), "INSERT INTO bare (kind) VALUES ('x')"), "rowcount=1");
    }
  }
  void TearDown() override {
    connection_.reset();
    std::filesystem::remove_all(dir_);
  }
  EngineConnection& c() { return *connection_; }
  // The result is dereferenced unchecked, so the table has to exist.
  GenerationStamp generation(const std::string& table) { return *generation_stamp(c().meta, *c().store, table); }
  // Plants 999 at the current generation and change counter for both keys.
  void plant(const std::string& table, const std::string& sql) {
    // Both caches get an entry, so a test needn't know which of them its statement consults.
    c().count_cache[table] = CountCacheEntry{generation(table), 999};
    // The key pairs the table with the SQL text exactly as it is passed to run_sql. A table
    // without a change counter counts as 0, and testing contains() first keeps operator[] from
    // adding a counter as a side effect.
    c().filtered_count_cache[{table, sql}] = FilteredCountEntry{
        generation(table), c().change_counters.contains(table) ? c().change_counters[table] : 0, 999};
  }
  // Summing both caches lets a test check that a statement stored exactly one count, not one in
  // each.
  size_t stored_counts() { return c().count_cache.size() + c().filtered_count_cache.size(); }

  std::filesystem::path dir_;
  std::unique_ptr<EngineConnection> connection_;
};

TEST_F(CountCacheTest, WhichCountsAreReadAndStored) {
  // A planted count must not skip the rest of the statement: LIMIT 0 still yields no row and a
  // surplus parameter is still an error. Bound filters stay uncached, and the text alone would
  // give 'odd' and 'even' the same key. A filter on datetime('now') can change its answer while
  // the rows stay the same.
  const std::vector<CountCase> cases = {
      {"plain count", "SELECT COUNT(*) FROM t", {}, "999|", true},
      {"plain count with alias", "SELECT COUNT(*) AS n FROM t", {}, "999|", true},
      {"cached count keeps LIMIT 0", "SELECT COUNT(*) FROM t LIMIT 0", {}, "", false},
      {"cached count keeps a bound LIMIT 0", "SELECT COUNT(*) FROM t LIMIT ?", {Value::integer(0)}, "", false},
      {"cached count with a bound LIMIT 1", "SELECT COUNT(*) FROM t LIMIT ?", {Value::integer(1)}, "999|", true},
      {"cached count still checks its bindings",
       "SELECT COUNT(*) FROM t",
       {Value::integer(1)},
       "Incorrect number of bindings supplied: 1 surplus parameter(s)",
       false},
      {"filtered count", "SELECT COUNT(*) FROM t WHERE kind = 'odd'", {}, "999|", true},
      {"filtered count with a bound parameter",
       "SELECT COUNT(*) FROM t WHERE kind = ?",
       {Value::text("odd")},
       "3|",
       false},
      {"filtered count calling a function", "SELECT COUNT(*) FROM t WHERE created < datetime('now')", {}, "6|", false},
      {"table without column-index columns", "SELECT COUNT(*) FROM bare", {}, "6|", false},
      {"count with ORDER BY", "SELECT COUNT(*) FROM t ORDER BY kind", {}, "6|", false},
  };
  for (const CountCase& count_case : cases) {
    SCOPED_TRACE(count_case.name);
    // Without these two clears, entries from the previous case would be counted in stored_counts.
    c().count_cache.clear();
    c().filtered_count_cache.clear();
    // This run does the storing that the next check counts. It uses a real scan, as no 999 exists
    // yet.
    EXPECT_NE(run_sql(c(), count_case.sql, count_case.params), "999|");  // nothing planted yet
    EXPECT_EQ(stored_counts(), count_case.filled ? 1u : 0u);
    // Planting replaces whatever the first run stored, so a second answer of 999 can only come
    // from a cache.
    plant("t", count_case.sql);
    plant("bare", count_case.sql);
    EXPECT_EQ(run_sql(c(), count_case.sql, count_case.params), count_case.outcome);
  }
}

// A plain count is tied to the generation alone, while a filtered count is tied to the generation
// and the change counter. The steps below move these apart to show which entry each one
// invalidates.
TEST_F(CountCacheTest, EntriesGoStaleWithTheirGenerationOrChangeCounter) {
  const std::string plain = "SELECT COUNT(*) FROM t";
  const std::string filtered = "SELECT COUNT(*) FROM t WHERE kind = 'even'";
  ASSERT_EQ(run_sql(c(), plain), "6|");
  ASSERT_EQ(run_sql(c(), filtered), "3|");
  // The stored entries must carry the current stamps, or the later staleness checks would pass for
  // the wrong reason.
  EXPECT_EQ(c().count_cache.at("t").generation, generation("t"));
  EXPECT_EQ(c().filtered_count_cache.at({"t", filtered}).change_counter, c().change_counters.at("t"));

  // An INSERT raises both the generation and the change counter.
  ASSERT_EQ(run_sql(c(), "INSERT INTO t (id, kind) VALUES ('r6', 'even')"), "rowcount=1");
  // Six rows plus the new one make 7, and the three even rows become 4, so neither old entry was
  // used.
  EXPECT_EQ(run_sql(c(), plain), "7|");
  EXPECT_EQ(run_sql(c(), filtered), "4|");

  // The change counter alone makes a filtered count stale.
  plant("t", filtered);
  // The planted filtered entry now lags by one and is counted afresh as 4. The plain entry doesn't
  // record this counter, so its 999 still answers.
  c().change_counters["t"] += 1;
  EXPECT_EQ(run_sql(c(), filtered), "4|");
  EXPECT_EQ(run_sql(c(), plain), "999|");
  // A write affecting no row raises nothing.
  const uint64_t counter = c().change_counters.at("t");
  ASSERT_EQ(run_sql(c(), "DELETE FROM t WHERE id = 'none'"), "rowcount=0");
  EXPECT_EQ(c().change_counters.at("t"), counter);

  // Inside a transaction neither cache is read or written.
  plant("t", filtered);
  // This is the 999 just planted, still current by its stamp.
  const auto before_plain = c().count_cache.at("t").count;
  ASSERT_EQ(run_sql(c(), "BEGIN"), "ok");
  // A valid entry is at hand, so 7 instead of 999 shows that the cache was bypassed. The check of
  // before_plain then shows that the 7 wasn't stored over it.
  EXPECT_EQ(run_sql(c(), plain), "7|");
  EXPECT_EQ(run_sql(c(), filtered), "4|");
  EXPECT_EQ(c().count_cache.at("t").count, before_plain);
  ASSERT_EQ(run_sql(c(), "COMMIT"), "ok");
}

// Turns query_only on after creating one row, then tries writes that would fail or be missed if
// the guard looked at them later or less closely.
TEST(Execute, QueryOnlyRunsReadsAndRefusesWritesBeforeParsing) {
  const auto dir = fresh_dir("execute_query_only");
  auto connection = open_rw(dir / "records.db");
  ASSERT_TRUE(connection);
  EngineConnection& c = *connection;
  ASSERT_EQ(run_sql(c, "CREATE TABLE t (a INTEGER)"), "ok");
  ASSERT_EQ(run_sql(c, "INSERT INTO t (a) VALUES (1)"), "rowcount=1");
  ASSERT_EQ(run_sql(c, "PRAGMA query_only = '1'"), "ok");
  // The text is malformed, so getting the read-only error instead of a syntax error shows that the
  // refusal comes first.
  EXPECT_EQ(run_sql(c, "INSERT INTO t VALUES (((("), "attempt to write a readonly database");
  // The leading comment must not hide the DELETE from the guard.
  EXPECT_EQ(run_sql(c, "-- c\nDELETE FROM t"), "attempt to write a readonly database");
  EXPECT_EQ(run_sql(c, "SELECT a FROM t"), "1|");
  connection.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qel::engine

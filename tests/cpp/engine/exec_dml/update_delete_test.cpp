// UPDATE, DELETE and the bulk insert: target paths with counter evidence,
// the repaired faults, and the index repairs checked against rebuilds.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "dml_test_util.h"
#include "store/record_codec.h"

namespace qel::engine {
namespace {

using testing::EngineHarness;

using testing::render_rows;

class DmlTest : public testing::DmlFixture {
 protected:
  void build_all(const std::string& table, const std::string& ordered_column) {
    const auto names = db_->names(table);
    if (ColumnIndex* column = db_->column_slot(table)) {
      ASSERT_TRUE(build_column_index(*column, db_->source(table), names));
    }
    ASSERT_TRUE(build_id_index(db_->id_indexes_[table], db_->source(table), names));
    ASSERT_TRUE(build_ordered_index(db_->ordered_slot(table, ordered_column), db_->source(table), names));
  }
};

TEST_F(DmlTest, UpdateSemantics) {
  db_->ddl("CREATE TABLE t (vec_label INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c TEXT NOT NULL)");
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(run("INSERT INTO t (a, b, c) VALUES (?, ?, 'x')", {Value::integer(i), Value::integer(10 * i)}), "");
  }
  struct Case {
    const char* statement;
    const char* error;
    uint64_t affected;
  };
  const Case cases[] = {
      {"UPDATE t SET a = b, b = a WHERE a = 1", "", 1},
      {"UPDATE t SET c = rowid WHERE a = 2", "", 1},
      {"UPDATE t SET a = '7' WHERE rowid = 3", "", 0},
      {"UPDATE t SET c = COALESCE(rowid, 0)", "rowid is only supported as a bare SET RHS, not wrapped in an expression",
       0},
      {"UPDATE t SET c = NULL, nope = 1 WHERE b = 20", "", 1},
      {"UPDATE nope SET a = 1", "update: unknown table nope", 0},
      {"UPDATE t SET a = ? WHERE b = ?",
       "Incorrect number of bindings supplied: too few parameters for '?' placeholders", 0},
  };
  for (const Case& c : cases) {
    last_ = {};
    EXPECT_EQ(run(c.statement), c.error) << c.statement;
    EXPECT_EQ(last_.rows_affected, c.affected) << c.statement;
  }
  EXPECT_EQ(render_rows(db_->rows("t")), "1:1,10,1,'x' 2:2,2,20,NULL 3:3,3,30,'x' ");
}

TEST_F(DmlTest, UpdateEnforcesUniqueAgainstTheFinalState) {
  db_->ddl("CREATE TABLE t (id TEXT, k INTEGER UNIQUE, g INTEGER)");
  for (int i = 1; i <= 4; ++i) {
    ASSERT_EQ(run("INSERT INTO t (id, k, g) VALUES (?, ?, ?)",
                  {Value::text("r" + std::to_string(i)), Value::integer(i), Value::integer(i % 2)}),
              "");
  }
  struct Case {
    const char* statement;
    const char* error;
  };
  const Case cases[] = {
      {"UPDATE t SET k = 2 WHERE id = 'r1'", "UNIQUE constraint failed: t.k"},
      {"UPDATE t SET k = '2' WHERE id = 'r1'", "UNIQUE constraint failed: t.k"},  // after affinity
      {"UPDATE t SET k = 9 WHERE g = 1", "UNIQUE constraint failed: t.k"},        // two targets, one new key
      {"UPDATE t SET k = NULL WHERE g = 1", ""},                                  // NULL keys are exempt
      {"UPDATE t SET k = 1 WHERE id = 'r1'", ""},
      {"UPDATE t SET k = 3 WHERE id = 'r1'", ""},  // r3's 3 was vacated above
      {"UPDATE t SET g = 5 WHERE id = 'r2'", ""},  // k untouched
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.statement), c.error) << c.statement;
  EXPECT_EQ(render_rows(db_->rows("t")), "1:'r1',3,1 2:'r2',2,5 3:'r3',NULL,1 4:'r4',4,0 ");
  // A duplicate already stored (written behind the check) does not fail an
  // update that leaves those keys alone.
  ASSERT_TRUE(db_->store_->tree(db_->root("t"))
                  .insert(9, store::encode_record({Value::text("r9"), Value::integer(4), Value::integer(0)})));
  db_->drop_indexes();
  EXPECT_EQ(run("UPDATE t SET g = 7 WHERE g = 0"), "");
  EXPECT_EQ(last_.rows_affected, 2u);
  EXPECT_EQ(run("UPDATE t SET k = 4 WHERE id = 'r1'"), "UNIQUE constraint failed: t.k");
}

TEST_F(DmlTest, UpdatePathsShowInTheCounters) {
  ::setenv("MORVA_LEAF_MAX_CELLS", "4", 1);
  db_->ddl("CREATE TABLE t (id TEXT, kind TEXT, n INTEGER)");
  db_->ddl("CREATE INDEX t_kind ON t (kind)");
  std::vector<std::vector<Value>> rows;
  for (int i = 0; i < 60; ++i) {
    rows.push_back({Value::text("r" + std::to_string(i)), Value::text("k" + std::to_string(i % 6)), Value::integer(i)});
  }
  ASSERT_TRUE(db_->run_many("INSERT INTO t (id, kind, n) VALUES (?, ?, ?)", rows));
  build_all("t", "n");
  struct Case {
    const char* statement;
    uint64_t full_scans;
    uint64_t affected;
  };
  const Case cases[] = {
      {"UPDATE t SET n = 0 WHERE id = 'r5'", 0, 1},
      {"UPDATE t SET n = 1 WHERE id IN ('r5', 'r6', 'nope')", 0, 2},
      {"UPDATE t SET n = 2 WHERE kind = 'k1' AND n > 10", 0, 8},
      {"UPDATE t SET n = 3 WHERE n = 3", 1, 1},
      {"DELETE FROM t WHERE id = 'r7'", 1, 1},  // DELETE always reads the whole table
  };
  for (const Case& c : cases) {
    build_all("t", "n");
    const auto before = db_->counters();
    ASSERT_EQ(run(c.statement), "") << c.statement;
    EXPECT_EQ(db_->counters().full_scans - before.full_scans, c.full_scans) << c.statement;
    EXPECT_EQ(last_.rows_affected, c.affected) << c.statement;
    db_->verify_indexes("t");
  }
  ::unsetenv("MORVA_LEAF_MAX_CELLS");
}

// Indexes naming rows that are gone (written behind their back): the column
// path falls back to a scan and resets the index; the id path finds nothing.
TEST_F(DmlTest, UpdateThroughStaleIndexes) {
  db_->ddl("CREATE TABLE t (id TEXT, kind TEXT, n INTEGER)");
  db_->ddl("CREATE INDEX t_kind ON t (kind)");
  for (int i = 1; i <= 4; ++i) {
    ASSERT_EQ(run("INSERT INTO t (id, kind, n) VALUES (?, 'k', ?)",
                  {Value::text("r" + std::to_string(i)), Value::integer(i)}),
              "");
  }
  build_all("t", "n");
  ASSERT_TRUE(db_->store_->tree(db_->root("t")).delete_key(2));
  auto before = db_->counters();
  ASSERT_EQ(run("UPDATE t SET n = 0 WHERE id = 'r2'"), "");
  EXPECT_EQ(last_.rows_affected, 0u);
  EXPECT_EQ(db_->counters().full_scans, before.full_scans);
  before = db_->counters();
  ASSERT_EQ(run("UPDATE t SET n = 0 WHERE kind = 'k'"), "");
  EXPECT_EQ(last_.rows_affected, 3u);
  EXPECT_EQ(db_->counters().full_scans - before.full_scans, 1u) << "fell back to the scan";
  EXPECT_FALSE(db_->column_slot("t")->built) << "reset after naming a missing row";
  EXPECT_FALSE(db_->id_indexes_["t"].built) << "targets from a scan reset the id index";
  db_->verify_indexes("t");
}

// Two rows share an id: the id index is flagged, and UPDATE by id updates
// both (the index would name only one of them).
TEST_F(DmlTest, UpdateByARepeatedIdUpdatesEveryRow) {
  db_->ddl("CREATE TABLE t (id TEXT, n INTEGER)");
  ASSERT_EQ(run("INSERT INTO t (id, n) VALUES ('x', 1)"), "");
  ASSERT_EQ(run("INSERT INTO t (id, n) VALUES ('x', 2)"), "");
  ASSERT_EQ(run("INSERT INTO t (id, n) VALUES ('y', 3)"), "");
  ASSERT_TRUE(build_id_index(db_->id_indexes_["t"], db_->source("t"), db_->names("t")));
  EXPECT_TRUE(db_->id_indexes_["t"].not_unique);
  ASSERT_EQ(run("UPDATE t SET n = 9 WHERE id = 'x'"), "");
  EXPECT_EQ(last_.rows_affected, 2u);
  // DELETE of one of two rows with the same id: the index forgets 'x'
  // rather than keep naming the deleted row.
  ASSERT_TRUE(build_id_index(db_->id_indexes_["t"], db_->source("t"), db_->names("t")));
  ASSERT_EQ(run("DELETE FROM t WHERE n = 9 AND id = 'x' AND rowid IS NULL"), "");
  EXPECT_EQ(last_.rows_affected, 2u);
  ASSERT_EQ(run("INSERT INTO t (id, n) VALUES ('x', 4)"), "");
  ASSERT_TRUE(build_id_index(db_->id_indexes_["t"], db_->source("t"), db_->names("t")));
  EXPECT_FALSE(db_->id_indexes_["t"].not_unique);
  db_->verify_indexes("t");
}

TEST_F(DmlTest, GenerationsRiseForColumnIndexTablesOnly) {
  db_->ddl("CREATE TABLE t (id TEXT, kind TEXT, n INTEGER)");
  db_->ddl("CREATE INDEX t_kind ON t (kind)");
  ASSERT_EQ(run("INSERT INTO t (id, kind, n) VALUES ('a', 'k', 1)"), "");
  auto generation = [&] { return db_->meta_.generations["t"]; };
  const int64_t start = generation();
  struct Case {
    const char* statement;
    int64_t rise;
  };
  const Case cases[] = {
      {"UPDATE t SET n = 2", 0},         {"UPDATE t SET kind = 'j'", 1},
      {"UPDATE t SET ID = 'b'", 1},  // SET id moves the id index's content
      {"DELETE FROM t WHERE n = 99", 0}, {"DELETE FROM t WHERE n = 2", 1},
  };
  int64_t expected = start;
  for (const Case& c : cases) {
    ASSERT_EQ(run(c.statement), "") << c.statement;
    expected += c.rise;
    EXPECT_EQ(generation(), expected) << c.statement;
  }
  // The bulk insert raises it once for the batch although it gets no column
  // index handle.
  ASSERT_TRUE(db_->run_many("INSERT INTO t (id, kind) VALUES (?, ?)",
                            {{Value::text("c"), Value::text("k")}, {Value::text("d"), Value::text("k")}}));
  EXPECT_EQ(generation(), expected + 1);
  db_->reopen();
  EXPECT_EQ(*table_generation(db_->meta_, *db_->store_, "t"), expected + 1);
}

TEST_F(DmlTest, DeleteRepairsTheOrderedIndexWithoutAColumnIndex) {
  db_->ddl("CREATE TABLE t (id TEXT, n INTEGER)");
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(run("INSERT INTO t (id, n) VALUES ('r', ?)", {Value::integer(i)}), "");
  OrderedIndex& ordered = db_->ordered_slot("t", "n");
  ASSERT_TRUE(build_ordered_index(ordered, db_->source("t"), db_->names("t")));
  ASSERT_EQ(run("DELETE FROM t WHERE n >= 4"), "");
  EXPECT_EQ(last_.rows_affected, 2u);
  // The freed rowid 4 is given out again; the ordered index must not list
  // it under its old key.
  ASSERT_EQ(run("INSERT INTO t (id, n) VALUES ('r', 100)"), "");
  EXPECT_EQ(db_->rows("t").rbegin()->first, 4);
  db_->verify_indexes("t");
}

// Statements that change hundreds of rows at once, inside and outside
// transactions: the rows agree with SQLite's, and every built index equals
// a rebuild after each statement, whichever way its lists lose and gain
// rowids (at their ends or in their middles, lists emptied, lists made,
// rows appended behind higher rowids, values that do not change).
TEST_F(DmlTest, ManyRowStatementsKeepIndexesExact) {
  const char* schema = "CREATE TABLE t (id TEXT, kind TEXT, n INTEGER)";
  db_->ddl(schema);
  db_->ddl("CREATE INDEX t_kind ON t (kind)");
  db_->ddl("CREATE INDEX t_n ON t (n)");
  testing::Sqlite oracle;
  ASSERT_EQ(oracle.exec(schema), "");
  std::vector<std::vector<Value>> rows;
  std::string inserts;
  for (int i = 0; i < 300; ++i) {
    const std::string id = "r" + std::to_string(i);
    const std::string kind = "k" + std::to_string(i % 7);
    rows.push_back({Value::text(id), Value::text(kind), Value::integer(i % 50)});
    inserts += "INSERT INTO t (id, kind, n) VALUES ('" + id + "', '" + kind + "', " + std::to_string(i % 50) + ");";
  }
  ASSERT_TRUE(db_->run_many("INSERT INTO t (id, kind, n) VALUES (?, ?, ?)", rows));
  ASSERT_EQ(oracle.exec(inserts), "");
  const char* statements[] = {
      "DELETE FROM t WHERE n >= 45",  // the ends of the lists
      "DELETE FROM t WHERE n < 5",    // their beginnings
      "UPDATE t SET kind = 'k1' WHERE kind = 'k2'",
      "UPDATE t SET kind = 'new' WHERE n < 20",
      "UPDATE t SET kind = kind, n = n",
      "UPDATE t SET kind = NULL WHERE n = 30",
      "BEGIN",
      "UPDATE t SET n = 7",
      "DELETE FROM t WHERE kind = 'k1'",
      "ROLLBACK",
      "BEGIN",
      "UPDATE t SET n = 9 WHERE kind = 'k3'",
      "DELETE FROM t WHERE kind IS NULL",
      "COMMIT",
      "UPDATE t SET kind = 'k4', n = 1 WHERE id IN ('r100', 'r101', 'r102')",
      "UPDATE t SET kind = 'k0' WHERE kind = 'k5'",
      "UPDATE t SET n = 44 WHERE n = 9",
      "DELETE FROM t WHERE id <> ''",
      "INSERT INTO t (id, kind, n) VALUES ('z', 'k1', 3)",
      "DELETE FROM t",
  };
  for (const char* statement : statements) {
    SCOPED_TRACE(statement);
    build_all("t", "n");
    ASSERT_EQ(run(statement), oracle.exec(statement));
    db_->verify_indexes("t");
    std::vector<std::string> ours;
    for (const auto& [rowid, values] : db_->rows("t")) {
      std::string line = std::to_string(rowid);
      for (const Value& value : values) line += "," + testing::render(value);
      ours.push_back(line);
    }
    std::sort(ours.begin(), ours.end());
    ASSERT_EQ(ours, oracle.rows("SELECT rowid, id, kind, n FROM t"));
  }
}

// Records too long for a leaf are handed over when the scan's walk ends; the
// rows behind them wait for them and keep their order. A record that does
// not decode fails the statement before anything is written, also when it
// waits behind a long one.
TEST_F(DmlTest, LongAndDamagedRecordsInTheTargetScan) {
  db_->ddl("CREATE TABLE t (id TEXT, kind TEXT, body TEXT)");
  db_->ddl("CREATE INDEX t_kind ON t (kind)");
  for (int i = 1; i <= 12; ++i) {
    const std::string body = i % 4 == 0 ? std::string(20000, static_cast<char>('a' + i)) : "b" + std::to_string(i);
    ASSERT_EQ(run("INSERT INTO t (id, kind, body) VALUES (?, ?, ?)",
                  {Value::text("r" + std::to_string(i)), Value::text("k" + std::to_string(i % 3)), Value::text(body)}),
              "");
  }
  build_all("t", "kind");
  ASSERT_EQ(run("UPDATE t SET kind = 'x' WHERE body <> 'b5'"), "");
  EXPECT_EQ(last_.rows_affected, 11u);
  db_->verify_indexes("t");
  EXPECT_TRUE(db_->column_slot("t")->lists_ascending) << "the rows came to 'x' in rowid order";
  ASSERT_EQ(run("DELETE FROM t WHERE kind = 'k2' OR id = 'r4' OR id = 'r9'"), "");
  EXPECT_EQ(last_.rows_affected, 3u);
  db_->verify_indexes("t");
  auto stored = db_->rows("t");
  ASSERT_EQ(stored.size(), 9u);
  EXPECT_EQ(stored.at(8).at(2).as_text(), std::string(20000, 'i'));
  EXPECT_EQ(render_rows({{10, stored.at(10)}}), "10:'r10','x','b10' ");

  ASSERT_TRUE(db_->store_->tree(db_->root("t")).insert(100, std::vector<uint8_t>{0x02, 0x03}));
  const std::string damaged = "row decode: integrity violation: record: unknown serial type 3";
  for (const char* statement : {"UPDATE t SET kind = 'y'", "DELETE FROM t WHERE kind = 'x'", "DELETE FROM t"}) {
    EXPECT_EQ(run(statement), damaged) << statement;
    EXPECT_FALSE(db_->last_progress_.wrote) << statement;
  }
  ASSERT_TRUE(db_->store_->tree(db_->root("t")).delete_key(100));
  EXPECT_EQ(db_->rows("t"), stored);
}

TEST_F(DmlTest, AFailureAfterTheFirstWriteIsReported) {
  db_->ddl("CREATE TABLE t (id TEXT, kind TEXT)");
  db_->ddl("CREATE INDEX t_kind ON t (kind)");
  ASSERT_EQ(run("INSERT INTO t (id, kind) VALUES ('a', 'k')"), "");
  ASSERT_EQ(run("INSERT INTO t (id, kind) VALUES ('b', 'k')"), "");
  ASSERT_EQ(run("BEGIN"), "");
  db_->meta_.generations["t"] = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(run("UPDATE t SET kind = 'j'"), "generation overflow");
  EXPECT_TRUE(db_->last_progress_.wrote);
  EXPECT_EQ(run("COMMIT"), "a failed statement must be rolled back first");
  ASSERT_EQ(run("ROLLBACK"), "");
  EXPECT_EQ(render_rows(db_->rows("t")), "1:'a','k' 2:'b','k' ");
  // Outside a transaction the statement's own transaction is rolled back.
  db_->meta_.generations["t"] = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(run("DELETE FROM t WHERE id = 'a'"), "generation overflow");
  EXPECT_EQ(render_rows(db_->rows("t")), "1:'a','k' 2:'b','k' ");
  EXPECT_LT(db_->meta_.generations["t"], std::numeric_limits<int64_t>::max()) << "reloaded from the store";
}

TEST_F(DmlTest, BulkInsertIsAllOrNothing) {
  db_->ddl("CREATE TABLE t (vec_label INTEGER PRIMARY KEY, k TEXT UNIQUE)");
  const std::string text = "INSERT INTO t (k) VALUES (?)";
  auto empty = db_->run_many(text, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->rows_affected, 0u);
  EXPECT_EQ(empty->last_label, std::nullopt);
  auto three = db_->run_many(text, {{Value::text("a")}, {Value::text("b")}, {Value::text("c")}});
  ASSERT_TRUE(three);
  EXPECT_EQ(three->rows_affected, 3u);
  EXPECT_EQ(three->last_label, 3);
  struct Case {
    std::vector<std::vector<Value>> rows;
    const char* error;
  };
  const Case cases[] = {
      {{{Value::text("d")}, {Value::text("d")}}, "UNIQUE constraint failed: t.k"},
      {{{Value::text("e")}, {Value::text("a")}}, "UNIQUE constraint failed: t.k"},
      {{{Value::text("f")}, {Value::text("g")}, {Value::text("h"), Value::integer(1)}},
       "Incorrect number of bindings supplied: 1 surplus parameter(s)"},
  };
  for (const Case& c : cases) {
    auto failed = db_->run_many(text, c.rows);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), c.error);
    EXPECT_EQ(render_rows(db_->rows("t")), "1:1,'a' 2:2,'b' 3:3,'c' ");
    EXPECT_TRUE(db_->unique_keys_["t"].empty());
  }
  ASSERT_EQ(run("INSERT INTO t (k) VALUES ('z')"), "");
  EXPECT_EQ(last_.last_label, 10) << "labels the failed batches took stay consumed";
  db_->reopen();
  ASSERT_EQ(run("INSERT INTO t (k) VALUES ('y')"), "");
  EXPECT_EQ(last_.last_label, 11);
}

}  // namespace
}  // namespace qel::engine

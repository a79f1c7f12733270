// INSERT: the check order and its messages, conflict forms, vec_labels,
// rowids, the repaired faults, randomized statements against SQLite's C
// library with every built index checked against a rebuild after each step.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <limits>
#include <random>

#include "dml_test_util.h"
#include "store/record_codec.h"

namespace qel::engine {
namespace {

using testing::EngineHarness;

using testing::render;
using testing::render_rows;
using testing::Sqlite;

class InsertTest : public testing::DmlFixture {};

// Statement sequences with the rows they leave; each case starts afresh.
TEST_F(InsertTest, StatementsLeaveTheseRows) {
  struct Case {
    const char* name;
    std::vector<const char*> ddl;
    std::vector<std::pair<const char*, const char*>> statements;  // text, expected error ("" = success)
    const char* rows;
  };
  const Case cases[] = {
      {"listed column without value is NULL, not its default",
       {"CREATE TABLE t (a INTEGER, b TEXT DEFAULT 'dflt', c TEXT DEFAULT 'z')"},
       {{"INSERT INTO t (a, b) VALUES (1)", ""}},
       "1:1,NULL,'z' "},
      {"surplus values ignored, repeated column takes the later value, unknown name ignored",
       {"CREATE TABLE t (a INTEGER, b TEXT)"},
       {{"INSERT INTO t (a) VALUES (1, 2)", ""}, {"INSERT INTO t (a, a, nope) VALUES (1, 2, 3)", ""}},
       "1:1,NULL 2:2,NULL "},
      {"affinity on provided values",
       {"CREATE TABLE t (x TEXT, y INTEGER, z REAL)"},
       {{"INSERT INTO t (x, y, z) VALUES (1, '12', 3)", ""}, {"INSERT INTO t (x) VALUES (NULL)", ""}},
       "1:'1',12,r3 2:NULL,NULL,NULL "},
      {"OR IGNORE without PRIMARY KEY targets the first column",
       {"CREATE TABLE t (k TEXT, v INTEGER)"},
       {{"INSERT INTO t (k, v) VALUES ('a', 1)", ""},
        {"INSERT OR IGNORE INTO t (k, v) VALUES ('a', 2)", ""},
        {"INSERT OR IGNORE INTO t (k, v) VALUES ('b', 3)", ""}},
       "1:'a',1 2:'b',3 "},
      {"OR REPLACE rewrites in place with defaults for unlisted columns",
       {"CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER DEFAULT 9, w TEXT)"},
       {{"INSERT INTO t (k, v, w) VALUES ('a', 1, 'x')", ""},
        {"INSERT INTO t (k, v) VALUES ('b', 2)", ""},
        {"INSERT OR REPLACE INTO t (k) VALUES ('a')", ""}},
       "1:'a',9,NULL 2:'b',2,NULL "},
      {"DO UPDATE reads the old row on every right-hand side; excluded without affinity",
       {"CREATE TABLE t (k TEXT PRIMARY KEY, a INTEGER, b INTEGER)"},
       {{"INSERT INTO t (k, a, b) VALUES ('x', 1, 2)", ""},
        {"INSERT INTO t (k, a, b) VALUES ('x', 5, '7') ON CONFLICT (k) DO UPDATE SET a = b, b = a", ""},
        {"INSERT INTO t (k, b) VALUES ('x', '7') ON CONFLICT (k) DO UPDATE SET a = excluded.b, b = excluded.a", ""}},
       "1:'x','7',NULL "},
      {"DO UPDATE onto another row's key",
       {"CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER)"},
       {{"INSERT INTO t (k, v) VALUES ('a', 1)", ""},
        {"INSERT INTO t (k, v) VALUES ('b', 2)", ""},
        {"INSERT INTO t (k, v) VALUES ('a', 3) ON CONFLICT (k) DO UPDATE SET k = 'b'", "UNIQUE constraint failed: t.k"},
        {"INSERT INTO t (k) VALUES ('a') ON CONFLICT (k) DO NOTHING", ""}},
       "1:'a',1 2:'b',2 "},
      {"UNIQUE lists in order, NOT NULL after them",
       {"CREATE TABLE t (a INTEGER, b TEXT UNIQUE, c TEXT NOT NULL, PRIMARY KEY (a, c))"},
       {{"INSERT INTO t (a, b, c) VALUES (1, 'x', 'c')", ""},
        {"INSERT INTO t (a, b, c) VALUES (1, 'x', 'c')", "UNIQUE constraint failed: t.a, t.c"},
        {"INSERT INTO t (a, b, c) VALUES (2, 'x', 'c')", "UNIQUE constraint failed: t.b"},
        {"INSERT INTO t (a, b) VALUES (3, 'y')", "NOT NULL constraint failed: t.c"},
        {"INSERT INTO t (a, b, c) VALUES (NULL, 'z', 'c')", "NOT NULL constraint failed: t.a"},
        {"INSERT INTO t (a, b, c) VALUES (3, 'z', 'c')", ""}},
       "1:1,'x','c' 2:3,'z','c' "},
      {"a UNIQUE column left out is not checked against its default",
       {"CREATE TABLE t (a INTEGER, u TEXT UNIQUE DEFAULT 'd')"},
       {{"INSERT INTO t (a) VALUES (1)", ""}, {"INSERT INTO t (a) VALUES (2)", ""}},
       "1:1,'d' 2:2,'d' "},
      {"a conflict clause resolves its target only: other unique keys still refuse a new row",
       {"CREATE TABLE t (k TEXT PRIMARY KEY, u TEXT UNIQUE)"},
       {{"INSERT INTO t (k, u) VALUES ('a', 'x')", ""},
        {"INSERT OR REPLACE INTO t (k, u) VALUES ('b', 'x')", "UNIQUE constraint failed: t.u"},
        {"INSERT OR IGNORE INTO t (k, u) VALUES ('b', 'x')", "UNIQUE constraint failed: t.u"},
        {"INSERT INTO t (k, u) VALUES ('b', 'x') ON CONFLICT (k) DO NOTHING", "UNIQUE constraint failed: t.u"},
        {"INSERT INTO t (k, u) VALUES ('c', 'z')", ""},
        {"INSERT OR REPLACE INTO t (k, u) VALUES ('a', 'z')", "UNIQUE constraint failed: t.u"},
        {"INSERT INTO t (k) VALUES ('a') ON CONFLICT (k) DO UPDATE SET u = 'z'", "UNIQUE constraint failed: t.u"},
        {"INSERT OR REPLACE INTO t (k, u) VALUES ('a', 'y')", ""}},
       "1:'a','y' 2:'c','z' "},
      {"unknown tables",
       {"CREATE TABLE t (a INTEGER)"},
       {{"INSERT INTO nope (a) VALUES (1)", "insert: unknown table nope"},
        {"INSERT INTO T (a) VALUES (1)", "insert: unknown table T"}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.reset();
    db_ = std::make_unique<EngineHarness>(testing::test_dir("qel_dml_"));
    for (const char* ddl : c.ddl) db_->ddl(ddl);
    for (const auto& [text, error] : c.statements) EXPECT_EQ(run(text), error) << text;
    EXPECT_EQ(render_rows(db_->rows("t")), c.rows);
  }
}

TEST_F(InsertTest, BindingErrorsComeBeforeTheLabelAndCountDoUpdateParameters) {
  db_->ddl("CREATE TABLE t (vec_label INTEGER PRIMARY KEY, k TEXT UNIQUE, v INTEGER)");
  EXPECT_EQ(run("INSERT INTO t (k, v) VALUES (?, ?)", {Value::text("a"), Value::integer(1), Value::integer(3)}),
            "Incorrect number of bindings supplied: 1 surplus parameter(s)");
  EXPECT_TRUE(db_->meta_.hwm_marks["t"] == 0) << "no label taken";
  ASSERT_EQ(run("INSERT INTO t (k, v) VALUES (?, ?)", {Value::text("a"), Value::integer(1)}), "");
  EXPECT_EQ(last_.last_label, 1);
  EXPECT_EQ(last_.rows_affected, 1u);
  // The DO UPDATE placeholder takes the third parameter (it used to read
  // NULL silently) and counts in the surplus check.
  EXPECT_EQ(run("INSERT INTO t (k, v) VALUES (?, ?) ON CONFLICT (k) DO UPDATE SET v = ?",
                {Value::text("a"), Value::integer(2)}),
            "Incorrect number of bindings supplied: too few parameters for '?' placeholders");
  ASSERT_EQ(run("INSERT INTO t (k, v) VALUES (?, ?) ON CONFLICT (k) DO UPDATE SET v = ?",
                {Value::text("a"), Value::integer(2), Value::integer(40)}),
            "");
  EXPECT_EQ(last_.rows_affected, 0u);
  EXPECT_EQ(last_.last_label, 2) << "a label is taken even when the row existed";
  // A failed UNIQUE check still consumes a label; naming vec_label takes
  // none, and the label stored above the mark becomes the mark.
  EXPECT_EQ(run("INSERT INTO t (k, v) VALUES ('a', 1)"), "UNIQUE constraint failed: t.k");
  ASSERT_EQ(run("INSERT INTO t (vec_label, k) VALUES (100, 'b')"), "");
  EXPECT_EQ(last_.last_label, std::nullopt);
  // Any letter case makes the label explicit; the value itself is matched to
  // the column by exact name, so this one is dropped like any unknown name
  // (NULL is stored, and the mark stays).
  ASSERT_EQ(run("INSERT INTO t (VEC_LABEL, k) VALUES (200, 'c')"), "");
  EXPECT_EQ(last_.last_label, std::nullopt);
  ASSERT_EQ(run("INSERT INTO t (k) VALUES ('d')"), "");
  EXPECT_EQ(last_.last_label, 101);
  EXPECT_EQ(render_rows(db_->rows("t")), "1:1,'a',40 2:100,'b',NULL 3:NULL,'c',NULL 4:101,'d',NULL ");
}

// A vec_label that an INSERT stores above the table's mark (listed, or set
// by DO UPDATE) becomes the mark in the same transaction, so automatic labels
// never repeat it; a label at or below the mark, or none that is an Integer,
// writes no meta row.
TEST_F(InsertTest, StoredLabelsAboveTheMarkRaiseIt) {
  struct Case {
    const char* name;
    std::vector<const char*> statements;
    int64_t mark;
    size_t mark_writes;  // statements that wrote the "hwm" row
    const char* rows;
  };
  const Case cases[] = {
      {"listed above the mark, then automatic",
       {"INSERT INTO t (vec_label, k) VALUES (3, 'a')", "INSERT INTO t (k) VALUES ('b')",
        "INSERT INTO t (k) VALUES ('c')"},
       5,
       3,
       "1:3,'a' 2:4,'b' 3:5,'c' "},
      {"listed below the mark",
       {"INSERT INTO t (k) VALUES ('a')", "INSERT INTO t (k) VALUES ('b')", "INSERT INTO t (k) VALUES ('c')",
        "INSERT INTO t (vec_label, k) VALUES (0, 'd')", "INSERT INTO t (vec_label, k) VALUES ('-7', 'e')"},
       3,
       3,
       "1:1,'a' 2:2,'b' 3:3,'c' 4:0,'d' 5:-7,'e' "},
      {"text and real labels are no automatic label's kind",
       {"INSERT INTO t (vec_label, k) VALUES ('x9', 'a')", "INSERT INTO t (vec_label, k) VALUES (8.5, 'b')",
        "INSERT INTO t (k) VALUES ('c')"},
       1,
       1,
       "1:'x9','a' 2:r8.5,'b' 3:1,'c' "},
      {"OR REPLACE and DO UPDATE store labels too; a row left alone stores none",
       {"INSERT INTO t (k) VALUES ('a')", "INSERT OR REPLACE INTO t (vec_label, k) VALUES (20, 'b')",
        "INSERT INTO t (vec_label, k) VALUES (50, 'a') ON CONFLICT (k) DO NOTHING",
        "INSERT INTO t (k) VALUES ('a') ON CONFLICT (k) DO UPDATE SET vec_label = 30",
        "INSERT INTO t (k) VALUES ('c')"},
       31,
       4,
       "1:30,'a' 2:20,'b' 3:31,'c' "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.reset();
    db_ = std::make_unique<EngineHarness>(testing::test_dir("qel_dml_"));
    db_->ddl("CREATE TABLE t (vec_label INTEGER PRIMARY KEY, k TEXT UNIQUE)");
    size_t writes = 0;
    for (const char* text : c.statements) {
      const std::vector<std::pair<int64_t, MetaRow>> before = *read_keyed_meta_rows(*db_->store_);
      ASSERT_EQ(run(text), "") << text;
      if (*read_keyed_meta_rows(*db_->store_) != before) ++writes;
    }
    EXPECT_EQ(db_->meta_.hwm_marks["t"], c.mark);
    EXPECT_EQ(writes, c.mark_writes);
    EXPECT_EQ(render_rows(db_->rows("t")), c.rows);
    db_->reopen();
    EXPECT_EQ(db_->meta_.hwm_marks["t"], c.mark) << "the mark is durable";
  }
}

// A batch raises the mark in memory row by row and stores it once, inside
// the batch transaction: it commits and rolls back with the rows.
TEST_F(InsertTest, BatchStoresTheRaisedMarkWithItsRows) {
  db_->ddl("CREATE TABLE t (vec_label INTEGER PRIMARY KEY, k TEXT UNIQUE)");
  const std::string listed = "INSERT INTO t (vec_label, k) VALUES (?, ?)";
  auto labelled = [](const std::vector<std::pair<int64_t, const char*>>& rows) {
    std::vector<std::vector<Value>> out;
    for (const auto& [label, k] : rows) out.push_back({Value::integer(label), Value::text(k)});
    return out;
  };
  ASSERT_TRUE(db_->run_many(listed, labelled({{10, "a"}, {30, "b"}, {20, "c"}})));
  auto hwm_rows = [&] {
    std::vector<std::string> out;
    auto rows = read_keyed_meta_rows(*db_->store_);
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (const auto& [key, row] : *rows) {
      if (row[0].as_text() == "hwm") out.push_back(row[1].as_text() + "=" + render(row[2]));
    }
    return out;
  };
  EXPECT_EQ(hwm_rows(), std::vector<std::string>{"t=30"});
  // A failed batch takes its rows and its stored mark with it; the memory
  // keeps the larger mark, as for labels a rolled-back batch handed out.
  EXPECT_EQ(db_->run_many(listed, labelled({{40, "d"}, {41, "a"}})).error().display(), "UNIQUE constraint failed: t.k");
  EXPECT_EQ(hwm_rows(), std::vector<std::string>{"t=30"});
  // DO UPDATE moves a label above the mark; the next row's automatic label
  // continues above it inside the same batch.
  ASSERT_TRUE(db_->run_many("INSERT INTO t (k) VALUES (?) ON CONFLICT (k) DO UPDATE SET vec_label = 100",
                            {{Value::text("a")}, {Value::text("z")}}));
  EXPECT_EQ(render_rows(db_->rows("t")), "1:100,'a' 2:30,'b' 3:20,'c' 4:101,'z' ");
  db_->reopen();
  EXPECT_EQ(db_->meta_.hwm_marks["t"], 101);
  EXPECT_EQ(hwm_rows(), std::vector<std::string>{"t=101"});
}

// Keys are compared after the column's affinity, as the rows are stored.
TEST_F(InsertTest, UniqueAndConflictKeysAfterAffinity) {
  db_->ddl("CREATE TABLE t (k INTEGER UNIQUE, v TEXT)");
  ASSERT_EQ(run("INSERT INTO t (k, v) VALUES (5, 'a')"), "");
  EXPECT_EQ(run("INSERT INTO t (k, v) VALUES ('5', 'b')"), "UNIQUE constraint failed: t.k");
  ASSERT_EQ(run("INSERT INTO t (k, v) VALUES ('6', 'b') ON CONFLICT (k) DO NOTHING"), "");
  ASSERT_EQ(run("INSERT INTO t (k, v) VALUES ('6', 'c') ON CONFLICT (k) DO UPDATE SET v = excluded.v"), "");
  EXPECT_EQ(last_.rows_affected, 0u);
  EXPECT_EQ(render_rows(db_->rows("t")), "1:5,'a' 2:6,'c' ");
  db_->verify_indexes("t");
}

TEST_F(InsertTest, RowidsReuseADeletedMaximumAndRefuseOverflow) {
  db_->ddl("CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER)");
  ASSERT_EQ(run("INSERT INTO t (k) VALUES ('a')"), "");
  ASSERT_EQ(run("INSERT INTO t (k) VALUES ('b')"), "");
  ASSERT_TRUE(db_->store_->tree(db_->root("t")).delete_key(2));
  db_->drop_indexes();  // written behind the indexes' back
  ASSERT_EQ(run("INSERT INTO t (k) VALUES ('c')"), "");
  EXPECT_EQ(render_rows(db_->rows("t")), "1:'a',NULL 2:'c',NULL ");

  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  ASSERT_TRUE(db_->store_->tree(db_->root("t")).insert(kMax, store::encode_record({Value::text("m"), Value()})));
  db_->drop_indexes();
  EXPECT_EQ(run("INSERT INTO t (k) VALUES ('d')"), "rowid overflow");
  ASSERT_EQ(run("INSERT INTO t (k, v) VALUES ('m', 1) ON CONFLICT (k) DO UPDATE SET v = excluded.v"), "")
      << "an upsert that updates in place needs no new rowid";
  ASSERT_EQ(run("INSERT OR REPLACE INTO t (k, v) VALUES ('m', 2)"), "");
  EXPECT_EQ(db_->rows("t").at(kMax).at(1), Value::integer(2));
  EXPECT_EQ(db_->rows("t").size(), 3u);
}

TEST_F(InsertTest, IdIndexFilesRowsUnderTheirStoredTextId) {
  db_->ddl("CREATE TABLE t (id TEXT, n INTEGER)");
  db_->ddl("CREATE TABLE u (id INTEGER, n INTEGER)");
  for (const char* table : {"t", "u"}) {
    ASSERT_EQ(run(std::string("INSERT INTO ") + table + " (id) VALUES ('first')"), "");
    IdIndex& index = db_->id_indexes_[table];
    ASSERT_TRUE(build_id_index(index, db_->source(table), db_->names(table)));
  }
  // An Integer given for a TEXT id is stored as Text '7': indexed under it.
  ASSERT_EQ(run("INSERT INTO t (id, n) VALUES (7, 1)"), "");
  EXPECT_EQ(id_index_lookup(db_->id_indexes_["t"], "7"), 2);
  // A Text given for an INTEGER id is stored as 7 and still indexed as given.
  ASSERT_EQ(run("INSERT INTO u (id, n) VALUES ('7', 1)"), "");
  EXPECT_EQ(id_index_lookup(db_->id_indexes_["u"], "7"), 2);
  db_->verify_indexes("t");
  db_->verify_indexes("u");
}

// The unique key sets hold the stored rows' keys, defaults included, whether
// they were built before or after the row was written.
TEST_F(InsertTest, KeySetContentDoesNotDependOnBuildTime) {
  db_->ddl("CREATE TABLE t (a INTEGER, u TEXT UNIQUE DEFAULT 'd', w INTEGER)");
  ASSERT_EQ(run("INSERT INTO t (a) VALUES (1)"), "");  // builds the set of u (empty)
  ASSERT_TRUE(unique_key_set_built(db_->unique_keys_["t"], {"u"}));
  ASSERT_EQ(run("INSERT INTO t (a, w) VALUES (2, '3')"), "");
  db_->verify_indexes("t");
  EXPECT_EQ(db_->unique_keys_["t"].at({"u"}).keys.size(), 1u);
}

// A conflict-target set over a list that is not declared unique stays exact
// across plain inserts and in-place changes.
TEST_F(InsertTest, EveryBuiltKeySetFollowsTheRows) {
  db_->ddl("CREATE TABLE t (k TEXT PRIMARY KEY, name TEXT, v INTEGER)");
  ASSERT_EQ(run("INSERT INTO t (k, name) VALUES ('a', 'n1') ON CONFLICT (name) DO NOTHING"), "");
  ASSERT_EQ(run("INSERT INTO t (k, name) VALUES ('b', 'n2')"), "");
  ASSERT_EQ(run("INSERT INTO t (k, name) VALUES ('c', 'n2') ON CONFLICT (name) DO NOTHING"), "");
  EXPECT_EQ(db_->rows("t").size(), 2u) << "the plain insert's name reached the name set";
  ASSERT_EQ(run("INSERT OR REPLACE INTO t (k, name) VALUES ('a', 'n9')"), "");
  db_->verify_indexes("t");
  ASSERT_EQ(run("INSERT INTO t (k, name) VALUES ('d', 'n1') ON CONFLICT (name) DO NOTHING"), "");
  EXPECT_EQ(db_->rows("t").size(), 3u) << "n1 left with the replaced row";
  db_->verify_indexes("t");
}

TEST_F(InsertTest, FailureAfterAWriteInsideBeginBlocksCommit) {
  db_->ddl("CREATE TABLE t (vec_label INTEGER PRIMARY KEY, k TEXT UNIQUE)");
  db_->ddl("CREATE TABLE p (k TEXT UNIQUE)");
  ASSERT_EQ(run("INSERT INTO t (k) VALUES ('a')"), "");
  ASSERT_EQ(run("BEGIN"), "");
  EXPECT_EQ(run("INSERT INTO p (k) VALUES ('x')"), "");
  EXPECT_EQ(run("INSERT INTO p (k) VALUES ('x')"), "UNIQUE constraint failed: p.k");
  EXPECT_FALSE(db_->last_progress_.wrote) << "refused before any write";
  EXPECT_EQ(run("COMMIT"), "");
  EXPECT_TRUE(db_->unique_keys_.empty()) << "a failed statement drops the indexes at COMMIT";

  ASSERT_EQ(run("BEGIN"), "");
  // The label's mark row is written into the transaction before UNIQUE fails.
  EXPECT_EQ(run("INSERT INTO t (k) VALUES ('a')"), "UNIQUE constraint failed: t.k");
  EXPECT_TRUE(db_->last_progress_.wrote);
  EXPECT_EQ(run("COMMIT"), "a failed statement must be rolled back first");
  EXPECT_EQ(run("ROLLBACK"), "");
  ASSERT_EQ(run("INSERT INTO t (k) VALUES ('b')"), "");
  EXPECT_EQ(last_.last_label, 3) << "the label handed out inside the rolled-back transaction stays consumed";
}

TEST_F(InsertTest, IndexesChangeOnlyAfterASuccessfulWriteAndGenerationsRise) {
  db_->ddl("CREATE TABLE t (id TEXT, kind TEXT UNIQUE, n INTEGER NOT NULL)");
  db_->ddl("CREATE INDEX t_kind ON t (kind)");
  db_->ddl("CREATE TABLE plain (id TEXT, n INTEGER)");
  ASSERT_EQ(run("INSERT INTO t (id, kind, n) VALUES ('a', 'k1', 1)"), "");
  ASSERT_EQ(run("INSERT INTO plain (id, n) VALUES ('a', 1)"), "");
  ColumnIndex* column = db_->column_slot("t");
  ASSERT_NE(column, nullptr);
  EXPECT_EQ(db_->column_slot("plain"), nullptr);
  ASSERT_TRUE(build_column_index(*column, db_->source("t"), db_->names("t")));
  ASSERT_TRUE(build_id_index(db_->id_indexes_["t"], db_->source("t"), db_->names("t")));
  OrderedIndex& ordered = db_->ordered_slot("t", "n");
  ASSERT_TRUE(build_ordered_index(ordered, db_->source("t"), db_->names("t")));
  const int64_t generation = db_->meta_.generations["t"];
  EXPECT_EQ(generation, 1);
  EXPECT_EQ(db_->meta_.generations["plain"], 0) << "no column index, no generation";

  const SharedMap<ColumnIndexMap> published = column->map;
  EXPECT_EQ(run("INSERT INTO t (id, kind) VALUES ('b', 'k2')"), "NOT NULL constraint failed: t.n");
  EXPECT_EQ(run("INSERT INTO t (id, kind, n) VALUES ('b', 'k1', 2)"), "UNIQUE constraint failed: t.kind");
  EXPECT_EQ(column->map, published);
  EXPECT_EQ(db_->meta_.generations["t"], generation);
  ASSERT_EQ(run("INSERT INTO t (id, kind, n) VALUES ('b', 'k2', 2)"), "");
  EXPECT_EQ(db_->meta_.generations["t"], generation + 1);
  EXPECT_EQ(column_index_lookup(*published, "kind", Value::text("k2")).size(), 0u) << "the published map is kept";
  EXPECT_EQ(column_index_lookup(*column->map, "kind", Value::text("k2")).size(), 1u);
  EXPECT_EQ(id_index_lookup(db_->id_indexes_["t"], "b"), 2);
  db_->verify_indexes("t");
  db_->reopen();
  EXPECT_EQ(*table_generation(db_->meta_, *db_->store_, "t"), generation + 1);
}

// ---- randomized statements against SQLite ----

std::vector<std::string> engine_rows(EngineHarness& db) {
  std::vector<std::string> out;
  for (const auto& [rowid, values] : db.rows("t")) {
    std::string line;
    for (size_t i = 0; i < values.size(); ++i) line += (i ? "," : "") + render(values[i]);
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

uint64_t budget_steps() {
  const char* text = std::getenv("QEL_TEST_STEPS");
  return text ? std::strtoull(text, nullptr, 10) : 400;
}

// The subset both agree on: Text keys and Integer values; the unique column u
// is derived from k in the conflict forms, so OR IGNORE (which SQLite applies
// to every constraint) and the engine's target-only conflict agree; OR
// REPLACE keeps the rowid here and gets a new one in SQLite, so rows are
// compared without rowids.
TEST_F(InsertTest, RandomStatementsAgreeWithSqliteAndKeepIndexesExact) {
  const char* schema = "CREATE TABLE t (id TEXT PRIMARY KEY, v INTEGER, u TEXT UNIQUE, w TEXT DEFAULT 'd')";
  db_->ddl(schema);
  db_->ddl("CREATE INDEX t_v ON t (v)");
  Sqlite oracle;
  ASSERT_EQ(oracle.exec(schema), "");
  std::mt19937_64 random(20261212);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint64_t>(n)); };
  const uint64_t steps = budget_steps();
  for (uint64_t step = 0; step < steps; ++step) {
    const std::string k = "'k" + std::to_string(pick(30)) + "'";
    const std::string v = std::to_string(pick(10));
    const std::string u_tied = "'u" + k.substr(1);
    std::string text;
    switch (pick(6)) {
      case 0:
        text = "INSERT INTO t (id, v, u) VALUES (" + k + ", " + v + ", 'u" + std::to_string(pick(40)) + "')";
        break;
      case 1: text = "INSERT OR IGNORE INTO t (id, v, u) VALUES (" + k + ", " + v + ", " + u_tied + ")"; break;
      case 2: text = "INSERT OR REPLACE INTO t (id, v, u) VALUES (" + k + ", " + v + ", " + u_tied + ")"; break;
      case 3:
        text = "INSERT INTO t (id, v, u) VALUES (" + k + ", " + v + ", " + u_tied + ") ON CONFLICT (id) DO NOTHING";
        break;
      case 4:
        text = "INSERT INTO t (id, v, u) VALUES (" + k + ", " + v + ", " + u_tied +
               ") ON CONFLICT (id) DO UPDATE SET v = excluded.v, w = 'upd'";
        break;
      default: text = "INSERT INTO t (id, v) VALUES (" + k + ", " + v + ")"; break;
    }
    SCOPED_TRACE(text);
    const std::string ours = run(text);
    const std::string theirs = oracle.exec(text);
    ASSERT_EQ(ours, theirs);
    ASSERT_EQ(engine_rows(*db_), oracle.rows("SELECT id, v, u, w FROM t"));
    // Build the indexes now and then; drop them now and then.
    if (pick(10) == 0) {
      ASSERT_TRUE(build_column_index(*db_->column_slot("t"), db_->source("t"), db_->names("t")));
      ASSERT_TRUE(build_id_index(db_->id_indexes_["t"], db_->source("t"), db_->names("t")));
      ASSERT_TRUE(build_ordered_index(db_->ordered_slot("t", "v"), db_->source("t"), db_->names("t")));
    } else if (pick(25) == 0) {
      db_->drop_indexes();
    }
    db_->verify_indexes("t");
  }
}

// Every DML form, BEGIN/COMMIT/ROLLBACK and failing statements inside
// transactions (rolled back on both sides), on the subset where SQLite and
// the engine agree: single-row changes of unique columns (SQLite checks
// UNIQUE row by row, the engine against the statement's final state).
TEST_F(InsertTest, RandomDmlAgreesWithSqliteAndKeepsIndexesExact) {
  const char* schema = "CREATE TABLE t (id TEXT PRIMARY KEY, v INTEGER, u TEXT UNIQUE, w TEXT DEFAULT 'd')";
  db_->ddl(schema);
  db_->ddl("CREATE INDEX t_v ON t (v)");
  Sqlite oracle;
  ASSERT_EQ(oracle.exec(schema), "");
  std::mt19937_64 random(7);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint64_t>(n)); };
  bool in_txn = false;
  const uint64_t steps = budget_steps();
  for (uint64_t step = 0; step < steps; ++step) {
    const std::string k = "'k" + std::to_string(pick(20)) + "'";
    const std::string v = std::to_string(pick(8));
    const std::string u_tied = "'u" + k.substr(1);
    std::string text;
    switch (pick(14)) {
      case 0:
        text = "INSERT INTO t (id, v, u) VALUES (" + k + ", " + v + ", 'u" + std::to_string(pick(25)) + "')";
        break;
      case 1: text = "INSERT OR IGNORE INTO t (id, v, u) VALUES (" + k + ", " + v + ", " + u_tied + ")"; break;
      case 2: text = "INSERT OR REPLACE INTO t (id, v, u) VALUES (" + k + ", " + v + ", " + u_tied + ")"; break;
      case 3:
        text = "INSERT INTO t (id, v) VALUES (" + k + ", " + v + ") ON CONFLICT (id) DO UPDATE SET v = excluded.v";
        break;
      case 4: text = "UPDATE t SET v = " + v + " WHERE id = " + k; break;
      case 5: text = "UPDATE t SET w = 'w" + v + "' WHERE v = " + std::to_string(pick(8)); break;
      case 6: text = "UPDATE t SET v = " + v + " WHERE w = 'd' AND v > " + std::to_string(pick(8)); break;
      case 7: text = "UPDATE t SET u = 'u" + std::to_string(pick(25)) + "' WHERE id = " + k; break;
      case 8: {
        // The new id keeps its tied u, so the conflict forms stay comparable.
        const std::string n = std::to_string(pick(20));
        text = "UPDATE t SET id = 'k" + n + "', u = 'uk" + n + "' WHERE id = " + k;
        break;
      }
      case 9: text = "DELETE FROM t WHERE id = " + k; break;
      case 10: text = "DELETE FROM t WHERE v = " + v; break;
      case 11: text = in_txn ? (pick(2) ? "COMMIT" : "ROLLBACK") : "BEGIN"; break;
      case 12: text = "UPDATE t SET v = " + v + " WHERE id IN (" + k + ", 'k" + std::to_string(pick(20)) + "')"; break;
      default: text = "INSERT INTO t (id, v) VALUES (" + k + ", " + v + ")"; break;
    }
    SCOPED_TRACE(text);
    const std::string ours = run(text);
    const std::string theirs = oracle.exec(text);
    // Deliberate difference: with two violated constraints the engine reports
    // the PRIMARY KEY first, SQLite the one it checks first.
    const std::string unique_prefix = "UNIQUE constraint failed: ";
    if (!(ours.rfind(unique_prefix, 0) == 0 && theirs.rfind(unique_prefix, 0) == 0)) {
      ASSERT_EQ(ours, theirs);
    }
    if (text == "BEGIN") in_txn = true;
    if (text == "COMMIT" || text == "ROLLBACK") in_txn = false;
    if (!ours.empty() && in_txn) {
      ASSERT_EQ(run("ROLLBACK"), "");
      ASSERT_EQ(oracle.exec("ROLLBACK"), "");
      in_txn = false;
    }
    ASSERT_EQ(engine_rows(*db_), oracle.rows("SELECT id, v, u, w FROM t"));
    if (pick(8) == 0) {
      ASSERT_TRUE(build_column_index(*db_->column_slot("t"), db_->source("t"), db_->names("t")));
      ASSERT_TRUE(build_id_index(db_->id_indexes_["t"], db_->source("t"), db_->names("t")));
      ASSERT_TRUE(build_ordered_index(db_->ordered_slot("t", "v"), db_->source("t"), db_->names("t")));
    }
    db_->verify_indexes("t");
  }
}

}  // namespace
}  // namespace qel::engine

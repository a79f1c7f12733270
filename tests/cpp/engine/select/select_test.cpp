// SELECT access paths: the same rows in an indexed and an unindexed table
// must give the same output, and the store's counters must show which path
// answered; plus the listing, dbstat, errors, and a differential against
// SQLite's C library.
#include "engine/exec/select.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "../exec_dml/dml_test_util.h"
#include "engine/plan/planner.h"
#include "sql/parser.h"
#include "store/record_codec.h"

namespace qel::engine::testing {
namespace {

constexpr int kRows = 60;

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class SelectTest : public DmlFixture {
 protected:
  void SetUp() override {
    ::setenv("MORVA_LEAF_MAX_CELLS", "4", 1);
    DmlFixture::SetUp();
  }
  void TearDown() override {
    DmlFixture::TearDown();
    ::unsetenv("MORVA_LEAF_MAX_CELLS");
  }

  // Both tables hold the same rows: Integers, Texts and NULLs in o, overflow
  // bodies on every fourth row.
  void fill(const std::string& table) {
    for (int i = 1; i <= kRows; ++i) {
      Value c = i % 11 == 0 ? Value::null() : Value::integer(i % 5);
      Value o = i % 3 == 0   ? Value::integer(i % 10)
                : i % 3 == 1 ? Value::text("m" + std::to_string(i % 7))
                             : Value::null();
      Value body = Value::text(i % 4 == 0 ? std::string(9000, 'x') : "b" + std::to_string(i));
      ASSERT_EQ(run("INSERT INTO " + table + " (id, c, o, body) VALUES (?, ?, ?, ?)",
                    {Value::text("k" + std::to_string(i)), c, o, body}),
                "");
    }
  }
  void make_tables() {
    db_->ddl("CREATE TABLE ti (id TEXT, c INTEGER, o INTEGER, body TEXT)");
    db_->ddl("CREATE INDEX ix_c ON ti (c)");
    db_->ddl("CREATE TABLE tu (id TEXT, c INTEGER, o INTEGER, body TEXT)");
    fill("ti");
    fill("tu");
  }

  SelectIndexes handles(const std::string& table) {
    SelectIndexes indexes;
    if (table != "ti") return indexes;
    indexes.id = &db_->id_indexes_["ti"];
    indexes.column = db_->column_slot("ti");
    indexes.ordered = &db_->ordered_slot("ti", "o");
    return indexes;
  }

  Result<SelectOutput, EngineError> select(const std::string& query, SelectIndexes indexes,
                                           std::vector<Value> params = {}) {
    auto parsed = sql::parse_sql(query);
    EXPECT_TRUE(parsed) << query;
    auto plan = plan_select(std::get<sql::SelectStatement>(*parsed), db_->catalog_, std::move(params), {});
    if (!plan) return plan.error();
    return run_select(*plan, SelectContext{*db_->store_, db_->catalog_, db_->roots_}, indexes);
  }
  // Column names, then the rows; or the error text.
  std::string show(const std::string& query, SelectIndexes indexes = {}, std::vector<Value> params = {}) {
    auto output = select(query, indexes, std::move(params));
    if (!output) return output.error().display();
    std::string text;
    for (const std::string& name : output->columns) text += name + ";";
    return text + " " + render_output(*output);
  }
  Counters delta(const Counters& before) const {
    const Counters now = db_->counters();
    return {now.page_reads - before.page_reads, now.cells_visited - before.cells_visited,
            now.full_scans - before.full_scans};
  }
};

// How a path shows in the counters (indexes already built).
enum class Seen {
  Nothing,    // no page read at all
  NoCells,    // entry count or index lookups: no cell visited, no full scan
  AllCells,   // a page scan of every row, no full scan
  SomeCells,  // a page scan that stopped early
  FullScan,   // one Tree::full_scan, no cell visited
};

void expect_seen(Seen seen, const Counters& d, const std::string& query) {
  switch (seen) {
    case Seen::Nothing:
      EXPECT_EQ(d.page_reads, 0u) << query;
      EXPECT_EQ(d.cells_visited, 0u) << query;
      EXPECT_EQ(d.full_scans, 0u) << query;
      break;
    case Seen::NoCells:
      EXPECT_EQ(d.cells_visited, 0u) << query;
      EXPECT_EQ(d.full_scans, 0u) << query;
      break;
    case Seen::AllCells:
      EXPECT_EQ(d.cells_visited, static_cast<uint64_t>(kRows)) << query;
      EXPECT_EQ(d.full_scans, 0u) << query;
      break;
    case Seen::SomeCells:
      EXPECT_GT(d.cells_visited, 0u) << query;
      EXPECT_LT(d.cells_visited, static_cast<uint64_t>(kRows)) << query;
      EXPECT_EQ(d.full_scans, 0u) << query;
      break;
    case Seen::FullScan:
      EXPECT_EQ(d.cells_visited, 0u) << query;
      EXPECT_EQ(d.full_scans, 1u) << query;
      break;
  }
}

TEST_F(SelectTest, IndexedAndUnindexedTablesAgreeAndCountersNameThePath) {
  make_tables();
  {
    // Build the three indexes first so the deltas show the paths alone.
    SelectIndexes indexes = handles("ti");
    const ScanSource source = db_->source("ti");
    const auto columns = db_->names("ti");
    ASSERT_TRUE(build_id_index(*indexes.id, source, columns));
    ASSERT_TRUE(build_column_index(*indexes.column, source, columns));
    ASSERT_TRUE(build_ordered_index(*indexes.ordered, source, columns));
  }
  struct Case {
    std::string query;  // {t} is the table
    Seen indexed;
    Seen unindexed;
  };
  const std::vector<Case> cases = {
      {"SELECT COUNT(*) FROM {t}", Seen::NoCells, Seen::NoCells},                               // A3
      {"SELECT COUNT(*) AS n FROM {t} WHERE c = 2", Seen::AllCells, Seen::AllCells},            // A3 scan
      {"SELECT COUNT(*) FROM {t} WHERE c > 100 LIMIT 0", Seen::AllCells, Seen::AllCells},       // A3
      {"SELECT MAX(o) FROM {t}", Seen::NoCells, Seen::FullScan},                                // A4
      {"SELECT MIN(o) FROM {t}", Seen::NoCells, Seen::FullScan},                                // A4
      {"SELECT MIN(o) FROM {t} WHERE o > 3", Seen::NoCells, Seen::FullScan},                    // A4
      {"SELECT MAX(o) FROM {t} WHERE o < 'm3'", Seen::NoCells, Seen::FullScan},                 // A4
      {"SELECT * FROM {t} WHERE id = 'k5' LIMIT 1", Seen::NoCells, Seen::FullScan},             // A5
      {"SELECT id FROM {t} WHERE id = 'k5' AND c = 9 LIMIT 3", Seen::NoCells, Seen::AllCells},  // A7
      {"SELECT id, c FROM {t} WHERE id = 'k5'", Seen::AllCells, Seen::AllCells},                // not A5
      {"SELECT id FROM {t} WHERE id IN ('k9', 'k3', 'k9', 'zz') ORDER BY id", Seen::NoCells, Seen::AllCells},
      {"SELECT * FROM {t} WHERE c = 3 OR c = 1", Seen::NoCells, Seen::FullScan},         // A7
      {"SELECT id, c FROM {t} WHERE c = 2 AND o > 3", Seen::NoCells, Seen::AllCells},    // A7
      {"SELECT id FROM {t} WHERE c = 1 OR o = 2", Seen::AllCells, Seen::AllCells},       // A11
      {"SELECT SUM(c) FROM {t} WHERE c = 1", Seen::NoCells, Seen::FullScan},             // A7 + sum
      {"SELECT id, o FROM {t} ORDER BY o DESC LIMIT 5", Seen::NoCells, Seen::AllCells},  // A8
      {"SELECT id, o FROM {t} WHERE o >= 'm3' ORDER BY o DESC LIMIT 4", Seen::NoCells, Seen::AllCells},
      {"SELECT id, o FROM {t} WHERE o > 'm1' AND o > 'm4' ORDER BY o DESC LIMIT 2", Seen::NoCells, Seen::AllCells},
      // Numeric text bounds: not the descending bound walk (it would stop at
      // Text '5', above every number, once the 20 Text rows fall short of the
      // LIMIT); the ordered walk answers instead.
      {"SELECT id, o FROM {t} WHERE o > '5' ORDER BY o DESC LIMIT 4", Seen::NoCells, Seen::AllCells},
      {"SELECT id, o FROM {t} WHERE o > '5' ORDER BY o DESC LIMIT 30", Seen::NoCells, Seen::AllCells},
      {"SELECT id, o FROM {t} WHERE o >= '2.5' ORDER BY o DESC LIMIT 40", Seen::NoCells, Seen::AllCells},
      {"SELECT id, o FROM {t} ORDER BY o LIMIT 4 OFFSET 3", Seen::NoCells, Seen::AllCells},    // A9
      {"SELECT id FROM {t} ORDER BY o DESC LIMIT 3 OFFSET 1", Seen::NoCells, Seen::AllCells},  // A9
      {"SELECT * FROM {t} WHERE o > 4 ORDER BY o LIMIT 30", Seen::NoCells, Seen::FullScan},    // A9
      // An OFFSET past every row: the walk reads every group, nothing is left.
      {"SELECT id FROM {t} ORDER BY o LIMIT 5 OFFSET 9223372036854775807", Seen::NoCells, Seen::AllCells},
      {"SELECT id FROM {t} ORDER BY o, id LIMIT 3", Seen::AllCells, Seen::AllCells},           // A11
      {"SELECT * FROM {t} LIMIT 0", Seen::Nothing, Seen::Nothing},                             // A10
      {"SELECT id, c FROM {t} ORDER BY c LIMIT 0", Seen::Nothing, Seen::Nothing},              // A10
      {"SELECT COALESCE(o, 'none') AS v FROM {t} LIMIT 3", Seen::SomeCells, Seen::SomeCells},  // A1
      {"SELECT COALESCE(o, 'none') AS v FROM {t} WHERE c = 4", Seen::NoCells, Seen::AllCells},
      {"SELECT c, COUNT(*) FROM {t} GROUP BY c", Seen::FullScan, Seen::FullScan},  // A2
      {"SELECT * FROM {t}", Seen::FullScan, Seen::FullScan},                       // A11
      {"SELECT * FROM {t} WHERE body LIKE 'x%' ORDER BY id DESC", Seen::FullScan, Seen::FullScan},
      {"SELECT id, body FROM {t} WHERE c = 0 AND body > 'a' ORDER BY c", Seen::NoCells, Seen::AllCells},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string qi = replace_all(c.query, "{t}", "ti");
    const std::string qu = replace_all(c.query, "{t}", "tu");
    Counters before = db_->counters();
    const std::string indexed = show(qi, handles("ti"));
    expect_seen(c.indexed, delta(before), qi);
    before = db_->counters();
    const std::string unindexed = show(qu);
    expect_seen(c.unindexed, delta(before), qu);
    EXPECT_EQ(indexed, unindexed);
    EXPECT_EQ(indexed.find("execute"), std::string::npos) << indexed;
  }
}

// Expression items with a positive LIMIT and no ORDER BY read the column
// index's candidates only until LIMIT + OFFSET of them have passed the
// WHERE. Oracles: the unindexed table (the limited scan) and the indexed
// table under ORDER BY rowid (the same order, every candidate read).
TEST_F(SelectTest, CandidateReadStopsOnceLimitAndOffsetRowsPassed) {
  make_tables();
  // c = 1 holds rowids 1, 6, 16 (an overflow body), 21, 26, 31, 36, 41, 46,
  // 51, 56; o is NULL on every row whose rowid is 2 more than a multiple of 3.
  struct Query {
    std::string text;
    std::vector<Value> params;
  };
  const std::vector<Query> queries = {
      {"SELECT id, COALESCE(o, 'none') AS v FROM {t} WHERE c = 1 LIMIT 2", {}},
      {"SELECT id, COALESCE(o, 'none') AS v FROM {t} WHERE c = 1 LIMIT 2 OFFSET 3", {}},
      {"SELECT COALESCE(body, id) AS b, id FROM {t} WHERE c = 1 LIMIT 3", {}},
      {"SELECT COALESCE(rowid, 0) AS r, id FROM {t} WHERE c = 1 LIMIT 3 OFFSET 1", {}},
      // Candidates that fail the WHERE (o NULL makes it NULL, a Text o is above 3).
      {"SELECT id AS k, COALESCE(o, 0) AS v FROM {t} WHERE c = 1 AND o > 3 LIMIT 2 OFFSET 1", {}},
      {"SELECT id AS k FROM {t} WHERE o = 6 AND c = 1 LIMIT 1", {}},
      {"SELECT id, COALESCE(o, 'none') AS v FROM {t} WHERE c IN (1, 3) LIMIT 4", {}},
      {"SELECT id, COALESCE(o, 'none') AS v FROM {t} WHERE c = 2 OR c = 4 LIMIT 3 OFFSET 2", {}},
      {"SELECT id, COALESCE(o, 'none') AS v FROM {t} WHERE c = ? LIMIT ?", {Value::integer(3), Value::integer(2)}},
      {"SELECT id, COALESCE(o, 'none') AS v FROM {t} WHERE c = 1 LIMIT 100", {}},
      {"SELECT id, COALESCE(o, 'none') AS v FROM {t} WHERE c = 1 LIMIT 3 OFFSET 50", {}},
      {"SELECT id, COALESCE(o, 'none') AS v FROM {t} WHERE c = 1 LIMIT 1 OFFSET 9223372036854775807", {}},
      {"SELECT id, COALESCE(o, 'none') AS v FROM {t} WHERE c = 1 LIMIT 0", {}},
      {"SELECT id, COALESCE(o, 'none') AS v FROM {t} WHERE c = 1 LIMIT ? OFFSET 2", {Value::integer(-1)}},
      {"SELECT id, COALESCE(o, 'none') AS v FROM {t} WHERE c = 1 LIMIT 2 OFFSET ?", {Value::integer(-4)}},
      {"SELECT id, COALESCE(o, 'none') AS v FROM {t} WHERE c = 9 LIMIT 2", {}},
  };
  for (const Query& query : queries) {
    SCOPED_TRACE(query.text);
    const std::string indexed = show(replace_all(query.text, "{t}", "ti"), handles("ti"), query.params);
    EXPECT_EQ(indexed, show(replace_all(query.text, "{t}", "tu"), {}, query.params));
    const size_t limit_at = query.text.find(" LIMIT");
    const std::string by_rowid = query.text.substr(0, limit_at) + " ORDER BY rowid" + query.text.substr(limit_at);
    EXPECT_EQ(indexed, show(replace_all(by_rowid, "{t}", "ti"), handles("ti"), query.params));
    EXPECT_EQ(indexed.find("execute"), std::string::npos) << indexed;
  }
  // Items see "rowid" as the row key.
  EXPECT_EQ(show("SELECT COALESCE(rowid, 0) AS r FROM ti WHERE c = 1 LIMIT 3", handles("ti")), "r; 1|6|16|");
  // ORDER BY still sorts every matching candidate.
  EXPECT_EQ(show("SELECT id, COALESCE(o, 'none') AS v FROM ti WHERE c = 1 ORDER BY o DESC LIMIT 2", handles("ti")),
            show("SELECT id, COALESCE(o, 'none') AS v FROM tu WHERE c = 1 ORDER BY o DESC LIMIT 2"));

  // A record that cannot be decoded past the stop is never read; before it,
  // or without the stop, it fails the statement.
  const std::string first_two = show("SELECT id, COALESCE(o, 'none') AS v FROM ti WHERE c = 1 LIMIT 2", handles("ti"));
  ASSERT_TRUE(db_->store_->tree(db_->root("ti")).insert(46, std::vector<uint8_t>{0x02, 0x03}));
  const std::string damaged = "row decode: integrity violation: record: unknown serial type 3";
  struct Case {
    std::string query;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"SELECT id, COALESCE(o, 'none') AS v FROM ti WHERE c = 1 LIMIT 2", first_two},
      {"SELECT id, COALESCE(o, 'none') AS v FROM ti WHERE c = 1 LIMIT 9", damaged},
      {"SELECT id, COALESCE(o, 'none') AS v FROM ti WHERE c = 1 LIMIT 2 OFFSET 7", damaged},
      {"SELECT id, COALESCE(o, 'none') AS v FROM ti WHERE c = 1", damaged},
      {"SELECT id, COALESCE(o, 'none') AS v FROM ti WHERE c = 1 LIMIT 0", damaged},
      {"SELECT id, COALESCE(o, 'none') AS v FROM ti WHERE c = 1 ORDER BY rowid LIMIT 2", damaged},
  };
  for (const Case& c : cases) EXPECT_EQ(show(c.query, handles("ti")), c.expected) << c.query;
}

// GROUP BY reads only the grouping, WHERE and item columns, but like every
// read of the whole table it checks each record whole: a fault in a column
// it does not read fails it as one in a column it reads does.
TEST_F(SelectTest, GroupByFailsOnARecordThatCannotBeDecoded) {
  make_tables();
  const std::string query = "SELECT c, COUNT(*) AS n, id FROM {t} WHERE id <> 'k61' GROUP BY c";
  const std::string sound = show(replace_all(query, "{t}", "ti"));
  EXPECT_EQ(sound.find("row decode"), std::string::npos) << sound;
  const std::vector<Value> bad_body = {Value::text("k61"), Value::integer(1), Value::integer(5), Value::text("\xff")};
  ASSERT_TRUE(db_->store_->tree(db_->root("tu")).insert(61, store::encode_record(bad_body)));
  const Counters before = db_->counters();
  const std::string damaged = "row decode: integrity violation: record: text column is not valid UTF-8";
  EXPECT_EQ(show(replace_all(query, "{t}", "tu")), damaged);
  expect_seen(Seen::FullScan, delta(before), query);
  EXPECT_EQ(show("SELECT c, COUNT(*) FROM tu WHERE body <> '' GROUP BY c"), damaged);
  EXPECT_EQ(show("SELECT body, COUNT(*) FROM tu GROUP BY body"), damaged);
  EXPECT_EQ(show("SELECT c, body FROM tu GROUP BY c"), damaged);
}

TEST_F(SelectTest, IdListKeepsInListOrderAndOneRowPerText) {
  make_tables();
  EXPECT_EQ(show("SELECT id FROM ti WHERE id IN ('k9', 'k3', 'k9')", handles("ti")), "id; 'k9'|'k3'|");
  EXPECT_EQ(show("SELECT id FROM tu WHERE id IN ('k9', 'k3', 'k9')"), "id; 'k3'|'k9'|");
}

// Index entries that name gone or changed rows: the fetched row is checked
// again, and A5/A6 look the text up by reading the table.
TEST_F(SelectTest, StaleIndexEntriesAreRecheckedOrLookedUpById) {
  db_->ddl("CREATE TABLE t (id TEXT, c INTEGER)");
  db_->ddl("CREATE INDEX ix ON t (c)");
  for (int i = 1; i <= 6; ++i) {
    ASSERT_EQ(run("INSERT INTO t (id, c) VALUES (?, ?)", {Value::text("a" + std::to_string(i)), Value::integer(i)}),
              "");
  }
  IdIndex id;
  ColumnIndex column = new_column_index({"c"});
  const auto columns = db_->names("t");
  ASSERT_TRUE(build_id_index(id, db_->source("t"), columns));
  ASSERT_TRUE(build_column_index(column, db_->source("t"), columns));
  // Rows change behind the indexes' backs: "a2" moves from rowid 2 to 7,
  // rowid 3 now carries another id.
  auto tree = db_->store_->tree(db_->root("t"));
  ASSERT_TRUE(tree.delete_key(2));
  ASSERT_TRUE(tree.insert(7, store::encode_record({Value::text("a2"), Value::integer(1)})));
  ASSERT_TRUE(tree.insert(3, store::encode_record({Value::text("zz"), Value::integer(3)})));
  SelectIndexes indexes{&id, &column, nullptr};
  EXPECT_EQ(show("SELECT id FROM t WHERE id = 'a2' LIMIT 1", indexes), "id; 'a2'|");
  EXPECT_EQ(show("SELECT id FROM t WHERE id = 'a3' LIMIT 1", indexes), "id; ");
  EXPECT_EQ(show("SELECT id FROM t WHERE id IN ('a2', 'a1')", indexes), "id; 'a2'|'a1'|");
  // Rowid 2 is gone from the c = 2 list's tree, rowid 7 is not in the index.
  EXPECT_EQ(show("SELECT id FROM t WHERE c = 1 OR c = 2", indexes), "id; 'a1'|");
}

// The MIN/MAX walk skips the NULL key; a column of NULLs gives NULL, and a
// WHERE the walk's rows fail gives NULL too.
TEST_F(SelectTest, MinMaxWalkSkipsNullKeys) {
  db_->ddl("CREATE TABLE t (v INTEGER, w INTEGER)");
  for (int i = 1; i <= 3; ++i) {
    ASSERT_EQ(run("INSERT INTO t (v, w) VALUES (?, ?)", {Value::null(), Value::integer(i)}), "");
  }
  OrderedIndex& ordered = db_->ordered_slot("t", "v");
  const SelectIndexes indexes{nullptr, nullptr, &ordered};
  EXPECT_EQ(show("SELECT MAX(v) FROM t", indexes), "MAX(v); NULL|");
  ASSERT_EQ(run("INSERT INTO t (v, w) VALUES (?, ?)", {Value::integer(7), Value::integer(0)}), "");
  ASSERT_EQ(run("INSERT INTO t (v, w) VALUES (?, ?)", {Value::integer(5), Value::integer(9)}), "");
  EXPECT_EQ(show("SELECT MIN(v) FROM t", indexes), "MIN(v); 5|");
  EXPECT_EQ(show("SELECT MAX(v) FROM t WHERE w > 5", indexes), "MAX(v); 5|");
  EXPECT_EQ(show("SELECT MAX(v) FROM t WHERE w > 50", indexes), "MAX(v); NULL|");
  EXPECT_EQ(show("SELECT MIN(v) FROM t WHERE v > 5", indexes), "MIN(v); 7|");
  EXPECT_EQ(show("SELECT MAX(v) FROM t LIMIT 0", indexes), "MAX(v); ");
}

// A NaN compares equal to every number, so it holds for a numeric ">=" (not
// for ">", re-tested on the row), but it sorts below every number:
// the ordered walks from a WHERE's lower bound keep its rows, in the place
// the scan's sort gives them.
TEST_F(SelectTest, OrderedWalksFromANumericBoundKeepNaNRows) {
  db_->ddl("CREATE TABLE t (v REAL, w INTEGER)");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& [v, w] : std::vector<std::pair<Value, int64_t>>{
           {Value::real(1.0), 1}, {Value::real(nan), 2}, {Value::real(5.0), 3}, {Value::real(3.0), 4}, {Value(), 5}}) {
    ASSERT_EQ(run("INSERT INTO t (v, w) VALUES (?, ?)", {v, Value::integer(w)}), "");
  }
  const char* queries[] = {
      "SELECT w FROM t WHERE v >= 2 ORDER BY v LIMIT 2",
      "SELECT w FROM t WHERE v >= 2 ORDER BY v DESC LIMIT 9",
      "SELECT w FROM t WHERE v >= '2' ORDER BY v LIMIT 9",
      "SELECT MIN(v) FROM t WHERE v >= 4",
      "SELECT MAX(v) FROM t WHERE v >= 9",
      "SELECT w FROM t WHERE v >= 9 ORDER BY v LIMIT 9",
  };
  OrderedIndex& ordered = db_->ordered_slot("t", "v");
  for (const char* query : queries) {
    EXPECT_EQ(show(query, SelectIndexes{nullptr, nullptr, &ordered}), show(query)) << query;
  }
  EXPECT_EQ(show("SELECT w FROM t WHERE v >= 2 ORDER BY v LIMIT 2"), "w; 2|4|");
  EXPECT_EQ(show("SELECT w FROM t WHERE v > 2 ORDER BY v LIMIT 9", SelectIndexes{nullptr, nullptr, &ordered}),
            "w; 4|3|");
}

// Two rows with one id: the id path returns the first in rowid order, with or
// without an index.
TEST_F(SelectTest, RepeatedIdAnswersLikeTheUnindexedRead) {
  db_->ddl("CREATE TABLE t (id TEXT, n INTEGER)");
  for (int i = 1; i <= 4; ++i) {
    ASSERT_EQ(run("INSERT INTO t (id, n) VALUES (?, ?)", {Value::text(i % 2 ? "x" : "y"), Value::integer(i)}), "");
  }
  IdIndex id;
  const std::string without = show("SELECT n FROM t WHERE id = 'x' LIMIT 5");
  EXPECT_EQ(without, "n; 1|");
  EXPECT_EQ(show("SELECT n FROM t WHERE id = 'x' LIMIT 5", SelectIndexes{&id, nullptr, nullptr}), without);
  EXPECT_TRUE(id.not_unique);
  EXPECT_EQ(show("SELECT n FROM t WHERE id IN ('y', 'x')", SelectIndexes{&id, nullptr, nullptr}), "n; 2|1|");
  EXPECT_EQ(show("SELECT n FROM t WHERE id = 'x'"), "n; 1|3|");
}

TEST_F(SelectTest, ListingDbstatCountsAndErrors) {
  db_->ddl("CREATE TABLE t (id TEXT, x INTEGER)");
  db_->ddl("CREATE TABLE Other (a)");
  const struct {
    std::string query;
    std::vector<Value> params;
    std::string expected;
  } cases[] = {
      {"SELECT COUNT(*) FROM t", {}, "COUNT(*); 0|"},
      {"SELECT COUNT(*) AS n FROM t WHERE x > 100", {}, "n; 0|"},
      {"SELECT COUNT(*) FROM t LIMIT 0", {}, "COUNT(*); "},
      {"SELECT COUNT(*) FROM t LIMIT 5 OFFSET 3", {}, "COUNT(*); 0|"},
      {"SELECT MAX(x) FROM t", {}, "MAX(x); NULL|"},
      {"SELECT * FROM missing", {}, "catalog: unknown table missing"},
      {"SELECT * FROM other", {}, "catalog: unknown table other"},
      {"SELECT * FROM t WHERE x = ?",
       {Value::integer(1), Value::integer(2)},
       "Incorrect number of bindings supplied: 1 surplus parameter(s)"},
      {"SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", {}, "name; 'Other'|'t'|"},
      {"SELECT name FROM sqlite_master WHERE name = ? LIMIT 1", {Value::text("t")}, "name; 't'|"},
      {"SELECT COUNT(*) FROM sqlite_master", {}, "COUNT(*); 2|"},
      {"SELECT name FROM sqlite_master WHERE name = ?",
       {Value::text("t"), Value::text("u")},
       "Incorrect number of bindings supplied: 1 surplus parameter(s)"},
  };
  for (const auto& c : cases) {
    const std::string shown = show(c.query, {}, c.params);
    EXPECT_EQ(shown, c.expected) << c.query;
  }
  // A table the catalog has but the root-page map lacks.
  auto parsed = sql::parse_sql("SELECT * FROM t");
  ASSERT_TRUE(parsed);
  auto plan = plan_select(std::get<sql::SelectStatement>(*parsed), db_->catalog_, {}, {});
  ASSERT_TRUE(plan);
  const TableRoots no_roots;
  auto missing = run_select(*plan, SelectContext{*db_->store_, db_->catalog_, no_roots}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), EngineError::Kind::Operational);
  EXPECT_EQ(missing.error().display(), "execute: unknown table t");
  // dbstat: page count x 4096, whatever the WHERE or the parameters.
  auto pages = db_->store_->db_size();
  ASSERT_TRUE(pages);
  const std::string expected = std::to_string(static_cast<int64_t>(*pages) * 4096) + "|";
  EXPECT_EQ(show("SELECT * FROM dbstat"), "pgsize; " + expected);
  EXPECT_EQ(show("SELECT * FROM dbstat WHERE 0", {}, {Value::integer(1)}), "pgsize; " + expected);
  EXPECT_EQ(show("SELECT SUM(pgsize) FROM dbstat"), "pgsize; " + expected);
}

TEST_F(SelectTest, DescWalkBoundTakesOnlyTextBoundsOverLongChains) {
  db_->ddl("CREATE TABLE t (o TEXT)");
  auto plan_of = [&](const std::string& query) {
    auto parsed = sql::parse_sql(query);
    EXPECT_TRUE(parsed) << query;
    return std::move(*plan_select(std::get<sql::SelectStatement>(*parsed), db_->catalog_, {}, {}));
  };
  const struct {
    std::string query;
    std::optional<std::string> bound;  // "-" when the walk does not apply
  } cases[] = {
      {"SELECT o FROM t ORDER BY o DESC LIMIT 3", std::nullopt},
      {"SELECT o FROM t WHERE o > 'b' AND o >= 'ba' ORDER BY o DESC LIMIT 3", "ba"},
      {"SELECT o FROM t WHERE o > '5' ORDER BY o DESC LIMIT 3", "-"},
      {"SELECT o FROM t WHERE o > 'b' AND o > '1e3' ORDER BY o DESC LIMIT 3", "-"},
      {"SELECT o FROM t WHERE o > 'b' OR o > 'c' ORDER BY o DESC LIMIT 3", "-"},
      {"SELECT o FROM t WHERE o > 5 ORDER BY o DESC LIMIT 3", "-"},
      {"SELECT o FROM t WHERE o < 'b' ORDER BY o DESC LIMIT 3", "-"},
      {"SELECT o FROM t ORDER BY o DESC LIMIT 3 OFFSET 1", "-"},
      {"SELECT o FROM t ORDER BY o LIMIT 3", "-"},
      {"SELECT o FROM t ORDER BY o DESC", "-"},
      {"SELECT o FROM t ORDER BY o DESC, o LIMIT 3", "-"},
      {"SELECT o FROM t ORDER BY datetime(o) DESC LIMIT 3", "-"},
  };
  for (const auto& c : cases) {
    const SelectPlan plan = plan_of(c.query);
    auto walk = ordered_desc_walk_bound(plan, plan.where ? &*plan.where : nullptr, "o", plan.limit, plan.offset);
    if (c.bound == "-") {
      EXPECT_FALSE(walk) << c.query;
      continue;
    }
    ASSERT_TRUE(walk) << c.query;
    EXPECT_EQ(walk->bound, c.bound) << c.query;
    EXPECT_EQ(walk->limit, 3u);
  }
  // 10^5 conjuncts, left-deep as parsed: no recursion over the chain.
  SelectPlan plan = plan_of("SELECT o FROM t ORDER BY o DESC LIMIT 2");
  sql::Expr chain =
      sql::BinaryOp{">", sql::make_expr(sql::Column{"o"}), sql::make_expr(sql::Literal{Value::text("a0")})};
  for (int i = 1; i < 100000; ++i) {
    chain = sql::BinaryOp{
        "AND", std::make_unique<sql::Expr>(std::move(chain)),
        sql::make_expr(sql::BinaryOp{">=", sql::make_expr(sql::Column{"o"}),
                                     sql::make_expr(sql::Literal{Value::text("a" + std::to_string(i % 1000))})})};
  }
  auto walk = ordered_desc_walk_bound(plan, &chain, "o", 2, std::nullopt);
  ASSERT_TRUE(walk);
  EXPECT_EQ(walk->bound, "a999");
}

// ORDER BY with a positive LIMIT keeps only the rows it needs while it
// scans. Oracle: the same statement without LIMIT and OFFSET (every row
// gathered, then the stable sort), cut in the test. Rows, columns and every
// counter (page reads, cells visited, full scans) must be the same. The
// rows hold every kind in the sort keys (NaN and -0.0 too), many ties,
// NULLs, dates good and bad, overflow bodies, and leaves of 4 cells.
TEST_F(SelectTest, LimitedSortEqualsTheFullSortAndReadsAlike) {
  db_->ddl("CREATE TABLE m (id TEXT, k BLOB, j BLOB, d TEXT, body TEXT)");
  db_->ddl("CREATE TABLE w (id TEXT, vec_label TEXT, k INTEGER)");
  const std::vector<Value> kinds = {Value::null(),    Value::integer(1),         Value::real(1.0),
                                    Value::real(0.5), Value::real(-0.0),         Value::integer(0),
                                    Value::text("1"), Value::text("b"),          Value::text("a"),
                                    Value::blob({0}), Value::real(std::nan("")), Value::integer(-3)};
  const std::vector<std::string> dates = {"2026-01-02 03:04:05", "2025-12-31", "not a date", "2026-01-02T03:04:05",
                                          "2024-02-29 00:00:00"};
  for (int i = 1; i <= 70; ++i) {
    const Value j = i % 9 == 0 ? Value::null() : Value::integer(i % 4);
    const Value d = i % 13 == 0 ? Value::null() : Value::text(dates[(i * 3) % dates.size()]);
    const Value body = Value::text(i % 5 == 0 ? std::string(9000, 'x') : "b" + std::to_string(i));
    ASSERT_EQ(run("INSERT INTO m (id, k, j, d, body) VALUES (?, ?, ?, ?, ?)",
                  {Value::text("k" + std::to_string(i)), kinds[(i * 7) % kinds.size()], j, d, body}),
              "");
  }
  for (int i = 1; i <= 30; ++i) {
    ASSERT_EQ(run("INSERT INTO w (id, vec_label, k) VALUES (?, ?, ?)",
                  {Value::text("w" + std::to_string(i)), Value::text("v" + std::to_string((i * 11) % 7)),
                   Value::integer(i % 3)}),
              "");
  }
  const std::vector<std::string> ordered = {
      "SELECT id, k FROM m ORDER BY k",
      "SELECT id, k FROM m ORDER BY k DESC",
      "SELECT * FROM m ORDER BY k, j DESC",
      "SELECT id, j, k FROM m ORDER BY j DESC, k",
      "SELECT * FROM m WHERE j != 2 ORDER BY k DESC",
      "SELECT id, body FROM m WHERE body LIKE 'x%' OR j = 1 ORDER BY j",
      "SELECT id, k, id FROM m ORDER BY rowid DESC",
      "SELECT rowid, id FROM m ORDER BY j",
      "SELECT id, d FROM m ORDER BY datetime(d) DESC, id",
      "SELECT * FROM m WHERE k > 0 ORDER BY datetime(d)",
      "SELECT id FROM m WHERE j = 99 ORDER BY k",
      "SELECT id, missing FROM m ORDER BY missing DESC",
      "SELECT id FROM m ORDER BY _rowkey DESC",
      "SELECT COALESCE(k, 'none') AS v, id FROM m ORDER BY j DESC, k",
      "SELECT COALESCE(d, body) AS v FROM m WHERE j >= 1 ORDER BY d DESC",
      "SELECT rowid, id, vec_label FROM w ORDER BY rowid",
      "SELECT * FROM w ORDER BY rowid DESC, k",
  };
  const std::vector<std::pair<int64_t, int64_t>> cuts = {
      {1, 0}, {3, 0}, {4, 2}, {5, 69}, {200, 0}, {7, 1000}, {2, INT64_MAX}, {INT64_MAX, 1},
  };
  for (const std::string& query : ordered) {
    Counters before = db_->counters();
    auto full = select(query, {});
    ASSERT_TRUE(full) << query << ": " << full.error().display();
    const Counters full_reads = delta(before);
    for (const auto& [limit, offset] : cuts) {
      const std::string limited = query + " LIMIT " + std::to_string(limit) + " OFFSET " + std::to_string(offset);
      SCOPED_TRACE(limited);
      before = db_->counters();
      auto got = select(limited, {});
      ASSERT_TRUE(got) << got.error().display();
      const Counters reads = delta(before);
      EXPECT_EQ(reads.page_reads, full_reads.page_reads);
      EXPECT_EQ(reads.cells_visited, full_reads.cells_visited);
      EXPECT_EQ(reads.full_scans, full_reads.full_scans);
      SelectOutput expected;
      expected.columns = full->columns;
      const auto first = static_cast<size_t>(std::min<int64_t>(offset, static_cast<int64_t>(full->rows.size())));
      const size_t last = std::min<size_t>(full->rows.size(), first + std::min<size_t>(limit, full->rows.size()));
      expected.rows.assign(full->rows.begin() + static_cast<ptrdiff_t>(first),
                           full->rows.begin() + static_cast<ptrdiff_t>(last));
      EXPECT_EQ(got->columns, expected.columns);
      EXPECT_EQ(render_output(*got), render_output(expected));
    }
  }
}

// The shared subset (homogeneous types, unique order keys) against SQLite.
TEST_F(SelectTest, AgreesWithSqliteOnTheSharedSubset) {
  db_->ddl("CREATE TABLE d (id TEXT, c INTEGER, s TEXT)");
  db_->ddl("CREATE INDEX ix_d ON d (c)");
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(lite, "CREATE TABLE d (id TEXT, c INTEGER, s TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 1; i <= 50; ++i) {
    const std::string id = "k" + std::to_string(i);
    const std::string s = "s" + std::to_string((i * 37) % 101);
    const int c = (i * 7) % 6;
    ASSERT_EQ(run("INSERT INTO d (id, c, s) VALUES (?, ?, ?)", {Value::text(id), Value::integer(c), Value::text(s)}),
              "");
    const std::string insert = "INSERT INTO d VALUES ('" + id + "', " + std::to_string(c) + ", '" + s + "')";
    ASSERT_EQ(sqlite3_exec(lite, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  IdIndex id;
  ColumnIndex* column = db_->column_slot("d");
  OrderedIndex& ordered = db_->ordered_slot("d", "s");
  const SelectIndexes indexes{&id, column, &ordered};
  const std::vector<std::string> queries = {
      "SELECT COUNT(*) FROM d",
      "SELECT COUNT(*) FROM d WHERE c > 2",
      "SELECT MAX(s) FROM d",
      "SELECT MIN(s) FROM d WHERE s > 's5'",
      "SELECT MAX(c) FROM d WHERE c < 4",
      "SELECT SUM(c) FROM d WHERE c = 2",
      "SELECT * FROM d WHERE id = 'k4' LIMIT 1",
      "SELECT id FROM d WHERE id IN ('k3', 'k1', 'k40') ORDER BY id",
      "SELECT id, c FROM d WHERE c = 1 OR c = 4 ORDER BY id",
      "SELECT id, s FROM d WHERE c = 3 AND s > 's4' ORDER BY s",
      "SELECT id, s FROM d ORDER BY s DESC LIMIT 5",
      "SELECT id, s FROM d WHERE s >= 's30' ORDER BY s DESC LIMIT 5",
      "SELECT id, s FROM d ORDER BY s LIMIT 5 OFFSET 3",
      "SELECT id FROM d WHERE s > 's7' ORDER BY s DESC LIMIT 4 OFFSET 2",
      "SELECT s, id FROM d WHERE c >= 4 ORDER BY id DESC",
      "SELECT * FROM d ORDER BY c, s LIMIT 7",
      "SELECT id, c FROM d ORDER BY c DESC, id LIMIT 6 OFFSET 2",
      "SELECT * FROM d WHERE c > 1 ORDER BY c, s DESC LIMIT 9",
      "SELECT id FROM d WHERE s < 's5' ORDER BY id DESC LIMIT 100",
      "SELECT id, COALESCE(s, 'x') AS v FROM d ORDER BY c DESC, id LIMIT 5 OFFSET 1",
      "SELECT id FROM d ORDER BY s LIMIT 0",
  };
  for (const std::string& query : queries) {
    auto output = select(query, indexes);
    ASSERT_TRUE(output) << query << ": " << output.error().display();
    std::string expected;
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(lite, query.c_str(), -1, &statement, nullptr), SQLITE_OK) << query;
    while (sqlite3_step(statement) == SQLITE_ROW) expected += render_sqlite_row(statement) + "|";
    sqlite3_finalize(statement);
    EXPECT_EQ(render_output(*output), expected) << query;
  }
  sqlite3_close(lite);
}

}  // namespace
}  // namespace qel::engine::testing

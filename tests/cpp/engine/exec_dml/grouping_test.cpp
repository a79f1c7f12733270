// GROUP BY: group identity by key text, group order, HAVING, ORDER BY over
// output names, OFFSET/LIMIT; against SQLite on homogeneous data.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <random>

#include "dml_test_util.h"
#include "engine/exec/grouping.h"

namespace qel::engine {
namespace {

// Checks GROUP BY by comparing rendered result text, in one test with hand-written rows and in the
// other with what SQLite returns for the same data. Both tests fill tables through the fixture's
// harness, then send each query through the helper, which plans and binds it and calls the
// grouping executor directly. Tables must therefore exist before the helper runs, since planning
// reads the harness's catalog.
class GroupingTest : public testing::DmlFixture {
 protected:
  // Rows rendered "v1,v2|v1,v2|".
  std::string group(const std::string& query) {
    // Must stay alive through the call below, because where() returns a pointer into its bound
    // part.
    testing::PlannedSelect select = testing::plan_and_bind(*db_, query);
    auto output = execute_group_by(*db_->store_, db_->root(select.plan.table), db_->names(select.plan.table),
                                   select.plan, select.where(), select.bound.limit, select.bound.offset);
    // A failure comes back as its display text, so it shows up as a mismatch against the expected
    // rows.
    if (!output) return output.error().display();
    return testing::render_output(*output);
  }
};

TEST_F(GroupingTest, GroupsOrderHavingAndLimits) {
  db_->ddl("CREATE TABLE t (c NUMERIC, name TEXT, n INTEGER)");
  db_->ddl("CREATE TABLE raw (c BLOB, name TEXT)");
  const std::vector<std::vector<Value>> rows = {
      {Value::integer(1), Value::text("first1"), Value::integer(5)},
      {Value::real(1.5), Value::text("r"), Value::integer(1)},
      {Value(), Value::text("null"), Value::integer(2)},
      {Value::text("a"), Value::text("a1"), Value::integer(3)},
      {Value::integer(2), Value::text("two"), Value::integer(4)},
      {Value::integer(1), Value::text("second1"), Value::integer(6)},
      {Value::text("a"), Value::text("a2"), Value::integer(7)},
  };
  // Insertion order matters: a bare column such as name is expected from the first row of its
  // group, so 1 shows 'first1'.
  for (const auto& row : rows) ASSERT_EQ(run("INSERT INTO t (c, name, n) VALUES (?, ?, ?)", row), "");
  // BLOB affinity keeps Real 1.0 apart from Integer 1.
  for (const auto& value : {Value::integer(1), Value::real(1.0), Value(), Value::text("a"), Value::integer(2),
                            Value::real(std::nan("")), Value::real(-std::nan(""))}) {
    ASSERT_EQ(run("INSERT INTO raw (c, name) VALUES (?, 'x')", {value}), "");
  }
  struct Case {
    const char* query;
    const char* rows;
  };
  // Both NaNs share one group, sorted between NULL and the numbers. WHERE runs before grouping: n
  // > 5 leaves only the rows with 6 and 7, hence 'second1' and 'a2'. Ties under ORDER BY k DESC
  // keep group order, and ORDER BY n, which is no output column, leaves that order unchanged.
  const Case cases[] = {
      {"SELECT c, COUNT(*) FROM raw GROUP BY c", "NULL,1|rnan,2|1,1|r1,1|2,1|'a',1|"},
      {"SELECT c, name FROM t GROUP BY c", "NULL,'null'|1,'first1'|r1.5,'r'|2,'two'|'a','a1'|"},
      {"SELECT c, COUNT(*) FROM t GROUP BY c HAVING COUNT(*) >= 2", "1,2|'a',2|"},
      {"SELECT c, COUNT(*) FROM t GROUP BY c HAVING COUNT(*) <> 1", "1,2|'a',2|"},
      {"SELECT c, COUNT(*) FROM t GROUP BY c HAVING COUNT(*) != 1", "1,2|'a',2|"},
      {"SELECT c, COUNT(*) AS k FROM t GROUP BY c ORDER BY k DESC", "1,2|'a',2|NULL,1|r1.5,1|2,1|"},
      {"SELECT c, COUNT(*) FROM t GROUP BY c ORDER BY n", "NULL,1|1,2|r1.5,1|2,1|'a',2|"},
      {"SELECT c, name FROM t WHERE n > 5 GROUP BY c", "1,'second1'|'a','a2'|"},
      {"SELECT c FROM t GROUP BY c LIMIT 2 OFFSET 1", "1|r1.5|"},
      {"SELECT c FROM t GROUP BY c LIMIT 0", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(group(c.query), c.rows) << c.query;

  // Grouping must count as exactly one full scan and add nothing to the visited cells, so only the
  // counter deltas matter here and the rows are dropped.
  const auto before = db_->counters();
  group("SELECT c FROM t GROUP BY c");
  const auto after = db_->counters();
  EXPECT_EQ(after.full_scans - before.full_scans, 1u);
  EXPECT_EQ(after.cells_visited, before.cells_visited);
}

TEST_F(GroupingTest, AgreesWithSqliteOnHomogeneousGroups) {
  db_->ddl("CREATE TABLE t (g TEXT, v INTEGER)");
  sqlite3* lite = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(lite, "CREATE TABLE t (g TEXT, v INTEGER)", nullptr, nullptr, nullptr), SQLITE_OK);
  // The fixed seed gives the same 300 rows on each run.
  std::mt19937_64 random(3);
  std::vector<std::vector<Value>> rows;
  for (int i = 0; i < 300; ++i) {
    const std::string g = "g" + std::to_string(random() % 17);
    const int64_t v = static_cast<int64_t>(random() % 50);
    rows.push_back({Value::text(g), Value::integer(v)});
    // The key is a letter and digits, so it needs no escaping inside the quotes.
    const std::string insert = "INSERT INTO t VALUES ('" + g + "', " + std::to_string(v) + ")";
    ASSERT_EQ(sqlite3_exec(lite, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ASSERT_TRUE(db_->run_many("INSERT INTO t (g, v) VALUES (?, ?)", rows));
  // SQLite's first-row choice for a bare column is unspecified: only the
  // group column and the count are compared.
  const char* queries[] = {
      "SELECT g, COUNT(*) AS n FROM t GROUP BY g",
      "SELECT g, COUNT(*) AS n FROM t WHERE v > 20 GROUP BY g HAVING COUNT(*) > 5",
      "SELECT g, COUNT(*) AS n FROM t GROUP BY g ORDER BY n DESC, g LIMIT 5 OFFSET 2",
  };
  // The comparison covers row order too. In the last query g breaks ties between equal counts;
  // without it, LIMIT 5 OFFSET 2 could cut different groups on each side.
  for (const char* query : queries) {
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(lite, query, -1, &statement, nullptr), SQLITE_OK) << query;
    std::string expected;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      // Mirrors render_output, as in 'g3',12| for twelve rows of g3. No inserted g is NULL, so the
      // text pointer can be read directly.
      expected += "'" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) + "'," +
                  std::to_string(sqlite3_column_int64(statement, 1)) + "|";
    }
    sqlite3_finalize(statement);
    EXPECT_EQ(group(query), expected) << query;
  }
  // Comes after each statement is finalized, since sqlite3_close refuses a connection with open
  // statements.
  sqlite3_close(lite);
}

}  // namespace
}  // namespace qel::engine

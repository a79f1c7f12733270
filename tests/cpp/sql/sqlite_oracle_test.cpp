// SQLite as an oracle for the common subset: every statement of the dialect
// listed here must also be valid SQLite against the same schema, and every
// literal must read as the same value.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>

#include "sql/parser.h"
#include "sql_test_util.h"

namespace qel::sql {
namespace {

// Gives each test its own in-memory database, since gtest builds a new fixture object per test.
// The columns of t cover the names used in the statements below, because SQLite resolves names
// while preparing.
class SqliteOracle : public ::testing::Test {
 protected:
  // A fatal failure in here, also one inside exec, keeps gtest from running the test body.
  // TearDown still runs, and sqlite3_close accepts a null handle.
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    // id is the primary key because ON CONFLICT (id) is valid only on a column with a uniqueness
    // constraint.
    exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a, b, c, d, e, x, n, created, flag, body)");
    exec("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, score REAL)");
  }
  void TearDown() override { sqlite3_close(db_); }

  void exec(const char* sql) { ASSERT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql; }

  // Empty when SQLite prepares the statement, else its message.
  std::string sqlite_error(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    // Preparing compiles the statement without running it. That is why DROP TABLE items or two
    // CREATE TABLE u in one list do not disturb the statements after them.
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
    // Copied into a string at once, since SQLite may overwrite its message buffer on a later call.
    std::string message = rc == SQLITE_OK ? "" : sqlite3_errmsg(db_);
    // Runs on both paths; after a failed prepare stmt is null, and finalizing null does nothing.
    sqlite3_finalize(stmt);
    return message;
  }

  sqlite3* db_ = nullptr;
};

// Checks one direction only: what the dialect accepts here, SQLite accepts too. It says nothing
// about statements that SQLite takes and the dialect refuses.
TEST_F(SqliteOracle, AcceptedStatementsAreValidSqlite) {
  const char* statements[] = {
      "SELECT * FROM t",
      "select * from t where a = 1",
      "SELECT a, b FROM t WHERE a = ? AND b <> :p",
      "SELECT a AS x, b y FROM t WHERE a == 1 OR b != 2",
      "SELECT t.a FROM t WHERE t.b IS NOT NULL",
      "SELECT 1, 'x', NULL, 2.5, X'0aFF' FROM t",
      "SELECT COALESCE(a, 0) AS c FROM t WHERE c LIKE 'a%'",
      "SELECT COUNT(*) FROM t",
      "SELECT COUNT(*) AS n FROM t WHERE a IN (1, 2, 3)",
      "SELECT COUNT(*) n FROM t",
      "SELECT SUM(x) FROM t",
      "SELECT MIN(x) FROM t WHERE x NOT IN (?, ?)",
      "SELECT Max(x) FROM t",
      "SELECT a, COUNT(*) FROM t GROUP BY a HAVING COUNT(*) <> 2",
      "SELECT a, COUNT(*) AS c FROM t GROUP BY a HAVING COUNT(*) >= 1 ORDER BY a DESC",
      "SELECT a FROM t ORDER BY datetime(created) DESC, b",
      "SELECT a FROM t ORDER BY a ASC LIMIT 10 OFFSET 5",
      "SELECT a FROM t LIMIT ? OFFSET ?",
      "SELECT * FROM t WHERE NOT a = 1 AND (b = 2 OR c = 3)",
      "SELECT * FROM t WHERE a NOT LIKE 'x%' AND b IS NULL",
      "SELECT * FROM t WHERE datetime(created, 'start of day') > datetime('now')",
      "SELECT * FROM t WHERE a = TRUE OR b = FALSE",
      "SELECT * FROM t WHERE a = 'it\\x' -- comment",
      "SELECT * FROM t WHERE (((a = 1)))",
      "SELECT * FROM t WHERE a IN (coalesce(b, 1), (c), :p)",
      "SELECT * FROM [t] WHERE [a] = 1",
      "SELECT * FROM sqlite_master",
      "SELECT name FROM sqlite_schema",
      "INSERT INTO t (a) VALUES (1)",
      "INSERT INTO t (a, b) VALUES (?, :p)",
      "INSERT OR REPLACE INTO t (a) VALUES (?)",
      "INSERT OR IGNORE INTO t (a, b) VALUES (NULL, X'00')",
      "INSERT INTO t (id, a) VALUES (1, 2) ON CONFLICT (id) DO NOTHING",
      "INSERT INTO t (id, b) VALUES (1, 2) ON CONFLICT (id) DO UPDATE SET b = excluded.b",
      "INSERT INTO t (id, b) VALUES (1, 2) ON CONFLICT (id) DO UPDATE SET b = excluded.b, c = 3",
      "UPDATE t SET a = 1",
      "UPDATE t SET a = 1, b = ? WHERE c IS NULL",
      "UPDATE t SET a = coalesce(a, 0) WHERE id IN (1, 2)",
      "UPDATE t SET a = (b OR c) WHERE e <> 1.5",
      "DELETE FROM t",
      "DELETE FROM t WHERE a = 1 AND NOT b LIKE 'x%'",
      "DELETE FROM t WHERE (a = 1 OR b = 2) AND c NOT IN (3)",
      "EXPLAIN QUERY PLAN SELECT * FROM t WHERE a = ?",
      "CREATE TABLE u (a TEXT);",
      "CREATE TABLE u (a integer default 1.0, b text)",
      "CREATE INDEX i ON t (a)",
      "create unique index i2 on t (b)",
      "DROP TABLE items;",
      "ALTER TABLE t RENAME TO u",
      "ALTER TABLE t ADD COLUMN z TEXT",
      "ALTER TABLE t DROP COLUMN e",
      "PRAGMA table_info(t)",
  };
  for (const char* sql : statements) {
    // Both checks are non-fatal, so one run reports every statement on which the two parsers
    // disagree.
    Result<Statement, SqlError> ours = parse_sql(sql);
    EXPECT_TRUE(ours) << sql << ": " << (ours ? "" : ours.error().display());
    EXPECT_EQ(sqlite_error(sql), "") << sql;
    // The rebuilt text of DDL and EXPLAIN stays valid SQLite too.
    if (ours && std::holds_alternative<Ddl>(*ours)) {
      const Ddl& ddl = std::get<Ddl>(*ours);
      std::string rebuilt = ddl.sql;
      // The Ddl text of an EXPLAIN holds only the statement behind it, so the prefix is put back
      // before asking SQLite. The comparison is case-sensitive and expects the list to spell
      // EXPLAIN in capitals.
      if (std::strncmp(sql, "EXPLAIN", 7) == 0) rebuilt = "EXPLAIN QUERY PLAN " + rebuilt;
      EXPECT_EQ(sqlite_error(rebuilt), "") << rebuilt;
    }
  }
}

// A literal as our parser reads it, next to the value SQLite computes for it.
TEST_F(SqliteOracle, LiteralsReadAsTheSameValues) {
  const char* literals[] = {
      "0",    "7",     "007", "9223372036854775807", "0.5", "2.0",     "3.25",        "0.1",  "123456.789",
      "1.5",  "'abc'", "''",  "'caf\xC3\xA9'",       "X''", "X'0aFF'", "x'DEADbeef'", "NULL", "TRUE",
      "FALSE"};
  for (const char* literal : literals) {
    // An INSERT gives direct access to the literal as values[0], and a SELECT of the dialect would
    // need a FROM clause.
    std::string sql = std::string("INSERT INTO t (a) VALUES (") + literal + ")";
    Result<Statement, SqlError> ours = parse_sql(sql);
    // Fatal, because std::get below throws if the parse gave no Insert.
    ASSERT_TRUE(ours) << sql;
    std::string our_value = testing::render_value(std::get<Insert>(*ours).values[0].as<Literal>().value);

    sqlite3_stmt* stmt = nullptr;
    // SQLite evaluates the bare literal in a SELECT, so no table column takes part in the
    // conversion.
    ASSERT_EQ(sqlite3_prepare_v2(db_, (std::string("SELECT ") + literal).c_str(), -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    // Stays as constructed when SQLite reports NULL, which takes the default branch below; for the
    // NULL literal that must render as "NULL".
    Value theirs;
    switch (sqlite3_column_type(stmt, 0)) {
      case SQLITE_INTEGER: theirs = Value::integer(sqlite3_column_int64(stmt, 0)); break;
      case SQLITE_FLOAT: theirs = Value::real(sqlite3_column_double(stmt, 0)); break;
      case SQLITE_TEXT: theirs = Value::text(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))); break;
      case SQLITE_BLOB: {
        const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, 0));
        // For X'' SQLite returns a null pointer and a length of 0, which makes an empty range
        // here.
        theirs = Value::blob(qel::Blob(bytes, bytes + sqlite3_column_bytes(stmt, 0)));
        break;
      }
      default: break;
    }
    // Ends the life of the pointers that the column calls returned, so they must not be read after
    // this.
    sqlite3_finalize(stmt);
    // Comparing rendered text compares the type as well: 2.0 must be "r2" on both sides, and an
    // INTEGER 2 would fail.
    EXPECT_EQ(our_value, testing::render_value(theirs)) << literal;
  }
}

}  // namespace
}  // namespace qel::sql

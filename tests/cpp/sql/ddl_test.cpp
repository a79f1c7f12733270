#include "sql/ddl.h"

#include <gtest/gtest.h>

#include <string>

#include "sql/parser.h"
#include "sql_test_util.h"

namespace qel::sql {
namespace {

using testing::parse_and_render;

// One row: the input and its rendering, written as DDL, the kind, then the normalised text in
// brackets.
struct Case {
  const char* sql;
  const char* expected;
};

// CREATE gives create_index when INDEX follows directly or after UNIQUE, and create_table
// otherwise, views included. Each DROP row gives drop_table, an index too. For ALTER, a rename
// marker wins over a drop marker, and without either the kind is alter_add_column; a statement
// that ends in RENAME or drop also lands there.
TEST(DdlClassification, KindsAndNormalisedText) {
  // The rows also fix the token rules. Brackets around a name are dropped, so [my col] prints as
  // two words. A doubled quote ends one string and starts another, so 'It''s' prints as 'It' 's',
  // while a backslash keeps the quote inside. Spacing within a string survives, == becomes =, and
  // 007, 1.0 and 2.50 print as 7, 1 and 2.5.
  const Case cases[] = {
      {"create table t (a integer default 1.0, b text)",
       "DDL create_table [create table t ( a integer default 1 , b text )]"},
      {"CREATE INDEX i ON t (c)", "DDL create_index [CREATE INDEX i ON t ( c )]"},
      {"create unique index i on t (c)", "DDL create_index [create unique index i on t ( c )]"},
      {"CREATE UNIQUE TABLE x", "DDL create_table [CREATE UNIQUE TABLE x]"},
      {"CREATE TEMP TABLE t (a)", "DDL create_table [CREATE TEMP TABLE t ( a )]"},
      {"CREATE VIEW v AS SELECT 1", "DDL create_table [CREATE VIEW v AS SELECT 1]"},
      {"CREATE", "DDL create_table [CREATE]"},
      {"CREATE UNIQUE", "DDL create_table [CREATE UNIQUE]"},
      {"CREATE [index] i ON t (c)", "DDL create_index [CREATE index i ON t ( c )]"},
      {"DROP TABLE t;", "DDL drop_table [DROP TABLE t ;]"},
      {"DROP INDEX i", "DDL drop_table [DROP INDEX i]"},
      {"drop table if exists t", "DDL drop_table [drop table if exists t]"},
      {"ALTER TABLE t RENAME TO u", "DDL alter_rename_table [ALTER TABLE t RENAME TO u]"},
      {"ALTER TABLE t RENAME COLUMN a TO b", "DDL alter_rename_table [ALTER TABLE t RENAME COLUMN a TO b]"},
      {"alter table t drop column c", "DDL alter_drop_column [alter table t drop column c]"},
      {"ALTER TABLE t ADD COLUMN c TEXT", "DDL alter_add_column [ALTER TABLE t ADD COLUMN c TEXT]"},
      {"ALTER TABLE t ADD c", "DDL alter_add_column [ALTER TABLE t ADD c]"},
      // The markers are found inside literals too; the DROP COLUMN reader
      // then refuses the statement.
      {"ALTER TABLE t ADD COLUMN c TEXT DEFAULT 'x drop y'",
       "DDL alter_drop_column [ALTER TABLE t ADD COLUMN c TEXT DEFAULT 'x drop y']"},
      {"ALTER TABLE t ADD COLUMN c TEXT DEFAULT 'a rename b drop c'",
       "DDL alter_rename_table [ALTER TABLE t ADD COLUMN c TEXT DEFAULT 'a rename b drop c']"},
      {"ALTER TABLE t RENAME", "DDL alter_add_column [ALTER TABLE t RENAME]"},
      {"ALTER TABLE drop", "DDL alter_add_column [ALTER TABLE drop]"},
      {"PRAGMA table_info(t)", "DDL pragma [PRAGMA table_info ( t )]"},
      {"pragma journal_mode = wal", "DDL pragma [pragma journal_mode = wal]"},
      {"CREATE TABLE t ([my col] TEXT)", "DDL create_table [CREATE TABLE t ( my col TEXT )]"},
      {"create table t (a text default 'It''s')", "DDL create_table [create table t ( a text default 'It' 's' )]"},
      {"CREATE TABLE t (a INTEGER DEFAULT 007, b REAL DEFAULT 2.50) -- note\n;",
       "DDL create_table [CREATE TABLE t ( a INTEGER DEFAULT 7 , b REAL DEFAULT 2.5 ) ;]"},
      {"CREATE TABLE t (a BLOB DEFAULT x'0A', b == :p, c ?)",
       "DDL create_table [CREATE TABLE t ( a BLOB DEFAULT x'0A' , b = :p , c ? )]"},
      {"CREATE\tTABLE\u3000t\n(\n  a TEXT\n)", "DDL create_table [CREATE TABLE t ( a TEXT )]"},
      {"CREATE TABLE t (a TEXT DEFAULT 'a\\'b  c')", "DDL create_table [CREATE TABLE t ( a TEXT DEFAULT 'a\\'b  c' )]"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_and_render(c.sql), c.expected) << "sql: " << c.sql;
}

TEST(DdlClassification, HugeIntegralRealsStayReal) {
  // An integral real loses its fraction only if it fits a signed 64-bit integer.
  // 100000000000000000000 is beyond that range and keeps the .0. 9223372036854774784 is 2^63 -
  // 1024, the largest double below 2^63, so it prints without a fraction; the shorter digits
  // 9223372036854775000 still read back as the same double.
  EXPECT_EQ(
      parse_and_render("CREATE TABLE t (n REAL DEFAULT 100000000000000000000.0, m REAL DEFAULT 9223372036854774784.0)"),
      "DDL create_table [CREATE TABLE t ( n REAL DEFAULT 100000000000000000000.0 , m REAL "
      "DEFAULT 9223372036854775000 )]");
}

TEST(DdlClassification, LexerErrorsStillApply) {
  // The lexer has no token for a double quote or a minus sign. Its message quotes the input from
  // the offending character to the end.
  EXPECT_EQ(parse_and_render("CREATE TABLE \"t\" (a)"), "ERR: unexpected token near: \"t\" (a)");
  EXPECT_EQ(parse_and_render("CREATE TABLE t (a INTEGER DEFAULT -1)"), "ERR: unexpected token near: -1)");
}

// The logged text is replayed at every open: it must be a fixed point.
TEST(DdlClassification, NormalisedTextIsAFixedPoint) {
  // The first pass may change the text, the second must not: 1.0 becomes 1, and 1 stays 1. The
  // value 9223372036854775808.0 is 2^63, one past the largest signed 64-bit integer, so printing
  // it without .0 would turn it into an integer literal that does not fit.
  const char* statements[] = {
      "create table t (a integer default 1.0, b text)",
      "CREATE TABLE t (a TEXT DEFAULT 'x''y', b REAL DEFAULT 0.000001, c BLOB DEFAULT X'')",
      "CREATE TABLE t (n REAL DEFAULT 12345678901234567890.5)",
      "CREATE TABLE t (n REAL DEFAULT 9223372036854775808.0, m TEXT DEFAULT 9223372036854775807)",
      "CREATE TABLE t (n REAL DEFAULT 100000000000000000000.0)",
      "CREATE UNIQUE INDEX [i] ON [t] (c) WHERE c > 1.250",
      "ALTER TABLE t ADD COLUMN c TEXT DEFAULT 'a\\'b'",
      "PRAGMA x == 1",
      "DROP TABLE t;",
  };
  for (const char* sql : statements) {
    Result<Statement, SqlError> first = parse_sql(sql);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(first) << sql;
    // Refers into first, which therefore has to outlive the comparisons below.
    const Ddl& ddl = std::get<Ddl>(*first);
    Result<Statement, SqlError> second = parse_sql(ddl.sql);
    ASSERT_TRUE(second) << ddl.sql;
    EXPECT_EQ(std::get<Ddl>(*second).sql, ddl.sql);
    // Compared as well as the text, since the kind is derived from words that normalising could
    // have altered.
    EXPECT_EQ(std::get<Ddl>(*second).kind, ddl.kind);
  }
}

}  // namespace
}  // namespace qel::sql

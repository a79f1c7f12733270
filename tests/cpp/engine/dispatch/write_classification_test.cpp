/*
 * Checks how statements are recognised as writes and how DDL is routed. A quick test looks at the
 * first word of an upper-cased key, and a second test on the parsed statement catches what the
 * text hides, such as a write behind a comment. DDL then takes its route from the parsed kind,
 * while renames, dropped tables and index creation are found by reading the statement's words.
 * Small trimmers strip quotes from the names found on the way.
 */
#include "engine/connection/write_classification.h"

#include <gtest/gtest.h>

#include <string>

#include "sql/parser.h"

namespace qel::engine {
namespace {

struct TextCase {
  std::string key;
  bool write;
};

// A write word counts only when white space or the end of the text follows, so INSERTS and DROPPED
// are not writes. White space includes the non-ASCII blanks, given here as UTF-8 bytes.
TEST(WriteClassification, WriteWordEndsAtAnyWhiteSpaceOrTheEnd) {
  // The DELETE literal is split after \x0b because F is a hex digit and would be read as part of
  // the escape. T is not one, so \x0cTABLE needs no split.
  const TextCase cases[] = {
      {"INSERT INTO T (A) VALUES (1)", true},
      {"INSERT\tINTO T (A) VALUES (1)", true},  // a tab must not hide a write
      {"INSERT\nINTO T", true},
      {"UPDATE\r\nT SET A = 1", true},
      {"DELETE\x0b"
       "FROM T",
       true},
      {"ALTER\x0cTABLE T ADD COLUMN B", true},
      {"CREATE\xc2\xa0TABLE T (A)", true},  // U+00A0
      {"DROP\xe3\x80\x80TABLE T", true},    // U+3000
      {"CREATE\xc2\x85TABLE T (A)", true},  // U+0085
      {"INSERT", true},
      {"DELETE", true},
      {"CREATE", true},
      {"DROP", true},
      {"DROP ANYTHING", true},
      {"INSERTS", false},
      {"DROPPED TABLE", false},
      {"REPLACE INTO T (A) VALUES (1)", false},
      {"SELECT * FROM T", false},
      {"PRAGMA QUERY_ONLY = 0", false},
      {"VACUUM", false},
      {"BEGIN", false},
      {"EXPLAIN INSERT INTO T", false},
      {"-- C\nINSERT INTO T", false},  // left to the parsed-kind guard
      {"", false},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(is_write_statement(c.key), c.write) << c.key;
  }
}

struct ParsedCase {
  std::string sql;
  bool write;
};

TEST(WriteClassification, ParsedKindCatchesWritesTheTextTestMisses) {
  const ParsedCase cases[] = {
      {"-- c\nINSERT INTO t (a) VALUES (1)", true},
      {"INSERT INTO t (a) VALUES (1)", true},
      {"UPDATE t SET a = 1", true},
      {"DELETE FROM t", true},
      {"-- c\nCREATE TABLE t (a INTEGER)", true},
      {"CREATE  TABLE t (a INTEGER)", true},
      {"CREATE INDEX i ON t (a)", true},
      {"ALTER TABLE t RENAME TO u", true},
      {"ALTER TABLE t ADD COLUMN b TEXT", true},
      {"DROP TABLE t", true},
      {"EXPLAIN SELECT * FROM t", false},
      {"PRAGMA user_version", false},
      {"SELECT * FROM t", false},
  };
  for (const ParsedCase& c : cases) {
    auto parsed = sql::parse_sql(c.sql);
    // Must be fatal: the next line dereferences the result, which holds no statement after a parse
    // error.
    ASSERT_TRUE(parsed.ok()) << c.sql << ": " << parsed.error().message();
    EXPECT_EQ(is_write_kind(*parsed), c.write) << c.sql;
  }
}

// Only CREATE TABLE has a route of its own; index creation, ALTER and DROP share kExecuteDdl.
// EXPLAIN is also held as a Ddl statement, so it needs the no-op route to keep it from being
// executed as one.
TEST(DdlRouting, RouteFollowsTheParsedKindNotTheText) {
  const std::pair<std::string, DdlRoute> cases[] = {
      {"-- x\nCREATE TABLE t (a INTEGER)", DdlRoute::kCreateTable},
      {"CREATE  TABLE t (a INTEGER)", DdlRoute::kCreateTable},
      {"create\ttable t (a INTEGER)", DdlRoute::kCreateTable},
      {"-- x\nCREATE INDEX i ON t (a)", DdlRoute::kExecuteDdl},
      {"CREATE  UNIQUE INDEX i ON t (a)", DdlRoute::kExecuteDdl},
      {"-- x\nALTER TABLE t RENAME TO u", DdlRoute::kExecuteDdl},
      {"ALTER TABLE t DROP COLUMN a", DdlRoute::kExecuteDdl},
      {"DROP  TABLE t", DdlRoute::kExecuteDdl},
      {"EXPLAIN SELECT * FROM t", DdlRoute::kNoOp},
  };
  for (const auto& [text, route] : cases) {
    auto parsed = sql::parse_sql(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error().message();
    // get_if returns null when the statement is another kind, and the fatal check below stops the
    // test before the pointer is used.
    const auto* ddl = std::get_if<sql::Ddl>(&*parsed);
    ASSERT_NE(ddl, nullptr) << text;
    EXPECT_EQ(ddl_route(*ddl), route) << text;
  }
}

TEST(NameTrimmers, RemoveTheirCharactersFromBothEndsOnly) {
  EXPECT_EQ(trim_name_and_semicolon("[u];;"), "u");
  EXPECT_EQ(trim_name_and_semicolon("\"t\""), "t");
  EXPECT_EQ(trim_name_and_semicolon("a;b"), "a;b");
  EXPECT_EQ(trim_name_and_semicolon("'t'"), "'t'");
  EXPECT_EQ(trim_name_and_semicolon(";;;"), "");
  EXPECT_EQ(trim_name_quotes("\"[t]\""), "t");
  EXPECT_EQ(trim_name_quotes("t;"), "t;");
  EXPECT_EQ(trim_pragma_name("'Records'"), "Records");
  EXPECT_EQ(trim_pragma_name("[my\"t]"), "my\"t");
  EXPECT_EQ(trim_pragma_name(""), "");
}

// The DDL route reads the parser's rendering: a leading comment is gone and
// the words are single-blank separated, so a rename is found where the raw
// text would hide it.
TEST(DdlText, RenameAndDropAreFoundInTheParsedRendering) {
  auto parsed = sql::parse_sql("-- x\nALTER  TABLE t RENAME TO [u];");
  ASSERT_TRUE(parsed.ok());
  // A reference into the parsed statement, so parsed must outlive it.
  const std::string& rendered = std::get<sql::Ddl>(*parsed).sql;
  const auto rename = detect_table_rename(rendered);
  ASSERT_TRUE(rename.has_value()) << rendered;
  EXPECT_EQ(rename->first, "t");
  EXPECT_EQ(rename->second, "u");

  EXPECT_EQ(detect_table_rename("ALTER TABLE \"t\" RENAME TO [u];"),
            std::make_optional(std::make_pair(std::string("t"), std::string("u"))));
  EXPECT_EQ(detect_table_rename("alter table t rename to u"),
            std::make_optional(std::make_pair(std::string("t"), std::string("u"))));
  // RENAME must be followed by TO and a new name, and the statement must start with ALTER TABLE;
  // each case here breaks one of these conditions.
  EXPECT_FALSE(detect_table_rename("ALTER TABLE t RENAME COLUMN a TO b").has_value());
  EXPECT_FALSE(detect_table_rename("ALTER TABLE t RENAME TO").has_value());
  EXPECT_FALSE(detect_table_rename("ALTER TABLE t ADD COLUMN b").has_value());
  EXPECT_FALSE(detect_table_rename("DROP TABLE t RENAME TO u").has_value());

  EXPECT_EQ(detect_drop_table("DROP TABLE IF EXISTS t ;"), std::optional<std::string>("t"));
  EXPECT_EQ(detect_drop_table("DROP TABLE IF EXISTS t;"), std::optional<std::string>("t"));
  EXPECT_EQ(detect_drop_table("drop table [x]"), std::optional<std::string>("x"));
  // IF alone is taken as the table's name. Only IF EXISTS together is skipped, and with no name
  // after it there is no result.
  EXPECT_EQ(detect_drop_table("DROP TABLE IF"), std::optional<std::string>("IF"));
  EXPECT_FALSE(detect_drop_table("DROP TABLE").has_value());
  EXPECT_FALSE(detect_drop_table("DROP TABLE IF EXISTS").has_value());
  EXPECT_FALSE(detect_drop_table("DROP INDEX i").has_value());

  // Words may be separated by any run of blanks or tabs and UNIQUE is optional, but INDEX must
  // follow, so "CREATE UNIQUE" alone is rejected.
  EXPECT_TRUE(is_create_index_text("create  unique\tindex i ON t ( a )"));
  EXPECT_TRUE(is_create_index_text("CREATE INDEX i ON t ( a )"));
  EXPECT_FALSE(is_create_index_text("CREATE TABLE t ( a )"));
  EXPECT_FALSE(is_create_index_text("CREATE UNIQUE"));
}

}  // namespace
}  // namespace qel::engine

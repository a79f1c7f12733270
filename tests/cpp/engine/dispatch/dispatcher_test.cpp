// The dispatcher's front half: routing words, guards, DDL by parsed kind.
#include <gtest/gtest.h>

#include <string>

#include "../connection/connection_fixture.h"
#include "engine/connection/dispatcher.h"

namespace qel::engine {
namespace {

using testing::fresh_dir;
using testing::open_ro;
using testing::open_rw;

TEST(RouteStatement, ExactWordsMaintenanceWordsAndPrefixes) {
  using R = StatementRoute;
  const std::pair<std::string, R> cases[] = {
      {"BEGIN", R::kBegin},
      {"BEGIN DEFERRED", R::kBegin},
      {"BEGIN IMMEDIATE", R::kBegin},
      {"BEGIN EXCLUSIVE", R::kBegin},
      {"COMMIT", R::kCommit},
      {"ROLLBACK", R::kRollback},
      {"BEGIN;", R::kPrepare},
      {"BEGIN TRANSACTION", R::kPrepare},
      {"BEGIN  IMMEDIATE", R::kPrepare},
      {"COMMIT;", R::kPrepare},
      {"END", R::kPrepare},
      {"VACUUM", R::kVacuum},
      {"VACUUM;;", R::kVacuum},
      {"VACUUM ;", R::kVacuum},
      {"VACUUM MAIN", R::kVacuum},
      {"VACUUM\tMAIN", R::kVacuum},
      {"VACUUMS", R::kPrepare},
      {"ANALYZE T", R::kMaintenanceNoOp},
      {"REINDEX;", R::kMaintenanceNoOp},
      {"PRAGMA USER_VERSION", R::kPragma},
      {"PRAGMA\tQUERY_ONLY", R::kPrepare},
      {"CREATE TABLE T (A)", R::kCreateTable},
      {"CREATE  TABLE T (A)", R::kPrepare},  // routed by parsed kind later
      {"CREATE INDEX I ON T (A)", R::kExecuteDdl},
      {"CREATE UNIQUE INDEX I ON T (A)", R::kExecuteDdl},
      {"ALTER TABLE T ADD COLUMN B", R::kExecuteDdl},
      {"DROP TABLE T", R::kExecuteDdl},
      {"SELECT * FROM T", R::kPrepare},
  };
  for (const auto& [key, route] : cases) {
    EXPECT_EQ(route_statement(key), route) << key;
  }
}

// Runs the front half; "result", "prepared" or the error's text.
std::string front(EngineConnection& c, std::string_view sql) {
  auto outcome = dispatch_front(c, sql);
  if (!outcome) return outcome.error().display();
  // An error has already returned its text, so whatever is not a ResultSet here is a statement
  // that still has to be executed.
  return std::holds_alternative<ResultSet>(*outcome) ? "result" : "prepared";
}

// Refusals by query_only and by a read-only connection share this exact text, so one constant
// serves both tests.
constexpr const char* kReadOnly = "attempt to write a readonly database";

TEST(DispatchFront, TransactionWordsOnTheUpperCaseCopyOnly) {
  const auto dir = fresh_dir("front_txn");
  auto connection = open_rw(dir / "records.db");
  ASSERT_TRUE(connection);
  EngineConnection& c = *connection;
  // Blanks are trimmed and case is folded before the exact match, so this still begins a
  // transaction.
  EXPECT_EQ(front(c, "  begin \n"), "result");
  EXPECT_TRUE(c.in_txn);
  EXPECT_NE(front(c, "COMMIT;"), "result");  // a parser error: the transaction stays
  EXPECT_TRUE(c.in_txn);
  // Without the semicolon the word matches and ends the transaction that the failed attempt left
  // open.
  EXPECT_EQ(front(c, "Commit"), "result");
  EXPECT_FALSE(c.in_txn);
  EXPECT_EQ(front(c, "vacuum;"), "result");
  std::filesystem::remove_all(dir);
}

// DDL that misses the prefix routes still reaches the logging routes by its
// parsed kind, so it survives a reopen.
TEST(DispatchFront, DdlHiddenFromPrefixesIsStillLogged) {
  const auto dir = fresh_dir("front_ddl");
  const auto path = dir / "records.db";
  {
    // The inner scope closes this connection before the reopen, so the later checks see what
    // reached the store and not this connection's memory.
    auto connection = open_rw(path);
    ASSERT_TRUE(connection);
    EngineConnection& c = *connection;
    // The second blank misses the CREATE TABLE prefix, and the leading comments below hide theirs
    // too. All three still come back as "result", meaning the front half ran them instead of
    // handing them on as prepared.
    EXPECT_EQ(front(c, "CREATE  TABLE doubled (a INTEGER)"), "result");
    EXPECT_EQ(front(c, "-- note\nCREATE TABLE commented (a INTEGER, b TEXT)"), "result");
    EXPECT_EQ(front(c, "-- note\nCREATE INDEX idx_b ON commented (b)"), "result");
    EXPECT_EQ(front(c, "EXPLAIN SELECT * FROM doubled"), "result");
    EXPECT_TRUE(c.table_roots.contains("doubled"));
    EXPECT_TRUE(c.table_roots.contains("commented"));
  }
  auto reopened = open_rw(path);
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->table_roots.contains("doubled"));
  EXPECT_TRUE(reopened->table_roots.contains("commented"));
  EXPECT_TRUE(find_index(reopened->catalog, "commented", "idx_b"));
  std::filesystem::remove_all(dir);
}

TEST(DispatchFront, QueryOnlyRefusesWritesByTextAndByParsedKind) {
  const auto dir = fresh_dir("front_query_only");
  auto connection = open_rw(dir / "records.db");
  ASSERT_TRUE(connection);
  EngineConnection& c = *connection;
  ASSERT_EQ(front(c, "CREATE TABLE t (a INTEGER)"), "result");
  ASSERT_EQ(front(c, "PRAGMA query_only = 1"), "result");
  // Tabs, newlines, lower case, leading comments and a doubled blank each disguise the write
  // differently, so a check on one fixed prefix would let some of them through.
  for (const char* write : {"INSERT INTO t (a) VALUES (1)", "INSERT\tINTO t (a) VALUES (1)",
                            "insert\ninto t (a) values (1)", "-- c\nINSERT INTO t (a) VALUES (1)", "-- c\nDROP TABLE t",
                            "-- c\nUPDATE t SET a = 2", "CREATE  INDEX i ON t (a)"}) {
    EXPECT_EQ(front(c, write), kReadOnly) << write;
  }
  EXPECT_EQ(front(c, "SELECT * FROM t"), "prepared");
  // EXPLAIN is answered in the front half even under query_only, while the plain SELECT above is
  // only prepared.
  EXPECT_EQ(front(c, "EXPLAIN SELECT * FROM t"), "result");
  ASSERT_EQ(front(c, "PRAGMA query_only = 0"), "result");
  // The same kind of comment-led INSERT that was refused above is now prepared, which shows that
  // the flag caused the refusal and not the form of the text.
  EXPECT_EQ(front(c, "-- c\nINSERT INTO t (a) VALUES (1)"), "prepared");
  std::filesystem::remove_all(dir);
}

TEST(DispatchFront, ReadOnlyConnectionRefusesWritesAndBegin) {
  const auto dir = fresh_dir("front_read_only");
  const auto path = dir / "records.db";
  {
    // The table has to be made by a writable connection, which is closed at the end of this scope
    // before the reader opens the file.
    auto writer = open_rw(path);
    ASSERT_TRUE(writer);
    ASSERT_EQ(front(*writer, "CREATE TABLE t (a INTEGER)"), "result");
  }
  auto reader = open_ro(path);
  ASSERT_TRUE(reader);
  EngineConnection& c = *reader;
  EXPECT_EQ(front(c, "PRAGMA query_only"), "result");
  EXPECT_TRUE(c.query_only);
  ASSERT_EQ(front(c, "PRAGMA query_only = 0"), "result");
  EXPECT_EQ(front(c, "INSERT INTO t (a) VALUES (1)"), kReadOnly);  // read_only still guards
  EXPECT_EQ(front(c, "-- c\nINSERT INTO t (a) VALUES (1)"), kReadOnly);
  EXPECT_EQ(front(c, "BEGIN"), kReadOnly);
  // VACUUM is not treated as a write here and returns a result, whereas BEGIN is refused.
  EXPECT_EQ(front(c, "VACUUM"), "result");
  EXPECT_EQ(front(c, "SELECT * FROM t"), "prepared");
  std::filesystem::remove_all(dir);
}

TEST(DispatchFront, StatementCacheKeyIsTheTrimmedText) {
  const auto dir = fresh_dir("front_cache");
  auto connection = open_rw(dir / "records.db");
  ASSERT_TRUE(connection);
  EngineConnection& c = *connection;
  ASSERT_EQ(front(c, "CREATE TABLE t (a INTEGER)"), "result");
  // The size is taken after the CREATE, so the checks below count only what the SELECTs add.
  const size_t before = c.statement_cache.size();
  EXPECT_EQ(front(c, "SELECT * FROM t"), "prepared");
  EXPECT_EQ(front(c, " \t SELECT * FROM t\n"), "prepared");
  EXPECT_EQ(c.statement_cache.size(), before + 1);
  // Trimming keeps the case, so the lower-case text is a second key. The padded form above shared
  // the first one, which makes the growth 2 for three calls.
  EXPECT_EQ(front(c, "select * from t"), "prepared");
  EXPECT_EQ(c.statement_cache.size(), before + 2);
  // The leading character is the ideographic space, three bytes in UTF-8, so trimming has to
  // recognise more than ASCII blanks and must remove all of its bytes.
  auto prepared = dispatch_front(c, "\u3000SELECT * FROM t ");
  ASSERT_TRUE(prepared.ok());
  EXPECT_EQ(std::get<PreparedStatement>(*prepared).trimmed_text, "SELECT * FROM t");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qel::engine

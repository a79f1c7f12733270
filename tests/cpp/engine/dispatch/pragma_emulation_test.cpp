// PRAGMA emulation against a real store file, read-write and read-only.
#include <gtest/gtest.h>

#include <string>

#include "../connection/connection_fixture.h"
#include "engine/catalog/ddl_cursor.h"
#include "engine/connection/pragma.h"
#include "engine/text_space.h"

namespace qel::engine {
namespace {

using testing::ddl;
using testing::fresh_dir;
using testing::open_ro;
using testing::open_rw;

// Passes the trimmed text twice, once as written and once in ASCII upper case. The upper-case key
// selects the rule, while the original text keeps the case of a table name, so table_info(records)
// and table_info(Records) stay different questions.
Result<ResultSet, EngineError> pragma(EngineConnection& connection, std::string_view sql) {
  const std::string_view trimmed = trim_space(sql);
  return emulate_pragma(connection, trimmed, ascii_upper(trimmed));
}

// The single value of a one-row, one-column answer, as text.
std::string single(EngineConnection& connection, std::string_view sql) {
  auto result = pragma(connection, sql);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a successful result.
  EXPECT_TRUE(result.ok()) << sql << ": " << result.error().display();
  // ok() comes first so that a failed result is not dereferenced. A fatal ASSERT cannot be used in
  // a function that returns a value, so the helper records a failure and returns an empty string.
  if (!result.ok() || result->rows.size() != 1 || result->rows[0].values.size() != 1) {
    ADD_FAILURE() << sql << ": not a single value";
    return "";
  }
  const Value& value = result->rows[0].values[0];
  // Integers are rendered in decimal so that callers compare every answer as a string, such as
  // 5000 with "5000".
  return value.kind() == Value::Kind::Integer ? std::to_string(value.as_integer()) : value.as_text();
}

// Column names must be empty too: a listing that has headers but no rows does not count as
// nothing.
bool answers_nothing(EngineConnection& connection, std::string_view sql) {
  auto result = pragma(connection, sql);
  return result.ok() && result->rows.empty() && result->column_names->empty();
}

// Four connections open the same file in turn, each in its own scope so that it is gone before the
// next one opens. The last reader therefore learns the mode from the store and not from a live
// writer.
TEST(PragmaJournalMode, AnswersTheStoresRealModeAndSwitchesOnlyToTheLog) {
  const auto dir = fresh_dir("pragma_journal");
  const auto path = dir / "records.db";
  {
    auto writer = open_rw(path);
    ASSERT_TRUE(writer);
    EXPECT_EQ(single(*writer, "PRAGMA journal_mode"), "delete");
    EXPECT_EQ(single(*writer, "PRAGMA journal_mode = delete"), "delete");
  }
  {
    auto reader = open_ro(path);
    ASSERT_TRUE(reader);
    // Reading the mode is allowed on a read-only connection, but a real switch is a write and
    // fails. The query after it shows that the refusal left the mode as it was.
    auto refused = pragma(*reader, "PRAGMA journal_mode = WAL");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), EngineError::Kind::Operational);
    EXPECT_EQ(refused.error().display(), "attempt to write a readonly database");
    EXPECT_EQ(single(*reader, "PRAGMA journal_mode"), "delete");
  }
  {
    auto writer = open_rw(path);
    ASSERT_TRUE(writer);
    // Combines a lower-case keyword, a quoted value and a trailing semicolon. The store is checked
    // next, because the answer alone would not prove that the switch took place.
    EXPECT_EQ(single(*writer, "pragma JOURNAL_MODE = 'wal';"), "wal");
    EXPECT_TRUE(writer->store->wal_mode());
    EXPECT_EQ(single(*writer, "PRAGMA journal_mode = delete"), "wal");  // the log is never left
  }
  {
    auto reader = open_ro(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(single(*reader, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(single(*reader, "PRAGMA journal_mode = WAL"), "wal");  // nothing to switch
  }
  std::filesystem::remove_all(dir);
}

TEST(PragmaCheckpoint, ReadOnlyConnectionIsRefusedWriterSucceeds) {
  const auto dir = fresh_dir("pragma_checkpoint");
  const auto path = dir / "records.db";
  auto writer = open_rw(path);
  ASSERT_TRUE(writer);
  EXPECT_EQ(single(*writer, "PRAGMA journal_mode = WAL"), "wal");
  EXPECT_TRUE(answers_nothing(*writer, "PRAGMA wal_checkpoint(TRUNCATE)"));

  // The writer is still open here, so both connections hold the store at once.
  auto reader = open_ro(path);
  ASSERT_TRUE(reader);
  auto refused = pragma(*reader, "PRAGMA wal_checkpoint");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "attempt to write a readonly database");
  std::filesystem::remove_all(dir);
}

// All expectations share one connection and its settings, so their order matters: several answers
// depend on the assignment before them.
TEST(PragmaSettings, FlagsTimeoutsAndUnknownNames) {
  const auto dir = fresh_dir("pragma_settings");
  auto connection = open_rw(dir / "records.db");
  ASSERT_TRUE(connection);
  EngineConnection& c = *connection;

  EXPECT_EQ(single(c, "PRAGMA foreign_keys"), "1");
  EXPECT_TRUE(answers_nothing(c, "PRAGMA foreign_keys = ON"));

  EXPECT_EQ(single(c, "PRAGMA busy_timeout"), "0");
  EXPECT_EQ(single(c, "PRAGMA busy_timeout = 5000"), "5000");
  // "5s" is not an integer, so the assignment changes nothing and the answer is the 5000 set just
  // before. The next line shows that a negative number is accepted once its semicolon is trimmed.
  EXPECT_EQ(single(c, "PRAGMA busy_timeout = 5s"), "5000");
  EXPECT_EQ(single(c, "PRAGMA busy_timeout = -3;"), "-3");

  EXPECT_EQ(single(c, "PRAGMA query_only"), "0");
  EXPECT_TRUE(answers_nothing(c, "PRAGMA query_only = On"));
  EXPECT_TRUE(c.query_only);
  // An unrecognised value is not ignored here: "yes" does not count as on, so the assignment turns
  // the flag off.
  EXPECT_TRUE(answers_nothing(c, "PRAGMA query_only = yes"));
  EXPECT_FALSE(c.query_only);
  EXPECT_TRUE(answers_nothing(c, "PRAGMA query_only = '1'"));  // quoted still sets
  EXPECT_TRUE(c.query_only);
  EXPECT_EQ(single(c, "PRAGMA query_only"), "1");

  for (const char* text :
       {"PRAGMA cache_size = -2000", "PRAGMA cache_size = 0", "PRAGMA cache_size = 12abc",
        "PRAGMA cache_size = -9223372036854775808", "PRAGMA user_version", "PRAGMA query_onl", "PRAGMA\tquery_only"}) {
    EXPECT_TRUE(answers_nothing(c, text)) << text;
  }
  std::filesystem::remove_all(dir);
}

TEST(PragmaListings, TableArgumentKeepsCaseAndLosesQuotes) {
  const auto dir = fresh_dir("pragma_listings");
  auto connection = open_rw(dir / "records.db");
  ASSERT_TRUE(connection);
  EngineConnection& c = *connection;
  ddl(c, "CREATE TABLE Records (id TEXT PRIMARY KEY, kind TEXT NOT NULL DEFAULT 'x', score REAL)");
  ddl(c, "CREATE INDEX idx_kind ON Records (kind)");
  ddl(c, "CREATE UNIQUE INDEX idx_score ON Records (score) WHERE score > 0");

  // Four spellings of one name: bare, double-quoted, single-quoted with inner blanks, and
  // bracketed. Row 1 is kind, whose notnull is 1; row 0 is id, whose pk is 1.
  for (const char* text : {"PRAGMA table_info(Records)", "PRAGMA table_info(\"Records\")",
                           "PRAGMA TABLE_INFO( 'Records' )", "PRAGMA table_info([Records])"}) {
    auto info = pragma(c, text);
    ASSERT_TRUE(info.ok()) << text;
    EXPECT_EQ(*info->column_names, (std::vector<std::string>{"cid", "name", "type", "notnull", "dflt_value", "pk"}));
    ASSERT_EQ(info->rows.size(), 3u) << text;
    EXPECT_EQ(info->rows[1].values[1].as_text(), "kind");
    EXPECT_EQ(info->rows[1].values[3].as_integer(), 1);
    EXPECT_EQ(info->rows[0].values[5].as_integer(), 1);
  }
  // Table names are matched with their case, so the lower-case name finds no table and yields no
  // rows rather than an error. Leaving out the parentheses ends the same way.
  auto lower = pragma(c, "PRAGMA table_info(records)");
  ASSERT_TRUE(lower.ok());
  EXPECT_TRUE(lower->rows.empty());
  auto no_parens = pragma(c, "PRAGMA table_info");
  ASSERT_TRUE(no_parens.ok());
  EXPECT_TRUE(no_parens->rows.empty());

  auto list = pragma(c, "PRAGMA index_list('Records')");
  ASSERT_TRUE(list.ok());
  // Only the two indexes created by statement are listed; the text primary key on id adds no row.
  ASSERT_EQ(list->rows.size(), 2u);
  EXPECT_EQ(list->rows[0].values[1].as_text(), "idx_score");  // the most recent first
  // Value 2 is the unique flag and value 4 the partial flag, set here by UNIQUE and by the WHERE
  // clause. Value 0 is the position in the list, counted from 0, so idx_kind reports 1.
  EXPECT_EQ(list->rows[0].values[2].as_integer(), 1);
  EXPECT_EQ(list->rows[0].values[4].as_integer(), 1);
  EXPECT_EQ(list->rows[1].values[0].as_integer(), 1);
  EXPECT_EQ(list->rows[1].values[1].as_text(), "idx_kind");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qel::engine

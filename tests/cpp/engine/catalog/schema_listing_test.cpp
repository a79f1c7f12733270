/*
 * Checks the rows that describe a schema: the table and index listing, the columns of one table
 * and the indexes of one table. Each test builds a catalog by applying DDL in memory, without a
 * store, then flattens the resulting rows to text and compares whole lists, so order matters as
 * much as content. Statement order in the setup is therefore part of the expected result.
 */
#include "engine/catalog/schema_listing.h"

#include <gtest/gtest.h>

#include "engine/catalog/catalog_fixture.h"

namespace qel::engine {
namespace {

using testing::apply_error;
using testing::value_text;

// Joins the values with " | ". The expected strings show the type as well as the value: t'5' would
// be text, i5 an integer.
std::string row_text(const std::vector<Value>& values) {
  std::string out;
  for (const Value& value : values) out += (out.empty() ? "" : " | ") + value_text(value);
  return out;
}

// Tables keep creation order, b before a, while indexes are sorted by table name, so ia on a
// precedes ib on b although it was created later. The table sqlite_stat1 is left out but its index
// is not, and neither SQLITE_X nor sqlite is hidden. Added columns and an index's WHERE clause do
// not show up in the listed text.
TEST(SchemaListing, TablesInCreationOrderThenIndexesByTableName) {
  Catalog catalog;
  for (const char* sql : {"CREATE TABLE b (x INT)", "CREATE TABLE a (y INT)", "CREATE TABLE sqlite_stat1 (z)",
                          "CREATE TABLE SQLITE_X (z)", "CREATE TABLE sqlite (z)", "CREATE UNIQUE INDEX ib ON b (x)",
                          "CREATE INDEX ia ON a (y) WHERE y > 0", "CREATE INDEX is1 ON sqlite_stat1 (z)",
                          "CREATE INDEX ghost ON nosuch (q)", "ALTER TABLE a ADD COLUMN c"}) {
    // The index on the unknown table nosuch is expected to apply without error, and it is listed
    // below.
    ASSERT_EQ(apply_error(catalog, sql), "") << sql;
  }
  // Just b gets a root, so its row shows 5 and the other tables show 0.
  set_table_root(catalog, "b", 5);
  std::vector<std::string> got;
  for (const SchemaRow& row : schema_rows(catalog)) got.push_back(row_text(row.values()));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "t'table' | t'b' | t'b' | i5 | t'CREATE TABLE b ( x INT )'",
                     "t'table' | t'a' | t'a' | i0 | t'CREATE TABLE a ( y INT )'",
                     "t'table' | t'SQLITE_X' | t'SQLITE_X' | i0 | t'CREATE TABLE SQLITE_X ( z )'",
                     "t'table' | t'sqlite' | t'sqlite' | i0 | t'CREATE TABLE sqlite ( z )'",
                     "t'index' | t'ia' | t'a' | i0 | t'CREATE INDEX ia ON a (y)'",
                     "t'index' | t'ib' | t'b' | i0 | t'CREATE UNIQUE INDEX ib ON b (x)'",
                     "t'index' | t'ghost' | t'nosuch' | i0 | t'CREATE INDEX ghost ON nosuch (q)'",
                     "t'index' | t'is1' | t'sqlite_stat1' | i0 | t'CREATE INDEX is1 ON sqlite_stat1 (z)'",
                 }));
  // A table without a stored text lists NULL.
  catalog.create_sql.erase("b");
  EXPECT_TRUE(schema_rows(catalog)[0].sql.is_null());
}

// The declared type decides how a default is typed: '7' on a NUMERIC column becomes the integer 7,
// while 'x' on TEXT stays text. The type column shows the affinity, so varchar is listed as TEXT.
// Both the inline key on id and the separate PRIMARY KEY (v) set the last value to 1; it is a flag
// here, not a position within the key.
TEST(SchemaListing, TableInfoShowsAffinityAndTypedDefault) {
  Catalog catalog;
  ASSERT_EQ(apply_error(catalog,
                        "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL DEFAULT 'x', "
                        "n NUMERIC DEFAULT '7', PRIMARY KEY (v), k varchar(9))"),
            "");
  Result<std::vector<TableInfoRow>, EngineError> rows = table_info_rows(catalog, "t");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  for (const TableInfoRow& row : *rows) got.push_back(row_text(row.values()));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "i0 | t'id' | t'INTEGER' | i0 | NULL | i1",
                     "i1 | t'v' | t'TEXT' | i1 | t'x' | i1",
                     "i2 | t'n' | t'NUMERIC' | i0 | i7 | i0",
                     "i3 | t'k' | t'TEXT' | i0 | NULL | i0",
                     "i4 | t'(' | t'TEXT' | i0 | NULL | i0",
                     "i5 | t'9' | t'TEXT' | i0 | NULL | i0",
                 }));
  // Table names are matched by case, so T is unknown although t exists.
  Result<std::vector<TableInfoRow>, EngineError> unknown = table_info_rows(catalog, "T");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "catalog: unknown table T");
}

// Numbering starts at the newest index: i3 gets 0 and i1 gets 2. The third value is 1 for the
// unique i2, and the last is 1 for i3, which has a WHERE clause.
TEST(SchemaListing, IndexListNewestFirst) {
  Catalog catalog;
  for (const char* sql : {"CREATE TABLE t (a, b, c)", "CREATE INDEX i1 ON t (a)", "CREATE UNIQUE INDEX i2 ON t (b)",
                          "CREATE INDEX i3 ON t (c) WHERE c > 1"}) {
    ASSERT_EQ(apply_error(catalog, sql), "");
  }
  std::vector<std::string> got;
  for (const IndexListEntry& entry : index_list_rows(catalog, "t")) got.push_back(row_text(entry.values()));
  EXPECT_EQ(got, (std::vector<std::string>{"i0 | t'i3' | i0 | t'c' | i1", "i1 | t'i2' | i1 | t'c' | i0",
                                           "i2 | t'i1' | i0 | t'c' | i0"}));
  // An unknown table gives an empty list here, where table_info_rows returns an error.
  EXPECT_TRUE(index_list_rows(catalog, "u").empty());
  EXPECT_TRUE(index_list_rows(catalog, "T").empty());
}

}  // namespace
}  // namespace qel::engine

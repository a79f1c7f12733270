/*
 * Feeds SQL to an empty Catalog through apply_error, whose empty string means success, and
 * compares what the lookup functions then return. The root test alone skips SQL and calls
 * set_table_root directly. Setup steps use ASSERT, since later lookups mean nothing if a statement
 * was refused. Catalogs are local, so no state passes between tests or table cases.
 */
#include "engine/catalog/catalog.h"

#include <gtest/gtest.h>

#include "engine/catalog/catalog_fixture.h"

namespace qel::engine {
namespace {

using testing::apply_error;

TEST(Catalog, LookupsMatchTableNamesBytewise) {
  Catalog catalog;
  ASSERT_EQ(apply_error(catalog, "CREATE TABLE t (a INT, b TEXT)"), "");
  ASSERT_EQ(apply_error(catalog, "CREATE TABLE e ()"), "");
  EXPECT_EQ(*column_names(catalog, "t"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(column_names(catalog, "e")->empty());
  // These differ from t by case, by a trailing space and by being empty; the error repeats the
  // name exactly as asked.
  for (std::string_view unknown : {"T", "t ", ""}) {
    Result<std::vector<std::string>, EngineError> names = column_names(catalog, unknown);
    ASSERT_FALSE(names);
    EXPECT_EQ(names.error().display(), "catalog: unknown table " + std::string(unknown));
    EXPECT_EQ(names.error().kind(), EngineError::Kind::Operational);
    EXPECT_FALSE(table_columns(catalog, unknown));
    EXPECT_FALSE(unique_column_sets(catalog, unknown));
  }
  EXPECT_EQ((*table_columns(catalog, "t"))->size(), 2u);
}

TEST(Catalog, UniqueColumnSets) {
  // The primary key's set comes first wherever it is declared, then the UNIQUE columns in table
  // order, so the third case gives c, a, b. A column that is both gives one set.
  struct Case {
    const char* sql;
    std::vector<std::vector<std::string>> sets;
  } cases[] = {
      {"CREATE TABLE t (a INTEGER PRIMARY KEY UNIQUE, b TEXT UNIQUE)", {{"a"}, {"b"}}},
      {"CREATE TABLE t (a INT, b INT, c INT UNIQUE, PRIMARY KEY (a, b))", {{"a", "b"}, {"c"}}},
      {"CREATE TABLE t (a INT UNIQUE, b INT UNIQUE, c INT PRIMARY KEY)", {{"c"}, {"a"}, {"b"}}},
      {"CREATE TABLE t (a INT, b TEXT)", {}},
  };
  for (const Case& c : cases) {
    Catalog catalog;
    ASSERT_EQ(apply_error(catalog, c.sql), "") << c.sql;
    // CREATE UNIQUE INDEX is not a key set of INSERT's.
    ASSERT_EQ(apply_error(catalog, "CREATE UNIQUE INDEX u ON t (a)"), "");
    EXPECT_EQ(*unique_column_sets(catalog, "t"), c.sets) << c.sql;
  }
}

// The flag is true only while every index on the column has a WHERE: partial i1 gives true, full
// i2 turns it false, and partial i3 can't turn it back. No table t exists here; indexes are kept
// without one.
TEST(Catalog, IndexedColumnsFlagAllPartialInNameOrder) {
  Catalog catalog;
  ASSERT_EQ(apply_error(catalog, "CREATE INDEX i1 ON t (x) WHERE x > 0"), "");
  using Pairs = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(indexed_columns(catalog, "t"), (Pairs{{"x", true}}));
  ASSERT_EQ(apply_error(catalog, "CREATE INDEX i2 ON t (x)"), "");
  EXPECT_EQ(indexed_columns(catalog, "t"), (Pairs{{"x", false}}));
  ASSERT_EQ(apply_error(catalog, "CREATE INDEX i3 ON t (x) WHERE x < 9"), "");
  EXPECT_EQ(indexed_columns(catalog, "t"), (Pairs{{"x", false}}));
  ASSERT_EQ(apply_error(catalog, "CREATE INDEX i4 ON t (b)"), "");
  ASSERT_EQ(apply_error(catalog, "CREATE INDEX i5 ON t (a) WHERE a"), "");
  ASSERT_EQ(apply_error(catalog, "CREATE INDEX i6 ON t (B)"), "");
  // Names compare by bytes, so B and b stay separate and B sorts before a.
  EXPECT_EQ(indexed_columns(catalog, "t"), (Pairs{{"B", false}, {"a", true}, {"b", false}, {"x", false}}));
  EXPECT_TRUE(indexed_columns(catalog, "T").empty());
}

// The name matches ignoring case but must match whole, and UNIQUE doesn't stand in for PRIMARY
// KEY.
TEST(Catalog, VecLabelKeyNeedsExactIntegerPrimaryKey) {
  struct Case {
    const char* sql;
    bool has_key;
  } cases[] = {
      {"CREATE TABLE t (vec_label INTEGER PRIMARY KEY, v TEXT)", true},
      {"CREATE TABLE t (VEC_LABEL int PRIMARY KEY)", true},  // the type reduces to "INTEGER"
      {"CREATE TABLE t (vec_label INTEGER, PRIMARY KEY (vec_label))", true},
      {"CREATE TABLE t (vec_label REAL PRIMARY KEY)", false},
      {"CREATE TABLE t (vec_label INTEGER UNIQUE)", false},
      {"CREATE TABLE t (vec_labels INTEGER PRIMARY KEY)", false},
  };
  for (const Case& c : cases) {
    Catalog catalog;
    ASSERT_EQ(apply_error(catalog, c.sql), "") << c.sql;
    EXPECT_EQ(has_vec_label_key(**table_columns(catalog, "t")), c.has_key) << c.sql;
  }
}

// Roots are keyed by exact name and need no table entry.
TEST(Catalog, SetTableRootReplaces) {
  Catalog catalog;
  set_table_root(catalog, "t", 4);
  set_table_root(catalog, "t", 9);
  set_table_root(catalog, "T", 5);
  EXPECT_EQ(catalog.roots.at("t"), 9);
  EXPECT_EQ(catalog.roots.at("T"), 5);
}

}  // namespace
}  // namespace qel::engine

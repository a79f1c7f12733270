/*
 * Checks the small helpers that column indexes, path keys and column lists rest on, mostly where
 * exact and case-insensitive name matching part ways. Each test builds its own inputs, so none
 * depends on another having run. Tests that need a schema run SQL through the fixture into a fresh
 * catalog and then query that catalog or a copy of its columns.
 */
#include "engine/catalog/column_index_columns.h"
#include "engine/catalog/column_lists.h"
#include "engine/number_text.h"
#include "engine/path_key.h"

#include <gtest/gtest.h>

#include "absl/container/flat_hash_set.h"
#include "engine/catalog/catalog_fixture.h"

namespace qel::engine {
namespace {

using Pairs = std::vector<std::pair<std::string, bool>>;
using Names = std::vector<std::string>;

// A name flagged true is dropped, except embedding_pending, which stays whatever its flag; names
// flagged false stay, in input order.
TEST(Support, ColumnIndexColumns) {
  EXPECT_EQ(column_index_columns({{"a", true}}), Names{});
  EXPECT_EQ(column_index_columns({{"embedding_pending", true}}), Names{"embedding_pending"});
  EXPECT_EQ(column_index_columns({{"a", false}, {"b", true}, {"embedding_pending", true}, {"z", false}}),
            (Names{"a", "embedding_pending", "z"}));
  // The exception matches by exact case, so this spelling is dropped like any other flagged name.
  EXPECT_EQ(column_index_columns({{"Embedding_Pending", true}}), Names{});
}

TEST(Support, IndexedTablesOverCatalogAndRoots) {
  Catalog catalog;
  // Table p has only a partial index, q a partial and a full one on the same column, r a partial
  // one on embedding_pending, and s a unique one. The index on ghost must be accepted although no
  // such table exists.
  for (const char* sql :
       {"CREATE TABLE p (x)", "CREATE TABLE q (x)", "CREATE TABLE r (x, embedding_pending)", "CREATE TABLE s (x)",
        "CREATE INDEX ip ON p (x) WHERE x > 0", "CREATE INDEX iq1 ON q (x) WHERE x > 0", "CREATE INDEX iq2 ON q (x)",
        "CREATE INDEX ir ON r (embedding_pending) WHERE 1", "CREATE UNIQUE INDEX is ON s (x)",
        "CREATE INDEX ighost ON ghost (x)"}) {
    ASSERT_EQ(testing::apply_error(catalog, sql), "") << sql;
  }
  EXPECT_FALSE(has_column_index_columns(catalog, "p"));
  EXPECT_TRUE(has_column_index_columns(catalog, "q"));
  EXPECT_TRUE(has_column_index_columns(catalog, "r"));
  EXPECT_TRUE(has_column_index_columns(catalog, "s"));
  TableRoots roots{{"s", 7}, {"q", 5}, {"p", 4}, {"r", 6}};
  // p has a root but no qualifying index, so it drops out; the rest come back as q, r, s although
  // the roots are listed in another order.
  EXPECT_EQ(collect_indexed_tables(roots, catalog), (Names{"q", "r", "s"}));
  EXPECT_TRUE(catalog_lacks_table(catalog, "ghost"));
  EXPECT_TRUE(catalog_lacks_table(catalog, "P"));
  EXPECT_FALSE(catalog_lacks_table(catalog, "p"));
}

TEST(Support, SameColumnSet) {
  EXPECT_TRUE(same_column_set({"b", "a"}, {"a", "b"}));
  EXPECT_TRUE(same_column_set({}, {}));
  EXPECT_FALSE(same_column_set({"a", "a"}, {"a"}));
  // Equal lengths and equal distinct names are not enough: a occurs twice on one side and once on
  // the other.
  EXPECT_FALSE(same_column_set({"a", "a", "b"}, {"a", "b", "b"}));
  EXPECT_FALSE(same_column_set({"A"}, {"a"}));
}

TEST(Support, PathKeyComparesComponents) {
  // Repeated slashes, inner "." components and a trailing slash vanish in comparison, while ".."
  // stays an ordinary component and is not resolved.
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"/data/store.db", "/data/store.db", true},
      {"/data//store.db", "/data/store.db", true},
      {"/data/./store.db", "/data/store.db", true},
      {"/data/store.db/", "/data/store.db", true},
      {"data/store.db", "data/./store.db", true},
      {"./data/store.db", "data/store.db", false},  // a leading "." stays
      {"/data/../data/store.db", "/data/store.db", false},
      {"/Data/store.db", "/data/store.db", false},
      {"/data/store.db", "data/store.db", false},
      {"/data/store.db", "/data/store.d", false},
      {"/", "//", true},
      {"", ".", false},
  };
  for (const auto& c : cases) {
    PathKey a(c.a);
    PathKey b(c.b);
    EXPECT_EQ(a == b, c.equal) << c.a << " vs " << c.b;
    if (c.equal) {
      // Equal keys must hash alike, or a hash set lookup with another spelling of the path would
      // miss the entry.
      EXPECT_EQ(absl::HashOf(a), absl::HashOf(b)) << c.a << " vs " << c.b;
    }
  }
  absl::flat_hash_set<ReadModelKey> keys;
  keys.insert(ReadModelKey{PathKey("/d//s.db"), "t", 3});
  EXPECT_TRUE(keys.contains(ReadModelKey{PathKey("/d/./s.db"), "t", 3}));
  EXPECT_FALSE(keys.contains(ReadModelKey{PathKey("/d/s.db"), "T", 3}));
  EXPECT_FALSE(keys.contains(ReadModelKey{PathKey("/d/s.db"), "t", 4}));
  EXPECT_TRUE(read_model_key_eq({PathKey("/d/s.db"), "t", 3}, {PathKey("/d/./s.db/"), "t", 3}));
}

TEST(Support, ColumnListRoutines) {
  Catalog catalog;
  ASSERT_EQ(testing::apply_error(catalog, "CREATE TABLE t (a INT PRIMARY KEY, B, c, PRIMARY KEY (c))"), "");
  // A copy, so the edits below leave the catalog as it was.
  std::vector<ColumnDef> columns = catalog.tables[0].columns;
  EXPECT_EQ(primary_key_columns(columns), (Names{"a", "c"}));
  EXPECT_TRUE(any_name_eq_ignore_ascii_case(columns, "b"));
  EXPECT_FALSE(any_name_eq_ignore_ascii_case(columns, "b "));
  ColumnDef accented;
  accented.name = "\xc3\xa9t\xc3\xa9";  // "été"
  columns.push_back(accented);
  EXPECT_TRUE(any_name_eq_ignore_ascii_case(columns, "\xc3\xa9T\xc3\xa9"));
  // The first letters differ in their second byte, 0x89 against 0xa9, and only ASCII letters are
  // folded.
  EXPECT_FALSE(any_name_eq_ignore_ascii_case(columns, "\xc3\x89t\xc3\xa9"));  // "Été": not ASCII
  // Removal needs the exact case, unlike the lookup above, and returns how many columns it
  // removed.
  EXPECT_EQ(remove_column_def(columns, "b"), 0u);
  EXPECT_EQ(remove_column_def(columns, "B"), 1u);
  EXPECT_EQ(columns.size(), 3u);
  EXPECT_EQ(columns[1].name, "c");

  // Output follows the first list: x is skipped, the repeated c is kept, and c resolves to its
  // first position, 2 rather than 3.
  EXPECT_EQ(resolve_column_positions({"c", "x", "a", "c"}, {"a", "b", "c", "c"}),
            (std::vector<std::pair<size_t, std::string>>{{2, "c"}, {0, "a"}, {2, "c"}}));
  EXPECT_EQ(qualified_column_names("t", {"a", "b"}), (Names{"t.a", "t.b"}));
  EXPECT_EQ(collect_ascii_digits("2024-01-02 03:04:05"), "20240102030405");
  // The literal is split because a hex escape takes in every hex digit after it, so "\x91"
  // followed directly by 1 would read as one escape.
  EXPECT_EQ(collect_ascii_digits("\xef\xbc\x91"
                                 "1\xd9\xa3"
                                 "2"),
            "12");  // full-width and Arabic digits dropped
}

}  // namespace
}  // namespace qel::engine

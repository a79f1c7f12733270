/*
 * Checks the builders that wrap a statement's outcome in a ResultSet, and who owns the column
 * names. A result and its rows hold the same name list by shared handle, so rows copied out for a
 * fetch stay usable after the result is gone.
 */
#include "engine/result_set.h"

#include <gtest/gtest.h>

namespace qel::engine {
namespace {

TEST(ResultSet, BuildersSetCountsAndIds) {
  ResultSet empty = empty_result();
  ASSERT_TRUE(empty.column_names);
  EXPECT_TRUE(empty.column_names->empty());
  EXPECT_TRUE(empty.rows.empty());
  // Here -1 means that there is no count, as opposed to 0, which a change that touched no row
  // reports.
  EXPECT_EQ(empty.rowcount, -1);
  EXPECT_FALSE(empty.lastrowid);
  EXPECT_EQ(empty.position, 0u);

  ResultSet update = dml_result(std::nullopt, 0);
  EXPECT_EQ(update.rowcount, 0);
  EXPECT_FALSE(update.lastrowid);
  EXPECT_TRUE(update.column_names && update.column_names->empty());
  ResultSet insert = dml_result(41, 1);
  EXPECT_EQ(insert.rowcount, 1);
  EXPECT_EQ(insert.lastrowid, 41);

  ResultSet flag = query_only_result(true);
  EXPECT_EQ(*flag.column_names, std::vector<std::string>{"query_only"});
  ASSERT_EQ(flag.rows.size(), 1u);
  EXPECT_EQ(flag.rows[0].values, std::vector<Value>{Value::integer(1)});
  EXPECT_EQ(query_only_result(false).rows[0].values, std::vector<Value>{Value::integer(0)});
  EXPECT_EQ(flag.rowcount, -1);
}

TEST(ResultSet, RowsShareOneNameListThatOutlivesTheResult) {
  std::vector<Row> fetched;
  {
    ResultSet result =
        rows_result({"a", "b"}, {{Value::integer(1), Value::text("x")}, {Value::null(), Value::real(2.5)}});
    ASSERT_EQ(result.rows.size(), 2u);
    for (const Row& row : result.rows) EXPECT_EQ(row.column_names.get(), result.column_names.get());
    // One handle in the result and one in each of its two rows.
    EXPECT_EQ(result.column_names.use_count(), 3);
    fetched = clone_rows_for_fetch(std::span<const Row>(result.rows).subspan(1));
    EXPECT_EQ(fetched[0].column_names.get(), result.column_names.get());
    EXPECT_EQ(clone_column_names(result), (std::vector<std::string>{"a", "b"}));
  }
  ASSERT_EQ(fetched.size(), 1u);
  // The result and its own rows are destroyed by now, so the fetched row is the last owner of the
  // names.
  EXPECT_EQ(fetched[0].column_names.use_count(), 1);
  EXPECT_EQ(*fetched[0].column_names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(fetched[0].values, (std::vector<Value>{Value::null(), Value::real(2.5)}));
}

}  // namespace
}  // namespace qel::engine

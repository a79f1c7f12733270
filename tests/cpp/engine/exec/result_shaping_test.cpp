// Result shaping: ORDER BY over mixed kinds and two keys, the two meanings
// of "rowid", LIMIT/OFFSET, projection, and the aggregates with exact SUM.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "../eval/eval_test_util.h"
#include "engine/exec/projection.h"
#include "engine/exec/result_shaping.h"
#include "engine/scan/table_scan.h"

namespace qel::engine {
namespace {

using testing::render;
using testing::where_of;

// Rows of a table with the given columns, each also bound "_rowkey" = 1, 2, ...
std::vector<RowContext> table_rows(const std::vector<std::string>& columns,
                                   const std::vector<std::vector<Value>>& values) {
  // One layout is shared by all the rows. It may place columns in slots of its own order, so
  // values go through slot_of_input, which maps an input position to a slot.
  const RowLayoutPtr layout = table_row_layout(columns);
  std::vector<RowContext> rows;
  for (size_t i = 0; i < values.size(); ++i) {
    std::vector<Value> slots(layout->size());
    // Each row of `values` must hold at least as many entries as there are columns, since it is
    // indexed without a check.
    for (size_t c = 0; c < columns.size(); ++c) slots[layout->slot_of_input()[c]] = values[i][c];
    // The input position just after the last column belongs to "_rowkey". With two columns that is
    // position 2, and the first row gets key 1.
    slots[layout->slot_of_input()[columns.size()]] = Value::integer(static_cast<int64_t>(i + 1));
    rows.emplace_back(layout, std::move(slots));
  }
  return rows;
}

// Every name and value is followed by a comma, every row by a semicolon, and a bar ends the
// header. One column v with rows 1 and 2 gives "v,|1,;2,;", and no rows at all gives "v,|".
std::string render_output(const SelectOutput& output) {
  std::string out;
  for (const std::string& column : output.columns) out += column + ",";
  out += "|";
  for (const OutputRow& row : output.rows) {
    for (const Value& value : row) out += render(value) + ",";
    out += ";";
  }
  return out;
}

SelectPlan plan_of(std::vector<std::string> columns, std::optional<sql::OrderByTerm> first = std::nullopt,
                   std::optional<sql::OrderByTerm> second = std::nullopt) {
  SelectPlan plan;
  plan.table = "t";
  plan.columns = std::move(columns);
  // The plan has two sort positions; an absent term leaves its position empty.
  plan.order_by = {std::move(first), std::move(second)};
  return plan;
}

TEST(ResultShapingTest, OrderByMixedKindsAndDescendingExactlyReversed) {
  const std::vector<std::string> columns = {"c"};
  // Rows are built anew for each call, so the second sort starts from the input order and not from
  // the first one's result.
  auto rows = [&] {
    return table_rows(columns,
                      {{Value::integer(2)}, {Value()}, {Value::text("a")}, {Value::real(1.5)}, {Value::blob({0})}});
  };
  // The two flags of a term are descending and datetime, in that order.
  EXPECT_EQ(
      render_output(finish_rows(rows(), plan_of({"c"}, sql::OrderByTerm{"c", false, false}), columns, {}, {}, false)),
      "c,|NULL,;r1.5,;2,;'a',;x'00',;");
  EXPECT_EQ(
      render_output(finish_rows(rows(), plan_of({"c"}, sql::OrderByTerm{"c", true, false}), columns, {}, {}, false)),
      "c,|x'00',;'a',;2,;r1.5,;NULL,;");
}

TEST(ResultShapingTest, TwoKeysAndStability) {
  const std::vector<std::string> columns = {"a", "b", "tag"};
  std::vector<std::vector<Value>> values;
  std::mt19937_64 rng(5);
  // 500 rows share only 4 * 3 = 12 pairs of a and b, so ties are plentiful. The tag is the input
  // position, which makes the order inside a tie visible.
  for (int i = 0; i < 500; ++i) {
    values.push_back({Value::integer(static_cast<int64_t>(rng() % 4)), Value::integer(static_cast<int64_t>(rng() % 3)),
                      Value::integer(i)});
  }
  SelectOutput output =
      finish_rows(table_rows(columns, values),
                  plan_of({"a", "b", "tag"}, sql::OrderByTerm{"a", false, false}, sql::OrderByTerm{"b", true, false}),
                  columns, {}, {}, false);
  ASSERT_EQ(output.rows.size(), 500u);
  for (size_t i = 1; i < output.rows.size(); ++i) {
    const auto& p = output.rows[i - 1];
    const auto& q = output.rows[i];
    const int64_t pa = p[0].as_integer(), qa = q[0].as_integer();
    const int64_t pb = p[1].as_integer(), qb = q[1].as_integer();
    // The expected order is a ascending, b descending, then tag ascending. Tags are unique, so the
    // last comparison is strict, and it fails if the sort isn't stable.
    ASSERT_TRUE(pa < qa || (pa == qa && (pb > qb || (pb == qb && p[2].as_integer() < q[2].as_integer())))) << i;
  }
  // With LIMIT and OFFSET the rows kept are those of the full stable sort.
  SelectOutput limited =
      finish_rows(table_rows(columns, values),
                  plan_of({"tag"}, sql::OrderByTerm{"a", false, false}, sql::OrderByTerm{"b", true, false}), columns,
                  20, 37, false);
  ASSERT_EQ(limited.rows.size(), 20u);
  // Offset 37 makes limited row 0 the full result's row 37. The tag is column 2 there and column 0
  // here, because this plan selects only the tag.
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(limited.rows[i][0], output.rows[37 + i][2]) << i;
}

// Rows that already arrive in the ORDER BY order are left where they are;
// rows out of order anywhere (a late pair, a tie broken by the second key,
// an order that holds for the raw texts but not for their datetime) are
// sorted.
TEST(ResultShapingTest, RowsAlreadyInOrderAndAlmostInOrder) {
  const std::vector<std::string> columns = {"a", "b"};
  const sql::OrderByTerm a_asc{"a", false, false};
  const sql::OrderByTerm a_desc{"a", true, false};
  const sql::OrderByTerm b_desc{"b", true, false};
  // In the datetime case below the raw texts are already ascending, because a space sorts before
  // "T". As datetimes 09:00 comes before 10:00, so a check for sorted input has to compare the
  // converted keys.
  const sql::OrderByTerm a_datetime{"a", false, true};
  const struct {
    const char* name;
    std::vector<std::vector<Value>> values;
    sql::OrderByTerm first;
    std::optional<sql::OrderByTerm> second;
    const char* want;  // "_rowkey" of the output rows
  } cases[] = {
      {"in order with ties",
       {{Value::integer(1), {}}, {Value::integer(1), {}}, {Value::integer(2), {}}},
       a_asc,
       {},
       "1,;2,;3,;"},
      {"descending with NULL last",
       {{Value::text("b"), {}}, {Value::integer(7), {}}, {Value(), {}}},
       a_desc,
       {},
       "1,;2,;3,;"},
      {"last pair out of order",
       {{Value::integer(1), {}}, {Value::integer(2), {}}, {Value::integer(4), {}}, {Value::integer(3), {}}},
       a_asc,
       {},
       "1,;2,;4,;3,;"},
      {"tie broken by the second key",
       {{Value::integer(1), Value::integer(5)},
        {Value::integer(2), Value::integer(1)},
        {Value::integer(2), Value::integer(3)}},
       a_asc,
       b_desc,
       "1,;3,;2,;"},
      {"raw text order is not the datetime order",
       {{Value::text("2026-01-01 10:00:00"), {}}, {Value::text("2026-01-01T09:00:00"), {}}},
       a_datetime,
       {},
       "2,;1,;"},
  };
  // Only "_rowkey" is selected, so the output spells out which input row landed where: "1,;3,;2,;"
  // means that the second and third rows changed places.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SelectOutput output =
        finish_rows(table_rows(columns, c.values), plan_of({"_rowkey"}, c.first, c.second), columns, {}, {}, false);
    std::string got;
    for (const OutputRow& row : output.rows) got += render(row[0]) + ",;";
    EXPECT_EQ(got, c.want);
  }
}

TEST(ResultShapingTest, NanSortsBelowNumbersWithoutBreakingTheSort) {
  const std::vector<std::string> columns = {"x"};
  std::vector<std::vector<Value>> values;
  for (int i = 0; i < 300; ++i) {
    // Every fifth row is NaN, 60 of the 300, spread through the input; the other values are
    // scattered over 0 to 100.
    values.push_back({i % 5 == 0 ? Value::real(std::nan("")) : Value::real(static_cast<double>((i * 37) % 101))});
  }
  SelectOutput output =
      finish_rows(table_rows(columns, values), plan_of({"x", "_rowkey"}, sql::OrderByTerm{"x", false, false}), columns,
                  {}, {}, false);
  for (size_t i = 0; i < 60; ++i) EXPECT_TRUE(std::isnan(output.rows[i][0].as_real())) << i;
  // NaNs tie with each other, so the stable sort must leave them in input order, which the
  // ascending row keys show.
  for (size_t i = 1; i < 60; ++i) EXPECT_LT(output.rows[i - 1][1].as_integer(), output.rows[i][1].as_integer());
  // Starts at 61 because row 60 is the first real number: comparing it with the NaN in row 59
  // would be false whatever the order.
  for (size_t i = 61; i < output.rows.size(); ++i) {
    EXPECT_LE(output.rows[i - 1][0].as_real(), output.rows[i][0].as_real());
  }
}

TEST(ResultShapingTest, TheTwoMeaningsOfRowid) {
  // vec_label TEXT (no INTEGER PRIMARY KEY): ORDER BY rowid sorts by
  // vec_label, the output "rowid" is the row key.
  const std::vector<std::string> columns = {"vec_label", "v"};
  const auto rows = [&] {
    return table_rows(columns, {{Value::text("c"), Value::integer(1)},
                                {Value::text("a"), Value::integer(2)},
                                {Value::text("b"), Value::integer(3)}});
  };
  // Sorting by the label gives a, b, c, which are row keys 2, 3 and 1. Sorting by the row key
  // would have printed 1, 2, 3.
  EXPECT_EQ(render_output(finish_rows(rows(), plan_of({"rowid"}, sql::OrderByTerm{"rowid", false, false}), columns, {},
                                      {}, false)),
            "rowid,|2,;3,;1,;");
  // Declared vec_label INTEGER PRIMARY KEY: the output reads vec_label.
  EXPECT_EQ(render_output(finish_rows(rows(), plan_of({"rowid", "ROWID"}), columns, {}, {}, true)),
            "rowid,ROWID,|'c',NULL,;'a',NULL,;'b',NULL,;");
  // Without a vec_label column ORDER BY rowid is the row key.
  const std::vector<std::string> plain = {"v"};
  // The row holding 8 has the higher key, 2, so it comes first when descending.
  EXPECT_EQ(render_output(finish_rows(table_rows(plain, {{Value::integer(9)}, {Value::integer(8)}}),
                                      plan_of({"v"}, sql::OrderByTerm{"rowid", true, false}), plain, {}, {}, false)),
            "v,|8,;9,;");
  // The name is matched by exact case, so "VEC_LABEL" does not count and the row key is used.
  // Names other than rowid pass through unchanged.
  EXPECT_EQ(sort_column_for({"VEC_LABEL"}, "rowid"), "_rowkey");
  EXPECT_EQ(sort_column_for({"vec_label"}, "x"), "x");
}

TEST(ResultShapingTest, LimitAndOffset) {
  const std::vector<std::string> columns = {"v"};
  struct Case {
    std::optional<int64_t> limit;
    std::optional<int64_t> offset;
    const char* expected;
  };
  // A negative limit means no limit and a negative offset counts as 0. The offset is applied
  // before the limit: {1, 1} skips row 1 and keeps row 2. A limit past the end keeps what is left,
  // and the header is there even when no row is.
  const Case cases[] = {
      {0, {}, "v,|"},   {-1, {}, "v,|1,;2,;3,;"}, {2, {}, "v,|1,;2,;"},
      {{}, 10, "v,|"},  {{}, -2, "v,|1,;2,;3,;"}, {{}, 0, "v,|1,;2,;3,;"},
      {1, 1, "v,|2,;"}, {5, 2, "v,|3,;"},         {0, 1, "v,|"},
  };
  for (const Case& c : cases) {
    const auto rows = table_rows(columns, {{Value::integer(1)}, {Value::integer(2)}, {Value::integer(3)}});
    // `rows` is const, so finish_rows works on a copy. In the failure message 99 marks an absent
    // limit or offset.
    EXPECT_EQ(render_output(finish_rows(rows, plan_of({"v"}), columns, c.limit, c.offset, false)), c.expected)
        << (c.limit ? *c.limit : 99) << " " << (c.offset ? *c.offset : 99);
  }
}

TEST(ResultShapingTest, Projection) {
  const std::vector<std::string> columns = {"a", "b"};
  const auto rows = [&] { return table_rows(columns, {{Value::integer(1), Value::text("x")}}); };
  // An empty list or a lone "*" expands to the table's columns, without "_rowkey". Beside other
  // names "*" is an ordinary name that matches no column, so it reads NULL, as "nope" and the
  // wrongly cased "B" do. Repeated names are kept, in the order requested.
  const struct {
    std::vector<std::string> requested;
    const char* expected;
  } cases[] = {
      {{}, "a,b,|1,'x',;"},          {{"*"}, "a,b,|1,'x',;"},
      {{"*", "a"}, "*,a,|NULL,1,;"}, {{"b", "b", "a"}, "b,b,a,|'x','x',1,;"},
      {{"nope"}, "nope,|NULL,;"},    {{"_rowkey", "rowid"}, "_rowkey,rowid,|1,1,;"},
      {{"B"}, "B,|NULL,;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_output(finish_rows(rows(), plan_of(c.requested), columns, {}, {}, false)), c.expected);
  }
}

TEST(ResultShapingTest, IdShortcutsRecogniseOnlyTheirShapes) {
  // The shortcut takes a bare lower-case `id` compared for equality with a text literal, on either
  // side. A number, a qualifier, an unbound parameter or another operator gives nullopt.
  EXPECT_EQ(id_equality_text(where_of("id = 'a'")), "a");
  EXPECT_EQ(id_equality_text(where_of("'a' == id")), "a");
  EXPECT_EQ(id_equality_text(where_of("id = 5")), std::nullopt);
  EXPECT_EQ(id_equality_text(where_of("t.id = 'a'")), std::nullopt);
  EXPECT_EQ(id_equality_text(where_of("ID = 'a'")), std::nullopt);
  EXPECT_EQ(id_equality_text(where_of("id = ?")), std::nullopt);
  EXPECT_EQ(id_equality_text(where_of("id != 'a'")), std::nullopt);
  // Duplicates and order are kept, so a caller that needs distinct ids has to remove the repeats
  // itself.
  EXPECT_EQ(id_in_list_texts(where_of("id IN ('a', 'b', 'a')")), (std::vector<std::string>{"a", "b", "a"}));
  // One element that isn't text rejects the whole list; a partial list would drop the row that the
  // other element could match.
  EXPECT_EQ(id_in_list_texts(where_of("id IN ('a', 5)")), std::nullopt);
  EXPECT_EQ(id_in_list_texts(where_of("id NOT IN ('a')")), std::nullopt);
}

std::string aggregate(const char* function, std::vector<Value> values, std::optional<int64_t> limit = {},
                      const std::optional<std::string>& alias = {}) {
  std::vector<std::vector<Value>> rows;
  // Each value becomes a row of the single column v.
  for (Value& v : values) rows.push_back({std::move(v)});
  auto output = aggregate_rows(function, std::string("v"), table_rows({"v"}, rows), limit, alias);
  // Errors are turned into text too, so one table of expected strings covers both outcomes.
  if (!output) return "error: " + output.error().display();
  return render_output(*output);
}

TEST(ResultShapingTest, Aggregates) {
  const double nan = std::nan("");
  struct Case {
    std::string got;
    const char* expected;
  };
  // An aggregate yields one row, so limit 0 removes it and limit 5 changes nothing. COUNT counts
  // the NULL rows as well, while SUM skips NULLs and is NULL when nothing else is there. "2" adds
  // as an integer and "2.5" turns the sum real. Overflow is checked at each step: INT64_MAX + 1 -
  // 5 fails though the total would fit, while INT64_MAX - 1 + 1 succeeds. Plain double addition
  // would give 0 for 1e100 + 1 - 1e100, so the real sum must keep the low bits. MIN and MAX keep
  // the first of equal values: 2 then 2.0 prints 2.
  const Case cases[] = {
      {aggregate("count", {Value(), Value::integer(1), Value()}, {}, std::string("n")), "n,|3,;"},
      {aggregate("count", {}), "COUNT(*),|0,;"},
      {aggregate("count", {Value::integer(1)}, 0), "COUNT(*),|"},
      {aggregate("sum", {Value::integer(1)}, 5), "SUM(v),|1,;"},
      {aggregate("sum", {Value::integer(1), Value::text("2")}), "SUM(v),|3,;"},
      {aggregate("sum", {Value::integer(1), Value::text("2.5")}), "SUM(v),|r3.5,;"},
      {aggregate("sum", {Value::text("abc")}), "SUM(v),|0,;"},
      {aggregate("sum", {Value::blob({1})}), "SUM(v),|0,;"},
      {aggregate("sum", {Value(), Value()}), "SUM(v),|NULL,;"},
      {aggregate("sum", {}), "SUM(v),|NULL,;"},
      // Exact integer sums: no detour through a double, no wrap-around.
      {aggregate("sum", {Value::integer(9007199254740993)}), "SUM(v),|9007199254740993,;"},
      {aggregate("sum", {Value::integer(INT64_MAX), Value::integer(1)}), "error: integer overflow"},
      {aggregate("sum", {Value::integer(INT64_MAX), Value::integer(1), Value::integer(-5)}), "error: integer overflow"},
      {aggregate("sum", {Value::integer(INT64_MIN), Value::text("-1")}), "error: integer overflow"},
      {aggregate("sum", {Value::integer(INT64_MAX), Value::integer(-1), Value::integer(1)}),
       "SUM(v),|9223372036854775807,;"},
      // Real mode starts from the exact integer sum.
      {aggregate("sum", {Value::integer(9007199254740993), Value::real(0.0)}), "SUM(v),|r9007199254740992,;"},
      {aggregate("sum", {Value::real(0.1), Value::real(0.2), Value::real(0.3)}), "SUM(v),|r0.59999999999999998,;"},
      {aggregate("sum", {Value::real(1e100), Value::real(1.0), Value::real(-1e100)}), "SUM(v),|r1,;"},
      {aggregate("min", {Value::integer(3), Value::real(2.5), Value::text("a")}), "MIN(v),|r2.5,;"},
      {aggregate("max", {Value::integer(3), Value::real(2.5), Value::text("a")}), "MAX(v),|'a',;"},
      {aggregate("max", {Value::integer(2), Value::real(2.0)}), "MAX(v),|2,;"},
      {aggregate("max", {Value::real(2.0), Value::integer(2)}), "MAX(v),|r2,;"},
      {aggregate("min", {Value::blob({1}), Value::text("z"), Value()}), "MIN(v),|'z',;"},
      {aggregate("min", {Value(), Value()}), "MIN(v),|NULL,;"},
      // NaN is the least number in ordering contexts.
      {aggregate("min", {Value::integer(1), Value::real(nan)}), "MIN(v),|rnan,;"},
      {aggregate("max", {Value::real(nan), Value::integer(1)}), "MAX(v),|1,;"},
      {aggregate("max", {Value::real(nan)}), "MAX(v),|rnan,;"},
      {aggregate("min", {Value::integer(1)}, 0), "MIN(v),|"},
  };
  // Comparing rendered text lets a NaN result match, since NaN is not equal to itself, and it
  // tells integer 2 from real 2, printed as r2.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
}  // namespace qel::engine

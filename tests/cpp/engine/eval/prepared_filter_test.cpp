// PreparedFilter against eval_truth: every condition over every row must give
// the same truth, for the prepared comparisons (both operand orders, the
// text-column rule, NULL, NaN, mixed classes), for LIKE and NOT LIKE (both
// operand orders, NULL and non-Text patterns, subjects of every class), for
// chains mixing prepared and unprepared terms, and for names the layout does
// not hold.
#include "engine/eval/prepared_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "eval_test_util.h"

namespace qel::engine::testing {
namespace {

TEST(PreparedFilterTest, GivesEvalTruthsAnswerOnEveryRow) {
  const std::vector<std::string> names = {"x", "s", "r", "_rowkey"};
  const RowLayoutPtr layout = RowLayout::make(names);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::vector<Value>> rows = {
      {Value::integer(5), Value::text("5"), Value::real(2.5), Value::integer(1)},
      {Value::integer(-3), Value::text("abc"), Value::real(nan), Value::integer(2)},
      {Value(), Value::text("10"), Value::integer(7), Value::integer(3)},
      {Value::text("5"), Value(), Value::text("2.5"), Value::integer(4)},
      {Value::real(5.0), Value::text("5.0"), Value::blob({0x01}), Value::integer(5)},
      {Value::text("x"), Value::integer(5), Value(), Value::integer(6)},
      {Value::blob({'a', 0xFF}), Value::text("AbC\xC3\xA9"), Value::text("%_"), Value::integer(7)},
      {Value::real(-0.5), Value::text(""), Value::text("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abc"), Value::integer(8)},
  };
  const char* conditions[] = {
      "x = 5",
      "5 = x",
      "x != 5",
      "x <> '5'",
      "x < 4",
      "x <= 5.0",
      "x > 0",
      "x >= 'a'",
      "s = 5",
      "5 = s",
      "s > 4",
      "s < 10",
      "'5' = s",
      "s = '10'",
      "r = 2.5",
      "2.5 < r",
      "r > 1",
      "r = NULL",
      "NULL = r",
      "x == 5",
      "t.x = 5",
      "missing = 5",
      "x = s",
      "x LIKE '5'",
      "NOT x = 5",
      "x IS NULL",
      "x = 5 AND s = '5'",
      "x = 5 OR r > 100",
      "x > 0 AND (s = 'abc' OR r = 7) AND _rowkey < 5",
      "missing = 1 OR x = 5",
      "x = 5 AND missing = 1",
      "x IN (5, 7) AND s != 'x' OR r >= 2",
      "(x = 5 OR x = 7) AND (r > 1 OR s = '10')",
      "_rowkey >= 3 AND x IS NOT NULL",
      "s LIKE 'abc'",
      "s LIKE 'a%'",
      "s LIKE '%C__'",
      "s LIKE '%b%'",
      "s LIKE '_'",
      "s LIKE ''",
      "s LIKE '%'",
      "s NOT LIKE '%c%'",
      "s LIKE NULL",
      "s NOT LIKE NULL",
      "s LIKE 5",
      "s NOT LIKE 5",
      "x LIKE '%5%'",
      "x NOT LIKE '-%'",
      "x LIKE 'a___'",
      "r LIKE '2.5'",
      "r LIKE '%.5'",
      "r NOT LIKE '%%'",
      "r LIKE '%789ABC'",
      "'abc' LIKE s",
      "'5' NOT LIKE x",
      "'%' LIKE r",
      "NULL LIKE s",
      "t.s LIKE 'a%'",
      "missing LIKE '%'",
      "s LIKE x",
      "s LIKE 'a%' AND x IS NOT NULL",
      "x = 5 OR s NOT LIKE '%c'",
      "s LIKE '1%' OR r LIKE '%5' AND x IS NULL",
      "(s LIKE '%b%' OR r NOT LIKE '%') AND _rowkey > 1",
      "NOT s LIKE '%c%'",
  };
  for (const char* condition : conditions) {
    const sql::Expr where = where_of(condition);
    const PreparedFilter filter(&where, *layout);
    for (size_t i = 0; i < rows.size(); ++i) {
      const RowContext row(layout, rows[i]);
      EXPECT_EQ(render(filter.truth(row)), render(eval_truth(where, row))) << condition << " on row " << i;
      EXPECT_EQ(filter.passes(row), eval_truth(where, row) == Truth::True) << condition << " on row " << i;
    }
  }
  const PreparedFilter none(nullptr, *layout);
  EXPECT_TRUE(none.passes(RowContext(layout, rows[0])));
}

// datetime(column) against a literal: the prepared form formats in place and
// compares bytes, so it must agree with eval_truth on every kind of value the
// column can hold (readable, unreadable, rolled over by an offset, numbers,
// NULL, blobs) and leave to eval_truth what it does not take (number and
// NULL literals, modifiers, a column outside the layout).
TEST(PreparedFilterTest, DatetimeComparisonsGiveEvalTruthsAnswer) {
  const RowLayoutPtr layout = RowLayout::make({"d", "x", "_rowkey"});
  const std::vector<Value> dates = {
      Value::text("2010-01-01 00:00:00"),
      Value::text("2010-01-01"),
      Value::text("2009-12-31T23:30:00-01:00"),
      Value::text("2010-01-01T00:30:00+01:00"),
      Value::text(" 2010-1-1 0:0:0.5 "),
      Value::text("2010-01-01 00:00:00Z"),
      Value::text("2009-12-31 23:59:59"),
      Value::text("12010-01-01"),
      Value::text("-2010-01-01"),
      Value::text("2010-02-30"),
      Value::text("2010-13-01"),
      Value::text("now"),
      Value::text(""),
      Value::text("not a date"),
      Value::integer(2010),
      Value::real(2010.5),
      Value(),
      Value::blob({0x32, 0x30}),
  };
  const char* conditions[] = {
      "datetime(d) >= '2010-01-01 00:00:00'",
      "datetime(d) > '2010-01-01 00:00:00'",
      "datetime(d) = '2010-01-01 00:00:00'",
      "datetime(d) != '2010-01-01 00:00:00'",
      "datetime(d) < '2010'",
      "datetime(d) <= ''",
      "'2010-01-01 00:00:00' <= datetime(d)",
      "'2010-01-01 00:00:00' > datetime(d)",
      "datetime(d) >= 2010",
      "datetime(d) = NULL",
      "datetime(d, 'utc') >= '2010-01-01 00:00:00'",
      "datetime(missing) >= '2010'",
      "datetime(d) >= '2010' AND x > 0",
      "x > 5 OR datetime(d) < '2010'",
  };
  for (const char* condition : conditions) {
    const sql::Expr where = where_of(condition);
    const PreparedFilter filter(&where, *layout);
    for (size_t i = 0; i < dates.size(); ++i) {
      const RowContext row(layout, {dates[i], Value::integer(static_cast<int64_t>(i)), Value::integer(1)});
      EXPECT_EQ(render(filter.truth(row)), render(eval_truth(where, row))) << condition << " on " << render(dates[i]);
    }
  }
}

}  // namespace
}  // namespace qel::engine::testing

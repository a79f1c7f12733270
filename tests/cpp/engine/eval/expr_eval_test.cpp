// Expression evaluation: comparisons with coercion and the text-column rule,
// Kleene logic, truth of values, IN, LIKE, COALESCE, IS NULL, column lookup.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/eval/compare.h"
#include "engine/eval/expr_eval.h"
#include "engine/eval/like.h"
#include "eval_test_util.h"

namespace qel::engine {
namespace {

using testing::eval_text;
using testing::render;
using testing::row_of;
using testing::where_of;

// Feeds SQL conditions through the parser and the evaluator and compares the rendered result with
// an expected string; a table of these pairs drives most of the broad tests. The conditions read
// their columns from one sample row that each test builds anew, so no state passes between tests.
// Value form shows false as 0 and unknown as NULL, so tests that care about the truth value itself
// call eval_truth or take the Truth out of the result. Shapes the parser does not give are built
// as trees by hand, and the comparison, LIKE and row lookup functions are also called directly.
struct Case {
  const char* expression;
  const char* expected;  // the value form: 1 true, 0 false, NULL unknown
};

// The names are paired to separate rules: i and t hold the same digits as integer and text, and n
// is bound to NULL while names such as zz and x are left unbound. The blob b is one zero byte, so
// it is not empty although its content is zero.
RowContext sample_row() {
  return row_of({{"i", Value::integer(10)},
                 {"t", Value::text("10")},
                 {"r", Value::real(2.5)},
                 {"n", Value()},
                 {"s", Value::text("abc")},
                 {"e", Value::text("")},
                 {"b", Value::blob({0x00})},
                 {"price", Value::integer(7)},
                 {"_rowkey", Value::integer(42)}});
}

// The same digits give opposite answers by rule: '10' > 9 compares 10 with 9 and is true, while t
// > 9 compares the texts '10' and '9' byte by byte and is false, since '1' sorts before '9'. Text
// that cannot be read as the number stays text and sorts above numbers, and blobs sort above text.
TEST(ExprEvalTest, ComparisonsCoerceAndOrderByClass) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; converting it would round to
  // 9007199254740992 and make the equality case true. '1e3' equals 1000.0 but not 1000 because the
  // integer grammar takes no exponent.
  const Case cases[] = {
      // Literal text against literal number: the text takes the number's grammar.
      {"'10' > 9", "1"},
      // A Text column against a number literal: the literal becomes text.
      {"t > 9", "0"},
      {"9 < t", "0"},
      {"i > '9'", "1"},
      {"t = 10", "1"},
      {"1 = 1.0", "1"},
      {"9007199254740993 = 9007199254740992.0", "0"},
      {"9007199254740993 > 9007199254740992.0", "1"},
      {"'1e3' = 1000.0", "1"},
      {"'1e3' = 1000", "0"},
      {"' 5' = 5", "0"},
      {"'+5' = 5", "1"},
      {"'-0' = 0", "1"},
      {"'inf' > 1.0", "1"},
      {"'abc' > 5", "1"},
      {"x'00' > 'zzz'", "1"},
      {"'a' > 'B'", "1"},
      {"'ab' < 'abc'", "1"},
      {"i = NULL", "NULL"},
      {"NULL = NULL", "NULL"},
      {"i != 11", "1"},
      {"i <> 10", "0"},
      {"i == 10", "1"},
      {"r >= 2.5", "1"},
      {"r < 3", "1"},
      {"2 < r", "1"},
      {"9223372036854775807 < 9223372036854775808.0", "1"},
      {"x = 1", "NULL"},     // unknown column reads NULL
      {"t.price = 7", "1"},  // a qualified name reads the part after the first dot
      {"_rowkey = 42", "1"},
  };
  const RowContext row = sample_row();
  // The streamed expression names the failing entry, as all of them share this one assertion.
  for (const Case& c : cases) EXPECT_EQ(eval_text(c.expression, row), c.expected) << c.expression;
}

// NaN compares as 0 against a number, so = holds while < and != do not. This differs from IEEE
// comparison, where NaN = 1 is false and NaN != 7 is true.
TEST(ExprEvalTest, NanEqualsEveryNumberInConditions) {
  const RowContext row = row_of({{"x", Value::real(std::nan(""))}});
  EXPECT_EQ(eval_text("x = 1", row), "1");
  EXPECT_EQ(eval_text("x = 2.5", row), "1");
  EXPECT_EQ(eval_text("x < 1", row), "0");
  EXPECT_EQ(eval_text("x != 7", row), "0");
  // A NaN is true as a value.
  EXPECT_EQ(render(eval_truth(where_of("x"), row)), "true");
}

TEST(ExprEvalTest, KleeneLogicAndTruthOfValues) {
  // A known operand decides where it can: 0 AND NULL is 0 and 1 OR NULL is 1. IN follows the same
  // logic as a chain of ORs: for 3 IN (1, NULL) the first item is false and the second unknown, so
  // the result is NULL, and NOT IN keeps it NULL.
  const Case cases[] = {
      {"1 AND 1", "1"},
      {"1 AND 0", "0"},
      {"1 AND NULL", "NULL"},
      {"0 AND NULL", "0"},
      {"NULL AND 0", "0"},
      {"NULL AND NULL", "NULL"},
      {"1 OR NULL", "1"},
      {"NULL OR 1", "1"},
      {"0 OR NULL", "NULL"},
      {"0 OR 0", "0"},
      {"NOT ''", "1"},
      {"NOT 'abc'", "0"},
      {"NOT 0.0", "1"},
      {"NOT NULL", "NULL"},
      {"NOT x'00'", "0"},
      {"'abc' and 2.5", "1"},
      {"n IS NULL", "1"},
      {"zz IS NULL", "1"},
      {"i IS NOT NULL", "1"},
      {"(i = NULL) IS NULL", "1"},
      {"i IN (1, 10)", "1"},
      {"NULL IN (1, 2)", "NULL"},
      {"3 IN (1, NULL)", "NULL"},
      {"1 IN (1, NULL)", "1"},
      {"3 NOT IN (1, NULL)", "NULL"},
      {"3 NOT IN (1, 2)", "1"},
      {"'5' IN (5)", "1"},
      // IN items get no text-column rule: the Text column value '10' meets 10 by coercion.
      {"t IN (10)", "1"},
      {"COALESCE(NULL, 0)", "0"},
      {"COALESCE(n, 'x')", "'x'"},
  };
  const RowContext row = sample_row();
  for (const Case& c : cases) EXPECT_EQ(eval_text(c.expression, row), c.expected) << c.expression;
}

// Shapes the parser does not produce today but the evaluator must still
// answer: a comparison as a COALESCE argument, a name with two dots.
TEST(ExprEvalTest, HandBuiltShapes) {
  // Builds COALESCE(column = 10, 5), whose first argument yields a Truth rather than a Value.
  auto coalesce_of_comparison = [](const char* column) {
    std::vector<sql::ExprPtr> args;
    args.push_back(sql::make_expr(
        sql::BinaryOp{"=", sql::make_expr(sql::Column{column}), sql::make_expr(sql::Literal{Value::integer(10)})}));
    args.push_back(sql::make_expr(sql::Literal{Value::integer(5)}));
    return sql::Expr(sql::Coalesce{std::move(args)});
  };
  const RowContext row = sample_row();
  // NULL = 10 is unknown, which COALESCE must skip like a NULL value to reach 5. With i the
  // comparison is true and comes back as 1.
  EXPECT_EQ(render(value_form(eval_expr(coalesce_of_comparison("n"), row))), "5");
  EXPECT_EQ(render(value_form(eval_expr(coalesce_of_comparison("i"), row))), "1");
  // The name looked up is "b.price", which the row lacks. Splitting at the last dot would find
  // price and return 7.
  EXPECT_TRUE(eval_column("a.b.price", row).is_null());  // split at the first dot only
  EXPECT_EQ(eval_column("x.price", row), Value::integer(7));
}

TEST(ExprEvalTest, WhereTruthOfPlainValues) {
  const RowContext row = sample_row();
  EXPECT_EQ(eval_truth(where_of("s"), row), Truth::True);
  EXPECT_EQ(eval_truth(where_of("e"), row), Truth::False);
  EXPECT_EQ(eval_truth(where_of("0"), row), Truth::False);
  // A NULL condition is Unknown, kept apart from the False of an empty text or a zero.
  EXPECT_EQ(eval_truth(where_of("n"), row), Truth::Unknown);
  EXPECT_EQ(eval_truth(where_of("b"), row), Truth::True);
}

TEST(ExprEvalTest, LikeMatchesBytesWithAsciiFolding) {
  // The pair C3 A9 is one UTF-8 character but two bytes, so it needs two underscores. Numbers on
  // either side are matched through their text: 123 fits '12_', and the pattern 5 acts as '5'.
  const Case cases[] = {
      {"'ABC' LIKE 'a%'", "1"},
      {"'\xC3\xA9' LIKE '_'", "0"},
      {"'\xC3\xA9' LIKE '__'", "1"},
      {"123 LIKE '12_'", "1"},
      {"'abc' LIKE 5", "0"},
      {"NULL LIKE 'a'", "NULL"},
      {"'a' LIKE NULL", "NULL"},
      {"'' LIKE '%'", "1"},
      {"'' LIKE ''", "1"},
      {"'a' LIKE ''", "0"},
      {"'abc' NOT LIKE 'A_C'", "0"},
      {"NULL NOT LIKE 'a'", "NULL"},
      {"'\xC3\x89' LIKE '\xC3\xA9'", "0"},  // only ASCII letters fold
      {"2.0 LIKE '2.0'", "1"},
      {"'mississippi' LIKE '%iss%pi'", "1"},
      {"'abc' LIKE '%%c'", "1"},
      {"'abcd' LIKE 'a%c'", "0"},
      {"'a_c' LIKE 'a_c'", "1"},
      {"'xyz' LIKE '%y'", "0"},
  };
  const RowContext row = sample_row();
  for (const Case& c : cases) EXPECT_EQ(eval_text(c.expression, row), c.expected) << c.expression;
}

TEST(ExprEvalTest, LikeOnBlobReadsLossyUtf8) {
  // 0xFF is not UTF-8: it reads as U+FFFD (three bytes).
  EXPECT_EQ(like_match(Value::blob({'a', 0xFF}), Value::text("a___")), Truth::True);
  // The subject is four bytes after replacement, one for 'a' and three for U+FFFD, so a single
  // underscore leaves two bytes unmatched.
  EXPECT_EQ(like_match(Value::blob({'a', 0xFF}), Value::text("a_")), Truth::False);
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");                              // truncated sequence: one replacement
  // A0 cannot follow ED in valid UTF-8, so each of the three bytes is replaced separately, unlike
  // the truncated sequence above, whose bytes form a valid start.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80x"), "\xF0\x9F\x98\x80x");
}

TEST(ExprEvalTest, LikeStaysPolynomialOnAdversarialPatterns) {
  // A naive backtracking matcher takes exponential time here.
  const std::string subject(5000, 'a');
  std::string pattern;
  // Each "%a" can settle on any of thousands of positions, and the missing 'b' shows only at the
  // end, so a matcher that retries every placement explores all combinations.
  for (int i = 0; i < 30; ++i) pattern += "%a";
  pattern += "%b";
  EXPECT_FALSE(like_bytes(subject, pattern));
  // The match needs the final byte, which proves the fast negative answer does not come from
  // giving up early.
  EXPECT_TRUE(like_bytes(subject + "b", pattern));
}

TEST(ExprEvalTest, UnsupportedShapesGiveNull) {
  const RowContext row = sample_row();
  EXPECT_EQ(eval_text("?", row), "NULL");
  EXPECT_EQ(eval_text(":p", row), "NULL");
  sql::Expr unary(sql::UnaryOp{"-", sql::make_expr(sql::Literal{Value::integer(1)})});
  EXPECT_TRUE(value_form(eval_expr(unary, row)).is_null());
  sql::Expr bad_op(sql::BinaryOp{"~", sql::make_expr(sql::Literal{Value::integer(1)}),
                                 sql::make_expr(sql::Literal{Value::integer(1)})});
  // std::get throws if the result holds a Value, so this also checks that an unknown operator
  // still yields a Truth.
  EXPECT_EQ(std::get<Truth>(eval_expr(bad_op, row)), Truth::Unknown);
  std::vector<sql::ExprPtr> args;
  args.push_back(sql::make_expr(sql::Literal{Value::text("2024-01-01")}));
  sql::Expr other_call(sql::Call{"julianday", std::move(args)});
  EXPECT_TRUE(value_form(eval_expr(other_call, row)).is_null());
  // The row does bind i, so NULL here shows that Excluded does not fall back to the column of that
  // name.
  EXPECT_TRUE(value_form(eval_expr(sql::Expr(sql::Excluded{"i"}), row)).is_null());
}

TEST(ExprEvalTest, CompareValuesIsExactBetweenIntegersAndReals) {
  struct NumberCase {
    Value a;
    Value b;
    int expected;
  };
  // 2^63 is exact as a double and one above INT64_MAX. Converting INT64_MAX to double rounds up to
  // it, so a comparison in doubles would report 0 instead of -1.
  const double two63 = 9223372036854775808.0;
  const NumberCase cases[] = {
      {Value::integer(INT64_MAX), Value::real(two63), -1},
      {Value::integer(INT64_MIN), Value::real(-two63), 0},
      {Value::integer(INT64_MIN), Value::real(-two63 * 2), 1},
      {Value::integer(3), Value::real(2.5), 1},
      {Value::integer(-3), Value::real(-2.5), -1},
      {Value::integer(-2), Value::real(-2.5), 1},
      {Value::real(-0.0), Value::integer(0), 0},
      {Value::real(std::numeric_limits<double>::infinity()), Value::integer(INT64_MAX), 1},
      {Value::real(std::nan("")), Value::integer(5), 0},
      {Value::text("a"), Value::integer(5), 0},  // mixed classes: callers order classes first
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(compare_values(c.a, c.b), c.expected) << render(c.a) << " vs " << render(c.b);
    // Swapping the operands must negate the result exactly, which also holds the function to -1, 0
    // and 1 for these cases; NaN and mixed classes stay 0 both ways.
    EXPECT_EQ(compare_values(c.b, c.a), -c.expected) << render(c.b) << " vs " << render(c.a);
  }
}

TEST(RowContextTest, RebindingKeepsPositionAndRowkeyIsLast) {
  RowContext row = row_of({{"a", Value::integer(1)}, {"_rowkey", Value::integer(5)}, {"a", Value::integer(2)}});
  // The second "a" overwrites the first in place, so three pairs give two entries. ASSERT stops
  // the test before the positional reads below if the count is wrong.
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(row.name_at(0), "a");
  EXPECT_EQ(row.value_at(0).as_integer(), 2);
  bind_row_context_value(row, "rowid", Value::integer(9));
  bind_row_context_value(row, "a", Value::integer(3));
  ASSERT_EQ(row.size(), 3u);
  EXPECT_EQ(row.name_at(2), "rowid");
  EXPECT_EQ(lookup_column_value(row, "a").as_integer(), 3);
  // find_column_value tells a missing name from one bound to NULL by returning nullptr, whereas
  // lookup_column_value gives a NULL value for a missing name.
  EXPECT_EQ(find_column_value(row, "missing"), nullptr);
  EXPECT_TRUE(lookup_column_value(row, "A").is_null());  // exact, case-sensitive
  // Many appended names switch the row's own tail to hashed lookups.
  for (int i = 0; i < 40; ++i) bind_row_context_value(row, "extra" + std::to_string(i), Value::integer(i));
  // Rebinding after the tail has grown must update the existing entry: the size stays 3 + 40 = 43,
  // and extra7 stays at position 3 + 7 = 10.
  bind_row_context_value(row, "extra7", Value::integer(700));
  EXPECT_EQ(lookup_column_value(row, "extra7").as_integer(), 700);
  EXPECT_EQ(lookup_column_value(row, "extra39").as_integer(), 39);
  EXPECT_EQ(row.size(), 43u);
  EXPECT_EQ(row.name_at(10), "extra7");
}

}  // namespace
}  // namespace qel::engine

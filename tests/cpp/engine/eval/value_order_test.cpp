// The ordering contexts' total order: a strict weak order over every value
// (checked on random triples, NaN and mixed kinds included), OrderedKey and
// ORDER BY keys built on it, and the key texts of the index sidecar.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "engine/eval/compare.h"
#include "engine/eval/index_keys.h"
#include "engine/eval/order_by_key.h"
#include "eval_test_util.h"

namespace qel::engine {
namespace {

using testing::render;

// The pool is picked around the spots where an order over mixed kinds tends to break: both zeros,
// NaN with either sign, the int64 limits, and integers beside reals they nearly equal. As doubles,
// 9007199254740993 rounds to 9007199254740992.0 and INT64_MAX to 9223372036854775808.0, so a
// comparison that converted the integer first would take each pair for equal.
std::vector<Value> interesting_values() {
  const double inf = std::numeric_limits<double>::infinity();
  return {Value(),
          Value::integer(0),
          Value::integer(1),
          Value::integer(-1),
          Value::integer(INT64_MAX),
          Value::integer(INT64_MIN),
          Value::integer(9007199254740993),
          Value::real(0.0),
          Value::real(-0.0),
          Value::real(1.0),
          Value::real(0.5),
          Value::real(-1.5),
          Value::real(9007199254740992.0),
          Value::real(9223372036854775808.0),
          Value::real(-9223372036854775808.0),
          Value::real(inf),
          Value::real(-inf),
          Value::real(std::nan("")),
          Value::real(-std::nan("")),
          Value::text(""),
          Value::text("a"),
          Value::text("B"),
          Value::text("ab"),
          Value::blob({}),
          Value::blob({0}),
          Value::blob({0xFF})};
}

// Irreflexivity, asymmetry, transitivity, and transitivity of
// incomparability: what std::sort and ordered maps require.
void check_strict_weak_order(const std::vector<Value>& values,
                             const std::function<bool(const Value&, const Value&)>& less) {
  // The fixed seed makes a failing triple come back on the next run. With 26 values there are
  // 17576 ordered triples, so 200000 rounds draw each one about eleven times on average.
  std::mt19937_64 rng(11);
  for (int round = 0; round < 200000; ++round) {
    const Value& a = values[rng() % values.size()];
    const Value& b = values[rng() % values.size()];
    const Value& c = values[rng() % values.size()];
    ASSERT_FALSE(less(a, a)) << render(a);
    if (less(a, b)) {
      ASSERT_FALSE(less(b, a)) << render(a) << " " << render(b);
    }
    // Two random draws often fail this premise, so the implication is tested only on the rounds
    // where it holds, which is why so many rounds are run.
    if (less(a, b) && less(b, c)) {
      ASSERT_TRUE(less(a, c)) << render(a) << " " << render(b) << " " << render(c);
    }
    // Neither value being less than the other is what sorting treats as equal. A plain `<` on
    // doubles fails the check below: 1.0 and NaN are incomparable, NaN and 0.5 too, yet 0.5 < 1.0.
    const bool ab_equal = !less(a, b) && !less(b, a);
    const bool bc_equal = !less(b, c) && !less(c, b);
    if (ab_equal && bc_equal) {
      ASSERT_TRUE(!less(a, c) && !less(c, a)) << render(a) << " " << render(b) << " " << render(c);
    }
  }
}

TEST(ValueOrderTest, OrderValuesIsAStrictWeakOrder) {
  // A fatal assertion returns only from the helper, so the second check still runs when the first
  // one fails.
  check_strict_weak_order(interesting_values(), [](const Value& a, const Value& b) { return order_values(a, b) < 0; });
  check_strict_weak_order(interesting_values(),
                          [](const Value& a, const Value& b) { return ordered_key_of(a) < ordered_key_of(b); });
}

TEST(ValueOrderTest, NanSortsBelowEveryNumberAndEqualsNan) {
  const Value nan = Value::real(std::nan(""));
  // The expected results are exactly -1, 0 and 1, so these lines also pin the returned value and
  // not just its sign.
  EXPECT_EQ(order_values(nan, Value::real(-std::numeric_limits<double>::infinity())), -1);
  EXPECT_EQ(order_values(nan, Value::integer(INT64_MIN)), -1);
  EXPECT_EQ(order_values(nan, Value::real(std::nan(""))), 0);
  // NULL stays below NaN, and NaN stays below even the empty text, because it still belongs to the
  // numbers.
  EXPECT_EQ(order_values(Value(), nan), -1);
  EXPECT_EQ(order_values(nan, Value::text("")), -1);
  // In conditions a NaN still equals every number.
  EXPECT_EQ(compare_values(nan, Value::integer(3)), 0);
}

TEST(ValueOrderTest, SortingMixedRowsUnderTheSanitizersIsDeterministic) {
  std::vector<Value> values = interesting_values();
  std::mt19937_64 rng(3);
  std::vector<Value> many;
  // Drawing 20000 times from 26 values gives long runs of ties, so the sort meets equal and mixed
  // neighbours constantly.
  for (int i = 0; i < 20000; ++i) many.push_back(values[rng() % values.size()]);
  std::vector<Value> sorted = many;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Value& a, const Value& b) { return order_values(a, b) < 0; });
  // Checking neighbours is enough because the order is transitive. Ties give 0, hence "less or
  // equal" here.
  for (size_t i = 1; i < sorted.size(); ++i) ASSERT_LE(order_values(sorted[i - 1], sorted[i]), 0) << i;
  // An ordered map over the same keys agrees.
  std::map<OrderedKey, int> map;
  for (const Value& v : many) ++map[ordered_key_of(v)];
  // The default key is only a placeholder; `first` keeps it out of the comparison.
  OrderedKey previous;
  bool first = true;
  for (const auto& [key, count] : map) {
    if (!first) {
      // Strictly less, unlike the sorted vector above: a map holds no two equivalent keys, so a 0
      // here would mean that the map's own `<` and compare_ordered_keys disagree.
      ASSERT_LT(compare_ordered_keys(previous, key), 0);
    }
    previous = key;
    first = false;
  }
}

TEST(ValueOrderTest, OrderByKeysClassFirstAndDescendingReversed) {
  std::vector<Value> values = {Value::integer(2), Value(), Value::text("a"), Value::real(1.5), Value::blob({0})};
  auto sorted_with = [&](bool descending) {
    std::vector<OrderByKey> keys;
    // The direction is stored in the key, so the same `< 0` comparator serves both orders.
    for (const Value& v : values) keys.push_back(order_by_key_of(v, descending, false));
    std::stable_sort(keys.begin(), keys.end(),
                     [](const OrderByKey& a, const OrderByKey& b) { return compare_order_by_keys(a, b) < 0; });
    std::string out;
    for (const OrderByKey& k : keys) out += render(k.value) + " ";
    return out;
  };
  EXPECT_EQ(sorted_with(false), "NULL r1.5 2 'a' x'00' ");
  // An exact mirror of the line above, which works because no two of these values tie; a stable
  // sort would leave tied values in input order in both directions.
  EXPECT_EQ(sorted_with(true), "x'00' 'a' 2 r1.5 NULL ");
  // A datetime key sorts by datetime() of the value; not a date is NULL.
  EXPECT_TRUE(order_by_key_of(Value::text("nope"), false, true).value.is_null());
  // The key holds the normalised text: month and day are padded and midnight is added.
  EXPECT_EQ(order_by_key_of(Value::text("2024-1-5"), false, true).value.as_text(), "2024-01-05 00:00:00");
}

TEST(IndexKeysTest, KeyTextsAreTheSidecarFormat) {
  struct Case {
    Value value;
    std::optional<std::string> key;
  };
  // The first letter tells the kind. A real is written as the bits of its double read as an
  // unsigned decimal: 1.5 is 0x3FF8000000000000, which is 4609434218613702656. So 0.0 and -0.0 get
  // different keys, as do integer 1 and real 1.0.
  const Case cases[] = {
      {Value(), std::nullopt},
      {Value::integer(-42), "i-42"},
      {Value::integer(INT64_MIN), "i-9223372036854775808"},
      {Value::real(1.5), "f4609434218613702656"},
      {Value::real(0.0), "f0"},
      {Value::real(-0.0), "f9223372036854775808"},
      {Value::real(2.0), "f4611686018427387904"},
      {Value::real(1.0), "f4607182418800017408"},
      {Value::text("Abc"), "tAbc"},
      {Value::text(""), "t"},
      {Value::blob({0x00, 0xAB, 0x10}), "b00ab10"},
      {Value::blob({0xFF}), "bff"},
  };
  for (const Case& c : cases) EXPECT_EQ(index_key_string(c.value), c.key) << render(c.value);

  absl::flat_hash_map<std::string, Value> row{{"a", Value::integer(1)}, {"b", Value::text("x")}};
  // The parts are joined by a zero byte. The explicit length 5 is needed because a string built
  // from the bare literal would stop at that byte.
  EXPECT_EQ(composite_key_string({"a", "b"}, row), std::string("i1\0tx", 5));
  row["b"] = Value();
  // One NULL part leaves the whole row without a key; a column the row doesn't have, as below,
  // does the same.
  EXPECT_EQ(composite_key_string({"a", "b"}, row), std::nullopt);
  EXPECT_EQ(composite_key_string({"a", "c"}, row), std::nullopt);
  RowContext context = testing::row_of({{"a", Value::integer(1)}, {"b", Value::text("x")}});
  // The parts follow the requested column list, not the order of the columns in the row.
  EXPECT_EQ(composite_key_for_row({"b", "a"}, context), std::string("tx\0i1", 5));
  EXPECT_EQ(composite_key_for_row({"a", "z"}, context), std::nullopt);
}

TEST(IndexKeysTest, OrderedKeysCompareAcrossIntegerAndReal) {
  EXPECT_EQ(compare_ordered_keys(ordered_key_of(Value::integer(2)), ordered_key_of(Value::real(2.0))), 0);
  EXPECT_EQ(compare_ordered_keys(ordered_key_of(Value::integer(3)), ordered_key_of(Value::real(2.5))), 1);
  // Kind decides before content: an empty text is above 1e300, and an empty blob is above a
  // non-empty text.
  EXPECT_EQ(compare_ordered_keys(ordered_key_of(Value::text("")), ordered_key_of(Value::real(1e300))), 1);
  EXPECT_EQ(compare_ordered_keys(ordered_key_of(Value::blob({})), ordered_key_of(Value::text("zz"))), 1);
  EXPECT_EQ(compare_ordered_keys(ordered_key_of(Value()), ordered_key_of(Value::real(std::nan("")))), -1);
  EXPECT_EQ(ordered_key_of(Value::real(2.5)).to_value(), Value::real(2.5));
}

}  // namespace
}  // namespace qel::engine

/*
 * Pins down how a declared column type becomes an affinity name, how values are converted under
 * that affinity, and how reals are written as text. The tests are tables of inputs and exact
 * results, and a result's kind counts as much as its number: integer 4 and real 4.0 are different
 * outcomes. The three parts meet in the TEXT affinity, whose results for reals agree with those of
 * format_real().
 */
#include "engine/catalog/affinity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace qel::engine {
namespace {

const double kInf = std::numeric_limits<double>::infinity();

// The declared name has to contain a keyword, not the reverse: "POINT" contains INT and is
// INTEGER, while "BOOL" does not contain BOOLEAN and falls through to TEXT, the default. Where
// several keywords fit, the order decides: "INTTEXT" is INTEGER and "CHARBLOB" is BLOB.
TEST(CanonicalType, TableOrderExactMatchAndContainment) {
  struct Case {
    const char* declared;
    const char* affinity;
  } cases[] = {
      {"INTEGER", "INTEGER"},
      {"int", "INTEGER"},
      {"INT8", "INTEGER"},
      {"bigint", "INTEGER"},
      {"POINT", "INTEGER"},
      {"INTTEXT", "INTEGER"},
      {"REAL", "REAL"},
      {"Double", "REAL"},
      {"float", "REAL"},
      {"BLOB", "BLOB"},
      {"none", "BLOB"},
      {"CHARBLOB", "BLOB"},
      {"NUMERIC", "NUMERIC"},
      {"decimal", "NUMERIC"},
      {"BOOLEAN", "NUMERIC"},
      {"DATE", "NUMERIC"},
      {"DATETIME", "NUMERIC"},
      {"datetime2", "NUMERIC"},
      {"TEXT", "TEXT"},
      {"varchar", "TEXT"},
      {"CLOB", "TEXT"},
      {"CHAR", "TEXT"},
      {"TIMESTAMP", "TEXT"},
      {"BOOL", "TEXT"},
      {"STRING", "TEXT"},
      {"", "TEXT"},
      {"NOCASE", "TEXT"},
      // Only ASCII letters change case; blanks stay and still allow containment.
      {" int ", "INTEGER"},
      {"\xc3\xafnt", "TEXT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonical_type(c.declared), c.affinity) << "declared: '" << c.declared << "'";
  }
}

struct AffinityCase {
  Value input;
  // Matched exactly, in capitals: "integer" and "" count as unknown and leave the value as it is.
  const char* affinity;
  Value expected;
};

// Stricter than == on reals. The kind is checked first, because the accessors below depend on it;
// a mismatch leaves only this helper, and the caller's loop goes on to the next case.
void expect_same(const Value& got, const Value& expected, const std::string& context) {
  ASSERT_EQ(got.kind(), expected.kind()) << context;
  // NaN is unequal even to itself, so it needs a check of its own.
  if (got.is_real() && std::isnan(expected.as_real())) {
    EXPECT_TRUE(std::isnan(got.as_real())) << context;
  } else if (got.is_real()) {
    EXPECT_EQ(got.as_real(), expected.as_real()) << context;
    // -0.0 == 0.0 holds, so only the sign bit tells them apart.
    EXPECT_EQ(std::signbit(got.as_real()), std::signbit(expected.as_real())) << context;
  } else {
    EXPECT_EQ(got, expected) << context;
  }
}

TEST(ApplyAffinity, ConversionTable) {
  using V = Value;
  // Text converts only if all of it is a number, so " 42" with its blank stays text. Under
  // INTEGER, integral values beyond the int64 range are clamped: "9223372036854775808" is one
  // above the maximum and becomes the maximum. "1e400" overflows a double to infinity and stays
  // real. Under REAL, 9007199254740993 is 2^53 + 1, which a double cannot hold, so it rounds to
  // 9007199254740992.
  const AffinityCase cases[] = {
      // INTEGER
      {V::text("42"), "INTEGER", V::integer(42)},
      {V::text("4.0"), "INTEGER", V::integer(4)},
      {V::text("4.5"), "INTEGER", V::real(4.5)},
      {V::text("1e3"), "INTEGER", V::integer(1000)},
      {V::text("+7"), "INTEGER", V::integer(7)},
      {V::text(" 42"), "INTEGER", V::text(" 42")},
      {V::text("abc"), "INTEGER", V::text("abc")},
      {V::text(""), "INTEGER", V::text("")},
      {V::text("9223372036854775808"), "INTEGER", V::integer(std::numeric_limits<int64_t>::max())},
      {V::text("-1e300"), "INTEGER", V::integer(std::numeric_limits<int64_t>::min())},
      {V::text("inf"), "INTEGER", V::real(kInf)},
      {V::text("1e400"), "INTEGER", V::real(kInf)},
      {V::text("nan"), "INTEGER", V::real(std::nan(""))},
      {V::real(2.0), "INTEGER", V::integer(2)},
      {V::real(2.5), "INTEGER", V::real(2.5)},
      {V::real(-0.0), "INTEGER", V::integer(0)},
      {V::real(1e300), "INTEGER", V::integer(std::numeric_limits<int64_t>::max())},
      {V::real(kInf), "INTEGER", V::real(kInf)},
      {V::real(-kInf), "INTEGER", V::real(-kInf)},
      {V::integer(5), "INTEGER", V::integer(5)},
      // NUMERIC: a real integral value converts, an integral text float does not.
      {V::text("4.0"), "NUMERIC", V::real(4.0)},
      {V::real(4.0), "NUMERIC", V::integer(4)},
      {V::real(3.0), "NUMERIC", V::integer(3)},
      {V::text("3.0"), "NUMERIC", V::real(3.0)},
      {V::text("12"), "NUMERIC", V::integer(12)},
      {V::text("inf"), "NUMERIC", V::real(kInf)},
      {V::text("x1"), "NUMERIC", V::text("x1")},
      // REAL
      {V::integer(3), "REAL", V::real(3.0)},
      {V::integer(9007199254740993), "REAL", V::real(9007199254740992.0)},
      {V::text("12"), "REAL", V::real(12.0)},
      {V::text("-1.5e2"), "REAL", V::real(-150.0)},
      {V::text("x"), "REAL", V::text("x")},
      {V::real(0.25), "REAL", V::real(0.25)},
      // TEXT
      {V::integer(-5), "TEXT", V::text("-5")},
      {V::integer(std::numeric_limits<int64_t>::min()), "TEXT", V::text("-9223372036854775808")},
      {V::real(0.5), "TEXT", V::text("0.5")},
      {V::real(3.0), "TEXT", V::text("3.0")},
      {V::real(std::nan("")), "TEXT", V::text("0.0")},
      {V::real(-kInf), "TEXT", V::text("-Inf")},
      {V::text("12"), "TEXT", V::text("12")},
      // BLOB and unknown names leave everything alone.
      {V::integer(3), "BLOB", V::integer(3)},
      {V::text("3"), "BLOB", V::text("3")},
      {V::real(2.0), "BLOB", V::real(2.0)},
      {V::text("3"), "integer", V::text("3")},
      {V::text("3"), "", V::text("3")},
  };
  for (const AffinityCase& c : cases) {
    // The index, counted from 0, comes from the element's address, so the loop has to bind by
    // reference; a copy would lie outside the array.
    std::string context = std::string("affinity ") + c.affinity + " case #" + std::to_string(&c - cases);
    expect_same(apply_affinity(c.input, c.affinity), c.expected, context);
  }
}

TEST(ApplyAffinity, NullAndBlobSurviveEveryAffinity) {
  for (const char* affinity : {"INTEGER", "REAL", "NUMERIC", "TEXT", "BLOB", "whatever"}) {
    EXPECT_TRUE(apply_affinity(Value::null(), affinity).is_null()) << affinity;
    // These bytes spell "42", which as text would become a number under INTEGER, REAL and NUMERIC.
    // As a blob they are never parsed.
    Value blob = apply_affinity(Value::blob({'4', '2'}), affinity);
    ASSERT_TRUE(blob.is_blob()) << affinity;
    EXPECT_EQ(blob.as_blob(), (Blob{'4', '2'}));
  }
}

// The digits are the fewest that read back as the same double, and whole numbers get ".0" so that
// they still look real. Negative zero keeps its sign, and NaN is written as "0.0".
TEST(FormatReal, ShortestPositionalTextWithPoint) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {2.0, "2.0"},
      {1.5, "1.5"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e16, "10000000000000000.0"},
      {1e21, "1000000000000000000000.0"},
      {1e-7, "0.0000001"},
      {-2.5e-5, "-0.000025"},
      {123456789.125, "123456789.125"},
      {kInf, "Inf"},
      {-kInf, "-Inf"},
      {std::nan(""), "0.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_real(c.value), c.text) << c.value;
  }
  // The extremes are written out in full, never with an exponent.
  EXPECT_EQ(format_real(1.7976931348623157e308), "17976931348623157" + std::string(292, '0') + ".0");
  // The smallest positive double has its 5 at the 324th decimal place, after 323 zeros. The
  // largest, checked just before, has 17 significant digits and 292 zeros, 309 digits ahead of the
  // point.
  EXPECT_EQ(format_real(5e-324), "0." + std::string(323, '0') + "5");
}

}  // namespace
}  // namespace qel::engine

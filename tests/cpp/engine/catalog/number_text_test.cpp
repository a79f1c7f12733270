/*
 * Pins down how number texts become integers, unsigned integers and floats, and how floats become
 * integers. Table-driven cases feed literal texts to the readers, where an empty optional stands
 * for a refused text. Further cases switch off single flags of a NumberSyntax to show that a call
 * site can narrow the default grammar. The float reader is also compared with strtod on random
 * decimals, and the last test covers the conversion of floats to the int64 range.
 */
#include "engine/number_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>

namespace qel::engine {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// The reader takes the whole text or nothing, so a space on either side refuses it. The two limits
// are asymmetric: 9223372036854775808 is refused, yet the same digits after a minus sign are kMin
// and must be accepted, so a reader that builds the positive value in an int64_t first would fail
// here.
TEST(ReadInteger, AcceptsOnlySignedDigitRunsInRange) {
  struct Case {
    const char* text;
    std::optional<int64_t> expected;
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"+5", 5},
      {"-5", -5},
      {"-0", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"++5", std::nullopt},
      {"+-5", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
  };
  for (const Case& c : cases) {
    // The quotes in the message make leading, trailing and empty texts visible when a case fails.
    EXPECT_EQ(read_integer(c.text), c.expected) << "text: '" << c.text << "'";
  }
}

// The two sign flags are independent: with the plus sign switched off, -5 still reads as -5.
TEST(ReadInteger, SignPolicyIsPerSite) {
  NumberSyntax no_plus;
  no_plus.plus_sign = false;
  EXPECT_EQ(read_integer("+5", no_plus), std::nullopt);
  EXPECT_EQ(read_integer("-5", no_plus), -5);
  NumberSyntax no_minus;
  no_minus.minus_sign = false;
  EXPECT_EQ(read_integer("-5", no_minus), std::nullopt);
}

// The upper limit is 2^64 - 1, one more is refused instead of wrapping to 0. A minus sign is
// refused even under the default syntax, while a plus sign is accepted until its flag is cleared.
TEST(ReadUnsigned, SettingsGrammar) {
  struct Case {
    const char* text;
    std::optional<uint64_t> expected;
  } cases[] = {
      {"40", 40},
      {"+40", 40},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 40", std::nullopt},
      {"40 ", std::nullopt},
      {"4x", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_unsigned(c.text), c.expected) << "text: '" << c.text << "'";
  }
  NumberSyntax no_plus;
  no_plus.plus_sign = false;
  EXPECT_EQ(read_unsigned("+1", no_plus), std::nullopt);
}

// A digit is needed on at least one side of the point, so ".5" and "5." pass and "." fails.
// Out-of-range values are still numbers: too large gives infinity, too small gives zero. An
// exponent too long for an integer type must not wrap, and with a zero mantissa it still yields 0.
TEST(ReadFloat, GrammarAndSpecialValues) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<double> expected;
  } cases[] = {
      {"1", 1.0},
      {"1.5", 1.5},
      {"+1.5", 1.5},
      {"-1.5", -1.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"25e-1", 2.5},
      {"9223372036854775808", 9223372036854775808.0},
      {"1e400", inf},
      {"-1e400", -inf},
      {"123456789e99999999999999999999", inf},
      {"1e-400", 0.0},
      {"0.000e999999", 0.0},
      {"inf", inf},
      {"INF", inf},
      {"Infinity", inf},
      {"-inf", -inf},
      {"+infinity", inf},
      {"", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5.2", std::nullopt},
      {"infinit", std::nullopt},
      {"nanx", std::nullopt},
      {"0x1p3", std::nullopt},
      {"1,5", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<double> got = read_float(c.text);
    // Presence is asserted before the values, because the next step dereferences both optionals.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << "text: '" << c.text << "'";
    if (got) {
      EXPECT_EQ(*got, *c.expected) << "text: '" << c.text << "'";
    }
  }
  // NaN stays out of the table because it compares unequal to itself, so EXPECT_EQ could not
  // confirm it.
  std::optional<double> nan = read_float("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  // Underflow keeps its sign, and a subnormal rounds to the nearest.
  EXPECT_TRUE(std::signbit(*read_float("-1e-400")));
  // 4e-324 lies between 0 and the smallest subnormal, about 4.94e-324. It is past the midpoint of
  // about 2.47e-324, so it rounds up and not to zero.
  EXPECT_EQ(*read_float("4e-324"), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(*read_float("-0.0"), 0.0);
  // -0.0 == 0.0 holds, so the sign needs its own check.
  EXPECT_TRUE(std::signbit(*read_float("-0.0")));
}

TEST(ReadFloat, SitePolicies) {
  NumberSyntax strict;
  strict.plus_sign = false;
  strict.special_words = false;
  strict.overflow_to_infinity = false;
  strict.exponent = false;
  EXPECT_EQ(read_float("+1", strict), std::nullopt);
  EXPECT_EQ(read_float("inf", strict), std::nullopt);
  EXPECT_EQ(read_float("nan", strict), std::nullopt);
  EXPECT_EQ(read_float("1e3", strict), std::nullopt);
  EXPECT_EQ(read_float("-2.5", strict), -2.5);
  NumberSyntax no_overflow;
  no_overflow.overflow_to_infinity = false;
  EXPECT_EQ(read_float("1e400", no_overflow), std::nullopt);
  EXPECT_EQ(read_float("1e-400", no_overflow), 0.0);  // underflow is not overflow
}

// glibc's strtod rounds correctly; on texts of the shared grammar (which it
// also accepts) both must give the same float, out-of-range ones included.
TEST(ReadFloat, MatchesCorrectlyRoundedStrtodOnRandomDecimals) {
  // A fixed seed repeats the same texts on each run, so a failure can be reproduced.
  std::mt19937_64 rng(20261212);
  auto digits = [&](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out.push_back(static_cast<char>('0' + rng() % 10));
    return out;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    if (rng() % 2) text.push_back('-');
    int before = static_cast<int>(rng() % 25);
    int after = static_cast<int>(rng() % 25);
    // Guarantees at least one digit. With no digits before the point the text looks like ".123",
    // and with none after it may end in a bare point, as in "12.".
    if (before + after == 0) before = 1;
    text += digits(before);
    if (after > 0 || rng() % 4 == 0) text += "." + digits(after);
    // Exponents run from -350 to 349, wide enough to reach overflow, underflow and subnormals on
    // both readers.
    if (rng() % 2) text += "e" + std::to_string(static_cast<int>(rng() % 700) - 350);
    errno = 0;
    double expected = std::strtod(text.c_str(), nullptr);
    std::optional<double> got = read_float(text);
    ASSERT_TRUE(got) << text;
    // Compared apart from the value, since a negative text that underflows gives -0.0, which
    // equals 0.0.
    ASSERT_EQ(std::signbit(*got), std::signbit(expected)) << text;
    ASSERT_EQ(*got, expected) << text;
  }
}

// 2^63 does not fit an int64_t, so it saturates to kMax, while -2^63 is exactly kMin. Doubles just
// below 2^63 are 1024 apart, which makes 9223372036854774784 the largest one that converts without
// saturating. Fractions are cut towards zero: -2.9 gives -2.
TEST(FloatToInteger, SaturatesAndTruncates) {
  EXPECT_EQ(saturating_float_to_integer(1e300), kMax);
  EXPECT_EQ(saturating_float_to_integer(9223372036854775808.0), kMax);
  EXPECT_EQ(saturating_float_to_integer(-9223372036854775808.0), kMin);
  EXPECT_EQ(saturating_float_to_integer(-1e300), kMin);
  EXPECT_EQ(saturating_float_to_integer(std::numeric_limits<double>::infinity()), kMax);
  EXPECT_EQ(saturating_float_to_integer(-0.0), 0);
  EXPECT_EQ(saturating_float_to_integer(-2.9), -2);
  EXPECT_EQ(saturating_float_to_integer(9223372036854774784.0), 9223372036854774784);
  EXPECT_TRUE(is_integral_float(4.0));
  // Integral means without a fraction, not that the value fits an int64_t; 1e300 is far outside
  // that range.
  EXPECT_TRUE(is_integral_float(1e300));
  EXPECT_FALSE(is_integral_float(4.5));
  EXPECT_FALSE(is_integral_float(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(is_integral_float(std::nan("")));
}

}  // namespace
}  // namespace qel::engine

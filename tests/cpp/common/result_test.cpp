/*
 * Exercises Result through a chain of helpers, digit parsing feeding a sum feeding a check without
 * a value, so an error has to cross both macros unchanged before the tests read it.
 */
#include "common/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qel {
namespace {

struct TestError {
  std::string message;
};

Result<int, TestError> parse_digit(char c) {
  if (c < '0' || c > '9') return TestError{std::string("not a digit: ") + c};
  return c - '0';
}

Result<int, TestError> sum_digits(const std::string& text) {
  int total = 0;
  for (char c : text) {
    // Leaves the loop at the first bad character: "1x3" returns the error for 'x' and the 3 is
    // never parsed.
    QEL_ASSIGN_OR_RETURN(int digit, parse_digit(c));
    total += digit;
  }
  return total;
}

Result<void, TestError> check_all_digits(const std::string& text) {
  // Drops the sum and passes on only the error, from a Result<int> to a Result<void>.
  QEL_TRY(sum_digits(text));
  return {};
}

TEST(Result, PropagatesFirstErrorThroughMacros) {
  auto good = sum_digits("123");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 6);

  auto bad = sum_digits("1x3");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "not a digit: x");

  EXPECT_TRUE(check_all_digits("42"));
  auto failed = check_all_digits("4?");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "not a digit: ?");
}

TEST(Result, HoldsMoveOnlyValuesAndAmbiguousErrorsViaErr) {
  Result<std::unique_ptr<int>, TestError> owned = std::make_unique<int>(7);
  ASSERT_TRUE(owned);
  // The std::move lets the pointer be moved out, since a unique_ptr cannot be copied.
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 7);

  // When the error type converts to the value type, Err{} says which is meant.
  Result<std::string, std::string> text = Err{std::string("boom")};
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "boom");
  Result<std::string, std::string> fine = std::string("ok");
  EXPECT_EQ(*fine, "ok");
}

}  // namespace
}  // namespace qel

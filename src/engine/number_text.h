// Strict readers of decimal number texts, shared by every engine site that
// turns a text into a number: type affinity and DEFAULT literals, the engine's
// environment settings, and the expression and datetime code.
//
// The grammar is the same everywhere; what differs per site is passed in a
// NumberSyntax (whether "+" is accepted, whether the words inf, infinity and
// nan are numbers, whether a decimal beyond the float range becomes an
// infinity or is refused). Nothing is trimmed: a blank anywhere makes the text
// not a number. std::from_chars alone is not enough: it refuses "+", knows no
// per-site policy, and reports both overflow and underflow as one error
// without a value; these readers validate first and settle both cases
// (overflow to ±infinity, underflow to ±0 or the nearest subnormal).
//
// Pure functions; any number of threads may call them at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::engine {

struct NumberSyntax {
  bool plus_sign = true;   // a leading "+" is accepted
  bool minus_sign = true;  // a leading "-" is accepted (signed readers only)
  // After the optional sign, "inf", "infinity" and "nan" in any letter case
  // are floats (read_float only).
  bool special_words = true;
  // A finite decimal beyond the largest float gives ±infinity; when false it
  // does not read (read_float only).
  bool overflow_to_infinity = true;
  // An exponent "e"/"E", optional sign, one or more digits (read_float only).
  bool exponent = true;
};

// An optional sign, then one or more ASCII digits and nothing else, with a
// value in the signed 64-bit range. "007" -> 7, "+5" -> 5; "", "+", " 5",
// "1.0" and "9223372036854775808" do not read.
std::optional<int64_t> read_integer(std::string_view text, const NumberSyntax& syntax = {});

// An optional "+" (when the syntax allows it), then one or more ASCII digits
// and nothing else, with a value that fits in 64 unsigned bits.
std::optional<uint64_t> read_unsigned(std::string_view text, const NumberSyntax& syntax = {});

// An optional sign, then digits with an optional decimal point (at least one
// digit before or after it) and an optional exponent, or one of the special
// words. The value is the float nearest to the decimal number.
std::optional<double> read_float(std::string_view text, const NumberSyntax& syntax = {});

// Truncation toward zero, saturating: values at or above 2^63 give INT64_MAX,
// values below -2^63 give INT64_MIN. REQUIRES: !isnan(value).
int64_t saturating_float_to_integer(double value);

// True when the float is finite and value - trunc(value) == 0.
bool is_integral_float(double value);

// The ASCII digits 0-9 of the text, in order; everything else dropped.
std::string collect_ascii_digits(std::string_view text);

}  // namespace qel::engine

#include "engine/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

namespace qel::engine {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_ascii_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (size_t at = 0; at < text.size(); ++at) {
    if (ascii_lower(text[at]) != lower_word[at]) return false;
  }
  return true;
}

// Splits off an allowed sign; false when the sign is not allowed.
bool take_sign(std::string_view& text, const NumberSyntax& syntax, bool& negative) {
  negative = false;
  if (text.empty()) return true;
  if (text.front() == '+') {
    if (!syntax.plus_sign) return false;
    text.remove_prefix(1);
  } else if (text.front() == '-') {
    if (!syntax.minus_sign) return false;
    negative = true;
    text.remove_prefix(1);
  }
  return true;
}

// Accumulates a run of ASCII digits into `magnitude`; false on an empty run,
// a non-digit, or a value above `limit`.
bool read_digits(std::string_view digits, uint64_t limit, uint64_t& magnitude) {
  if (digits.empty()) return false;
  magnitude = 0;
  for (char c : digits) {
    if (!is_digit(c)) return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  return true;
}

}  // namespace

std::optional<int64_t> read_integer(std::string_view text, const NumberSyntax& syntax) {
  bool negative = false;
  if (!take_sign(text, syntax, negative)) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  if (!read_digits(text, negative ? kMaxPositive + 1 : kMaxPositive, magnitude)) return std::nullopt;
  if (negative) return static_cast<int64_t>(0 - magnitude);  // two's complement, INT64_MIN included
  return static_cast<int64_t>(magnitude);
}

std::optional<uint64_t> read_unsigned(std::string_view text, const NumberSyntax& syntax) {
  if (!text.empty() && text.front() == '+') {
    if (!syntax.plus_sign) return std::nullopt;
    text.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  if (!read_digits(text, std::numeric_limits<uint64_t>::max(), magnitude)) return std::nullopt;
  return magnitude;
}

std::optional<double> read_float(std::string_view text, const NumberSyntax& syntax) {
  bool negative = false;
  if (!take_sign(text, syntax, negative)) return std::nullopt;
  const double sign = negative ? -1.0 : 1.0;
  if (syntax.special_words) {
    if (equals_ignore_ascii_case(text, "inf") || equals_ignore_ascii_case(text, "infinity")) {
      return sign * std::numeric_limits<double>::infinity();
    }
    if (equals_ignore_ascii_case(text, "nan")) {
      return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
    }
  }

  // Validate the grammar and find where the first significant digit stands,
  // so that an out-of-range result can be told overflow from underflow.
  size_t at = 0;
  size_t integer_digits = 0;
  size_t fraction_digits = 0;
  // Decimal exponent of the first non-zero digit, before the written exponent.
  int64_t lead_exponent = 0;
  bool seen_nonzero = false;
  while (at < text.size() && is_digit(text[at])) {
    if (seen_nonzero) {
      ++lead_exponent;
    } else if (text[at] != '0') {
      seen_nonzero = true;
      lead_exponent = 0;
    }
    ++integer_digits;
    ++at;
  }
  if (at < text.size() && text[at] == '.') {
    ++at;
    int64_t position = 0;
    while (at < text.size() && is_digit(text[at])) {
      --position;
      if (!seen_nonzero && text[at] != '0') {
        seen_nonzero = true;
        lead_exponent = position;
      }
      ++fraction_digits;
      ++at;
    }
  }
  if (integer_digits + fraction_digits == 0) return std::nullopt;
  int64_t written_exponent = 0;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    if (!syntax.exponent) return std::nullopt;
    ++at;
    bool exponent_negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
      exponent_negative = text[at] == '-';
      ++at;
    }
    size_t exponent_start = at;
    constexpr int64_t kSaturated = int64_t{1} << 40;  // far beyond any float exponent
    while (at < text.size() && is_digit(text[at])) {
      if (written_exponent < kSaturated) written_exponent = written_exponent * 10 + (text[at] - '0');
      ++at;
    }
    if (at == exponent_start) return std::nullopt;
    if (exponent_negative) written_exponent = -written_exponent;
  }
  if (at != text.size()) return std::nullopt;

  double magnitude = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  std::from_chars_result res = std::from_chars(first, last, magnitude, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Only a non-zero mantissa gets here. Its decimal exponent decides:
    // overflow at the top of the range, underflow to zero at the bottom.
    int64_t decimal_exponent = lead_exponent + written_exponent;
    if (decimal_exponent >= 0) {
      if (!syntax.overflow_to_infinity) return std::nullopt;
      return sign * std::numeric_limits<double>::infinity();
    }
    return sign * 0.0;
  }
  if (res.ec != std::errc() || res.ptr != last) {
    // The grammar above is a subset of from_chars' own, so this is only a
    // guard.
    return std::nullopt;
  }
  return sign * magnitude;
}

int64_t saturating_float_to_integer(double value) {
  constexpr double kTwoPow63 = 9223372036854775808.0;
  if (value >= kTwoPow63) return std::numeric_limits<int64_t>::max();
  if (value < -kTwoPow63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(value));
}

bool is_integral_float(double value) { return std::isfinite(value) && value - std::trunc(value) == 0.0; }

std::string collect_ascii_digits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

}  // namespace qel::engine

#include "sql/real_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace qel::sql {

std::string shortest_real_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // Shortest round-trip digits come from the scientific form; positional
  // to_chars would print the exact binary value of large numbers
  // (1e300 as 1000000000000000052504...) instead of the shortest digits.
  char buffer[64];
  std::to_chars_result res = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<size_t>(res.ptr - buffer));

  std::string out;
  size_t at = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    at = 1;
  }
  size_t e_pos = sci.find('e');
  std::string digits;
  for (size_t i = at; i < e_pos; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  // digits d1 d2 ... dn stand for d1.d2...dn * 10^exponent.
  int32_t point = exponent + 1;  // digits before the decimal point
  int32_t count = static_cast<int32_t>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

}  // namespace qel::sql

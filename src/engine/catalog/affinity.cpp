#include "engine/catalog/affinity.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "engine/number_text.h"
#include "sql/real_text.h"

namespace qel::engine {

namespace {

// Order matters: the contains-rule takes the first row whose word occurs, so
// "DATE" (row 11) wins over "DATETIME" and "BLOB" over "CHAR".
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypeTable = {{
    {"INTEGER", "INTEGER"},
    {"INT", "INTEGER"},
    {"REAL", "REAL"},
    {"FLOAT", "REAL"},
    {"DOUBLE", "REAL"},
    {"BLOB", "BLOB"},
    {"NONE", "BLOB"},
    {"NUMERIC", "NUMERIC"},
    {"DECIMAL", "NUMERIC"},
    {"BOOLEAN", "NUMERIC"},
    {"DATE", "NUMERIC"},
    {"DATETIME", "NUMERIC"},
    {"TEXT", "TEXT"},
    {"CHAR", "TEXT"},
    {"CLOB", "TEXT"},
    {"VARCHAR", "TEXT"},
}};

enum class Affinity : uint8_t { Integer, Real, Numeric, Text, None };

Affinity affinity_of(std::string_view name) {
  if (name == "INTEGER") return Affinity::Integer;
  if (name == "REAL") return Affinity::Real;
  if (name == "NUMERIC") return Affinity::Numeric;
  if (name == "TEXT") return Affinity::Text;
  return Affinity::None;  // "BLOB" and every unknown name leave values alone
}

// The number reading of affinity: "+" and the special words allowed, a
// decimal beyond the float range becomes an infinity.
constexpr NumberSyntax kAffinitySyntax{};

// A finite integral real becomes an Integer (saturating); anything else stays.
Value integral_real_to_integer(double real) {
  if (is_integral_float(real)) return Value::integer(saturating_float_to_integer(real));
  return Value::real(real);
}

}  // namespace

std::string canonical_type(std::string_view declared_type) {
  std::string upper(declared_type);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const auto& [word, affinity] : kTypeTable) {
    if (upper == word) return std::string(affinity);
  }
  for (const auto& [word, affinity] : kTypeTable) {
    if (upper.find(word) != std::string::npos) return std::string(affinity);
  }
  return "TEXT";
}

Value apply_affinity(Value value, std::string_view affinity_name) {
  Affinity affinity = affinity_of(affinity_name);
  if (affinity == Affinity::None || value.is_null() || value.is_blob()) return value;
  switch (affinity) {
    case Affinity::Integer:
    case Affinity::Numeric:
      if (value.is_real()) return integral_real_to_integer(value.as_real());
      if (value.is_text()) {
        const std::string& text = value.as_text();
        if (std::optional<int64_t> integer = read_integer(text, kAffinitySyntax)) {
          return Value::integer(*integer);
        }
        if (std::optional<double> real = read_float(text, kAffinitySyntax)) {
          // NUMERIC keeps the float even when integral: "3.0" stays Real 3.0.
          if (affinity == Affinity::Numeric) return Value::real(*real);
          return integral_real_to_integer(*real);
        }
      }
      return value;
    case Affinity::Real:
      if (value.is_integer()) return Value::real(static_cast<double>(value.as_integer()));
      if (value.is_text()) {
        if (std::optional<double> real = read_float(value.as_text(), kAffinitySyntax)) {
          return Value::real(*real);
        }
      }
      return value;
    case Affinity::Text:
      if (value.is_integer()) return Value::text(std::to_string(value.as_integer()));
      if (value.is_real()) return Value::text(format_real(value.as_real()));
      return value;
    case Affinity::None: break;
  }
  return value;
}

std::string format_real(double value) {
  if (std::isnan(value)) return "0.0";
  if (std::isinf(value)) return value < 0 ? "-Inf" : "Inf";
  std::string text = sql::shortest_real_text(value);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

}  // namespace qel::engine

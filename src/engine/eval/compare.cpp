/*
 * Compares SQL values in two ways. order_values gives a total order for any pair, ranking by class
 * first and then by content. The compare functions answer a condition with True, False or Unknown,
 * coercing a text that meets a number before they fall back on the same class ranks. Both rest on
 * compare_values, which is meaningful only for two values of one class, so callers settle
 * differing classes beforehand.
 */
#include "engine/eval/compare.h"

#include <cmath>
#include <cstring>
#include <optional>

#include "engine/catalog/affinity.h"
#include "engine/number_text.h"

namespace qel::engine {

namespace {

// memcmp promises only the sign of its result, not its size; this brings it to -1, 0 or 1.
int sign_of(int c) { return (c > 0) - (c < 0); }

template <class Bytes>
int compare_bytes(const Bytes& a, const Bytes& b) {
  const size_t common = std::min(a.size(), b.size());
  // An empty value may have a null data pointer, which memcmp must not be given even for zero
  // bytes.
  if (common > 0) {
    const int c = std::memcmp(a.data(), b.data(), common);
    if (c != 0) return sign_of(c);
  }
  // With an equal common part the shorter value sorts first: "ab" comes before "abc". Bytes
  // compare as unsigned, with no locale or case folding.
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

int compare_reals(double a, double b) {
  if (a < b) return -1;
  if (a > b) return 1;
  return 0;  // equal, or a NaN on either side
}

// The number grammars of comparison coercion: the strict integer reader and
// the float reader with the inf/infinity/nan words.
std::optional<int64_t> read_integer_text(const std::string& text) { return read_integer(text); }
std::optional<double> read_float_text(const std::string& text) { return read_float(text); }

}  // namespace

// The numbers are ranks: NULL, then numbers, then text, then blobs. Integer and Real share a rank
// so that they compare by magnitude.
uint8_t value_class(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return 0;
    case Value::Kind::Integer:
    case Value::Kind::Real: return 1;
    case Value::Kind::Text: return 2;
    case Value::Kind::Blob: return 3;
  }
  return 0;
}

// Avoids converting the integer to double, which would round above 2^53: 9007199254740993 would
// become 9007199254740992.0 and wrongly tie with it. Here the real is cut to an integer instead,
// and the result is 1.
int compare_integer_real(int64_t integer, double real) {
  if (std::isnan(real)) return 0;
  // -2^63 is exactly representable; 2^63 is the first real above every integer.
  if (real < -9223372036854775808.0) return 1;
  if (real >= 9223372036854775808.0) return -1;
  const double whole = std::trunc(real);
  // |whole| < 2^63 here, so the conversion is exact and defined.
  const int64_t whole_int = static_cast<int64_t>(whole);
  if (integer < whole_int) return -1;
  if (integer > whole_int) return 1;
  // Whole parts are equal, so the cut-off fraction decides. For 3 against 3.5 it is 0.5, so the
  // integer is smaller; for -3 against -3.5 it is -0.5, so the integer is larger.
  const double fraction = real - whole;
  if (fraction > 0) return -1;
  if (fraction < 0) return 1;
  return 0;
}

// Pairs of different classes fall through to 0, as two NULLs do, so a 0 means equality only when
// the caller has compared the classes first.
int compare_values(const Value& a, const Value& b) {
  using K = Value::Kind;
  const K ka = a.kind();
  const K kb = b.kind();
  if (ka == K::Integer && kb == K::Integer) {
    return a.as_integer() < b.as_integer() ? -1 : (a.as_integer() > b.as_integer() ? 1 : 0);
  }
  if (ka == K::Integer && kb == K::Real) return compare_integer_real(a.as_integer(), b.as_real());
  // The helper takes the integer first, so the operands are swapped and the sign turned back.
  if (ka == K::Real && kb == K::Integer) return -compare_integer_real(b.as_integer(), a.as_real());
  if (ka == K::Real && kb == K::Real) return compare_reals(a.as_real(), b.as_real());
  if (ka == K::Text && kb == K::Text) return compare_bytes(a.as_text(), b.as_text());
  if (ka == K::Blob && kb == K::Blob) return compare_bytes(a.as_blob(), b.as_blob());
  return 0;
}

int order_values(const Value& a, const Value& b) {
  const uint8_t ca = value_class(a);
  const uint8_t cb = value_class(b);
  if (ca != cb) return ca < cb ? -1 : 1;
  if (ca == 1) {
    // compare_values reports 0 for NaN against any number, which would make NaN tie with both 1
    // and 2 and break sorting. NaN is therefore placed before all other numbers, and two NaNs tie.
    const bool nan_a = a.is_real() && std::isnan(a.as_real());
    const bool nan_b = b.is_real() && std::isnan(b.as_real());
    if (nan_a || nan_b) return nan_a == nan_b ? 0 : (nan_a ? -1 : 1);
  }
  return compare_values(a, b);
}

CompareOp compare_op_of(std::string_view op) {
  // Called per row and condition: decided on length and bytes, no string compares.
  if (op.size() == 1) {
    switch (op[0]) {
      case '=': return CompareOp::Eq;
      case '<': return CompareOp::Lt;
      case '>': return CompareOp::Gt;
      default: return CompareOp::Unsupported;
    }
  }
  if (op.size() == 2) {
    if (op[1] == '=') {
      switch (op[0]) {
        case '=': return CompareOp::Eq;
        case '!': return CompareOp::Ne;
        case '<': return CompareOp::Le;
        case '>': return CompareOp::Ge;
        default: break;
      }
    } else if (op[0] == '<' && op[1] == '>') {
      return CompareOp::Ne;
    }
  }
  return CompareOp::Unsupported;
}

namespace {

bool is_number(const Value& value) { return value.is_integer() || value.is_real(); }

}  // namespace

// Takes references and copies nothing unless a text meets a number. It must give the same answers
// as compare_with, so a change to the rules in one belongs in the other too.
Truth compare_borrowed(CompareOp op, const Value& left, const Value& right) {
  // Two integers, the scans' usual case, straight to the order.
  if (left.is_integer() && right.is_integer()) {
    const int64_t a = left.as_integer();
    const int64_t b = right.as_integer();
    return truth_of_order(op, a < b ? -1 : (a > b ? 1 : 0));
  }
  // Two texts, the usual text filter: their bytes, and for (in)equality
  // their lengths first.
  if (left.is_text() && right.is_text()) {
    const std::string& a = left.as_text();
    const std::string& b = right.as_text();
    // Texts of different length cannot be equal, so the bytes need not be read. Ordering operators
    // do need them.
    if ((op == CompareOp::Eq || op == CompareOp::Ne) && a.size() != b.size()) {
      return op == CompareOp::Ne ? Truth::True : Truth::False;
    }
    return truth_of_order(op, compare_bytes(a, b));
  }
  if ((left.is_text() && is_number(right)) || (right.is_text() && is_number(left))) {
    // Coercion overwrites an operand, so this case goes to the function that owns copies of both.
    return compare_with(op, left, right);
  }
  if (left.is_null() || right.is_null()) return Truth::Unknown;
  const uint8_t cl = value_class(left);
  const uint8_t cr = value_class(right);
  return truth_of_order(op, cl != cr ? (cl < cr ? -1 : 1) : compare_values(left, right));
}

// Both sides are known to be text, so neither NULL handling nor coercion applies.
Truth compare_texts(CompareOp op, std::string_view left, std::string_view right) {
  return truth_of_order(op, compare_bytes(left, right));
}

// The operands are taken by value because coercion may replace one of them. NULL is settled first
// and gives Unknown whatever the operator.
Truth compare_with(CompareOp op, Value left, Value right) {
  if (left.is_null() || right.is_null()) return Truth::Unknown;
  // A text meeting a number takes the number's grammar; failing, it stays text.
  auto coerce = [](Value& text, const Value& number) {
    if (!text.is_text()) return;
    if (number.is_integer()) {
      if (std::optional<int64_t> v = read_integer_text(text.as_text())) text = Value::integer(*v);
    } else if (number.is_real()) {
      if (std::optional<double> v = read_float_text(text.as_text())) text = Value::real(*v);
    }
  };
  // At most one of these calls changes anything, since it needs a text on one side and a number on
  // the other. The text '5' against the integer 5 becomes 5 and ties; 'abc' stays text and ranks
  // above the number by class.
  coerce(left, right);
  coerce(right, left);
  const uint8_t cl = value_class(left);
  const uint8_t cr = value_class(right);
  return truth_of_order(op, cl != cr ? (cl < cr ? -1 : 1) : compare_values(left, right));
}

Truth compare_op(std::string_view op, Value left, Value right) {
  return compare_with(compare_op_of(op), std::move(left), std::move(right));
}

// A value that is not a number gives an empty string, not an error.
std::string number_as_text(const Value& value) {
  if (value.is_integer()) return std::to_string(value.as_integer());
  if (value.is_real()) return format_real(value.as_real());
  return std::string();
}

}  // namespace qel::engine

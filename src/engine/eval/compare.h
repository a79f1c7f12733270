// Value order: the coercing comparison of WHERE conditions and IN lists
// (`compare_op`), the per-kind order `compare_values`, and the total order
// every ordering context uses (ORDER BY, MIN/MAX, the group sort, OrderedKey).
//
// Two orders exist on purpose:
//  - `compare_values` is the comparison SQL conditions see. A NaN compares
//    equal to every number there, so `x = NaN` holds for every numeric x.
//  - `order_values` is a strict weak order over every value: class first
//    (NULL, numbers, Text, Blob), then within numbers NaN equal to NaN and
//    below every other number, everything else as `compare_values`. Sorting
//    and ordered maps must use it: "NaN equals everything" is not transitive
//    (1 = NaN = 2 but 1 < 2), which makes std::sort undefined and would make
//    MIN/MAX over a scan disagree with MIN/MAX over the ordered index.
//
// Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/value.h"

namespace qel::engine {

// Three-valued truth of conditions; the byte values are stable.
enum class Truth : uint8_t { False = 0, True = 1, Unknown = 2 };

// Null 0, Integer and Real 1, Text 2, Blob 3.
uint8_t value_class(const Value& value);

// -1, 0 or 1. Integer against Real exactly; a NaN equals every number;
// Text and Blob bytewise; any other pair (Null, mixed classes) equal.
int compare_values(const Value& a, const Value& b);

// The ordering-context total order (see the file comment): -1, 0 or 1.
int order_values(const Value& a, const Value& b);

// Integer against Real, exactly: -1, 0 or 1 for integer <, =, > real.
// A NaN compares equal here (WHERE semantics).
int compare_integer_real(int64_t integer, double real);

// The comparison operators a condition can carry.
enum class CompareOp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge, Unsupported };
// "=", "==", "!=", "<>", "<", "<=", ">", ">=" in any letter case (they have no
// letters); anything else is Unsupported.
CompareOp compare_op_of(std::string_view op);

// The truth of `op` for an order (-1, 0, 1) of its left operand against its
// right; Unsupported is unknown. Inline: the scans' filters call it per row.
inline Truth truth_of_order(CompareOp op, int order) {
  switch (op) {
    case CompareOp::Eq: return order == 0 ? Truth::True : Truth::False;
    case CompareOp::Ne: return order != 0 ? Truth::True : Truth::False;
    case CompareOp::Lt: return order < 0 ? Truth::True : Truth::False;
    case CompareOp::Le: return order <= 0 ? Truth::True : Truth::False;
    case CompareOp::Gt: return order > 0 ? Truth::True : Truth::False;
    case CompareOp::Ge: return order >= 0 ? Truth::True : Truth::False;
    case CompareOp::Unsupported: break;
  }
  return Truth::Unknown;
}

// Coerces a number and a text against each other (the text read by the
// integer grammar against an Integer, by the float grammar against a Real),
// then orders by class and compare_values. NULL on either side is unknown.
Truth compare_op(std::string_view op, Value left, Value right);
Truth compare_with(CompareOp op, Value left, Value right);
// The same without taking the values: copies only when a text must be
// coerced to a number.
Truth compare_borrowed(CompareOp op, const Value& left, const Value& right);

// compare_borrowed for two Text values given as their bytes.
Truth compare_texts(CompareOp op, std::string_view left, std::string_view right);

// Integer in decimal, Real as format_real, anything else "".
std::string number_as_text(const Value& value);

}  // namespace qel::engine

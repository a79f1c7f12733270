// OrderByKey: one row's sort key for one ORDER BY term.
//
// Keys order by value class (NULL, numbers, Text, Blob), then by the
// ordering contexts' total order (order_values: NaN equal to NaN and below
// every other number); a descending key reverses the whole comparison, so
// NULLs come first ascending and last descending. A key written
// datetime(column) sorts by datetime() of the value, NULL when not a date.
#pragma once

#include <cstdint>

#include "common/value.h"

namespace qel::engine {

struct OrderByKey {
  uint8_t cls = 0;
  Value value;
  bool descending = false;
};

OrderByKey order_by_key_of(const Value& value, bool descending, bool datetime);
// -1, 0 or 1, the descending flag of `a` applied.
int compare_order_by_keys(const OrderByKey& a, const OrderByKey& b);

}  // namespace qel::engine

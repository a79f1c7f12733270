/*
 * Builds and compares ORDER BY keys; any datetime conversion is done once, when the key is built,
 * so comparisons use ready values.
 */
#include "engine/eval/order_by_key.h"

#include "engine/eval/compare.h"
#include "engine/eval/datetime.h"

namespace qel::engine {

OrderByKey order_by_key_of(const Value& value, bool descending, bool datetime) {
  OrderByKey key;
  key.value = datetime ? datetime_of_value(value) : value;
  // Taken after conversion, so a non-date gets the NULL class.
  key.cls = value_class(key.value);
  key.descending = descending;
  return key;
}

int compare_order_by_keys(const OrderByKey& a, const OrderByKey& b) {
  const int order = order_values(a.value, b.value);  // class first, then within the class
  return a.descending ? -order : order;
}

}  // namespace qel::engine

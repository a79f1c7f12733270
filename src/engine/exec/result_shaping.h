// Result shaping: gathered rows (already past the WHERE) into a SELECT's
// output.
//
// `finish_rows`, in this order: ORDER BY (a stable sort on up to two keys);
// LIMIT 0 gives the columns and no rows; "rowid" bound when selected; OFFSET
// drops rows; LIMIT keeps rows; projection. Negative LIMIT or OFFSET, like an
// absent one, changes nothing.
//
// "rowid" means two things: in ORDER BY it sorts by a column named exactly
// "vec_label" when the table has one (whatever its declaration), else by the
// row key (`sort_column_for`); in the output it reads vec_label only on tables
// that declare vec_label INTEGER PRIMARY KEY (`bind_rowid_alias`).
//
// `aggregate_rows`: COUNT(*), SUM, MIN or MAX over every gathered row, one
// output row (none under LIMIT 0; OFFSET never removes it).
//  - SUM adds Integers and strict-integer Texts exactly in 64 bits and fails
//    with Operational "integer overflow" when the sum leaves that range; a
//    Real, or a Text that reads only as a float, switches to compensated
//    (Neumaier) float summation starting from the exact integer sum. Other
//    Texts and Blobs count as 0. NULL when nothing but NULLs.
//  - MIN and MAX rank by class (numbers, Text, Blob), then by the total
//    order (NaN below every number); ties keep the earlier value, returned
//    exactly as stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/engine_error.h"
#include "engine/eval/order_by_key.h"
#include "engine/eval/row_context.h"
#include "engine/exec/select_output.h"
#include "engine/plan/planner.h"
#include "engine/scan/table_scan.h"

namespace qel::engine {

SelectOutput finish_rows(std::vector<RowContext> rows, const SelectPlan& plan,
                         const std::vector<std::string>& table_columns, std::optional<int64_t> limit,
                         std::optional<int64_t> offset, bool has_vec_label_key);
// finish_rows for rows already in ORDER BY order (at least the first
// OFFSET + LIMIT of them, as sort_rows would place them): no sort.
SelectOutput finish_sorted_rows(std::vector<RowContext> rows, const SelectPlan& plan,
                                const std::vector<std::string>& table_columns, std::optional<int64_t> limit,
                                std::optional<int64_t> offset, bool has_vec_label_key);

// Stable sort by the plan's ORDER BY keys (nothing without a first key).
void sort_rows(std::vector<RowContext>& rows, const SelectPlan& plan, const std::vector<std::string>& table_columns);
// The same, where only the first `keep` rows of the result are needed: those
// rows come out exactly as the full stable sort would put them, the order of
// the rest is unspecified.
void sort_rows_prefix(std::vector<RowContext>& rows, const SelectPlan& plan,
                      const std::vector<std::string>& table_columns, size_t keep);

std::string sort_column_for(const std::vector<std::string>& table_columns, const std::string& column);
// The plan's ORDER BY terms (at least one) into a bounded sort's arguments.
void set_top_rows_order(TopRowsArgs& args, const SelectPlan& plan, const std::vector<std::string>& table_columns);

struct SortKeyPair {
  OrderByKey first;
  std::optional<OrderByKey> second;
};
SortKeyPair sort_key_pair(const RowContext& row, const std::string& first_column, const sql::OrderByTerm& first,
                          const std::string* second_column, const sql::OrderByTerm* second);

// The SUM accumulator, exposed for the grouped paths.
class SumAccumulator {
 public:
  // False (and the accumulator unchanged) on integer overflow.
  bool add(const Value& value);
  Value result() const;

 private:
  void enter_real_mode();
  void add_real(double x);

  bool seen_ = false;
  bool real_mode_ = false;
  int64_t integer_sum_ = 0;
  double real_sum_ = 0.0;
  double compensation_ = 0.0;
};

// COUNT(*), SUM, MIN or MAX folded over rows one at a time, as
// aggregate_rows computes it over a list: a scan feeds it the rows its
// WHERE keeps and holds none of them.
class AggregateFold {
 public:
  AggregateFold(const std::string& function, const std::optional<std::string>& column);
  // False once SUM has left the 64-bit range; later rows change nothing.
  bool add(const RowContext& row);
  // The one output row (none under LIMIT 0, where an overflow is no error).
  Result<SelectOutput, EngineError> output(std::optional<int64_t> limit,
                                           const std::optional<std::string>& output_name) const;

 private:
  enum class Kind : uint8_t { Count, Sum, Min, Max, None };
  Kind kind_;
  std::string function_;
  std::string column_;
  uint64_t count_ = 0;
  SumAccumulator sum_;
  std::optional<Value> best_;
  bool overflowed_ = false;
};

Result<SelectOutput, EngineError> aggregate_rows(const std::string& function, const std::optional<std::string>& column,
                                                 const std::vector<RowContext>& rows, std::optional<int64_t> limit,
                                                 const std::optional<std::string>& output_name);

inline constexpr const char* kIntegerOverflowMessage = "integer overflow";

}  // namespace qel::engine

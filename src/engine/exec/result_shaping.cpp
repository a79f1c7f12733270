/*
 * Turns gathered rows into a statement's output along one of two paths. Plain selects are sorted,
 * cut by OFFSET and LIMIT, and then projected, in that order, because projection consumes the rows
 * and a sort column need not be in the select list. Aggregates are folded row by row into a single
 * value that becomes a one-row output. Both paths fill in the column names before they look at
 * LIMIT 0, so an empty result still has its header.
 */
#include "engine/exec/result_shaping.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "engine/eval/compare.h"
#include "engine/eval/index_keys.h"
#include "engine/exec/projection.h"
#include "engine/number_text.h"

namespace qel::engine {

namespace {

struct DecoratedRow {
  SortKeyPair keys;
  size_t index;  // the gathered position: the tie-break that makes the sort stable
};

// Orders by the first key, then the second when both rows have one, then the gathered position.
// DESC is already built into the keys by order_by_key_of, so nothing is negated here.
bool decorated_less(const DecoratedRow& a, const DecoratedRow& b) {
  int c = compare_order_by_keys(a.keys.first, b.keys.first);
  if (c == 0 && a.keys.second && b.keys.second) c = compare_order_by_keys(*a.keys.second, *b.keys.second);
  if (c != 0) return c < 0;
  return a.index < b.index;
}

// A column the row lacks reads as NULL, so it sorts where NULLs sort. The reference points into
// the row or at the static NULL, and must not outlive the row.
const Value& column_or_null(const RowContext& row, const std::string& column) {
  static const Value kNull;
  const Value* value = row.find(column);
  return value ? *value : kNull;
}

// Whether the rows are already in the order of the keys, ties in their
// gathered order (so that the stable sort would leave them as they are),
// compared on the rows' own values: what comparing the keys of
// order_by_key_of gives when no term is a datetime one.
bool rows_in_order(const std::vector<RowContext>& rows, const std::string& first_column, const sql::OrderByTerm& first,
                   const std::string& second_column, const sql::OrderByTerm* second) {
  for (size_t i = 1; i < rows.size(); ++i) {
    int c = order_values(column_or_null(rows[i - 1], first_column), column_or_null(rows[i], first_column));
    // For DESC the sign is flipped: 5 before 3 compares positive, becomes negative, and counts as
    // in order.
    if (first.descending) c = -c;
    if (c == 0 && second != nullptr) {
      c = order_values(column_or_null(rows[i - 1], second_column), column_or_null(rows[i], second_column));
      if (second->descending) c = -c;
    }
    // Equal neighbours pass, since the gathered order already settles ties. Checking neighbours is
    // enough because the order is transitive.
    if (c > 0) return false;
  }
  return true;
}

// Puts the first `keep` rows in their final places and keeps the vector's size. It first tries to
// prove that no move is needed, then sorts small key records instead of the rows, and moves each
// row once at the end.
void sort_rows_impl(std::vector<RowContext>& rows, const SelectPlan& plan,
                    const std::vector<std::string>& table_columns, size_t keep) {
  if (!plan.order_by[0] || rows.size() < 2) return;
  const sql::OrderByTerm& first = *plan.order_by[0];
  const std::string first_column = sort_column_for(table_columns, first.column);
  const sql::OrderByTerm* second = plan.order_by[1] ? &*plan.order_by[1] : nullptr;
  const std::string second_column = second ? sort_column_for(table_columns, second->column) : std::string();
  // Rows that arrive in order (an ordered index walk gives them so) stay
  // where they are; without a datetime key that is seen without building
  // a key per row.
  if (!first.datetime && (second == nullptr || !second->datetime) &&
      rows_in_order(rows, first_column, first, second_column, second)) {
    return;
  }

  std::vector<DecoratedRow> decorated;
  decorated.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    decorated.push_back({sort_key_pair(rows[i], first_column, first, second ? &second_column : nullptr, second), i});
  }
  // Rows that arrive in order (an ordered index walk gives them so) stay
  // where they are.
  if (std::is_sorted(decorated.begin(), decorated.end(), decorated_less)) return;
  // The index tie-break makes the order strict and total, so a partial sort
  // of the first `keep` rows equals the prefix of a stable full sort.
  if (keep < decorated.size()) {
    // With 1000 rows and keep = 5 this places five entries and leaves the other 995 unordered.
    // keep = 0 places none.
    std::partial_sort(decorated.begin(), decorated.begin() + static_cast<ptrdiff_t>(keep), decorated.end(),
                      decorated_less);
  } else {
    std::sort(decorated.begin(), decorated.end(), decorated_less);
  }
  // Rows past `keep` are in no particular order: they are about to be dropped.
  const size_t placed = std::min(keep, decorated.size());
  std::vector<RowContext> sorted;
  sorted.reserve(rows.size());
  std::vector<uint8_t> taken(rows.size(), 0);
  for (size_t i = 0; i < placed; ++i) {
    sorted.push_back(std::move(rows[decorated[i].index]));
    taken[decorated[i].index] = 1;
  }
  // Rows that were not placed follow in gathered order, so none is lost. After a full sort the
  // second condition ends the loop at once.
  for (size_t i = 0; i < rows.size() && placed < rows.size(); ++i) {
    if (!taken[i]) sorted.push_back(std::move(rows[i]));
  }
  rows = std::move(sorted);
}

// Absent, zero and negative values all give 0, which callers read as "no offset" or "no limit".
// LIMIT 0 therefore has to be tested on the original value.
size_t limit_count(std::optional<int64_t> value) { return value && *value > 0 ? static_cast<size_t>(*value) : 0; }

}  // namespace

// Maps "rowid", matched exactly, to the column that holds it: with columns id and vec_label it
// gives "vec_label", with id alone "_rowkey". Other names pass through unchecked.
std::string sort_column_for(const std::vector<std::string>& table_columns, const std::string& column) {
  if (column != "rowid") return column;
  const bool has_vec_label = std::find(table_columns.begin(), table_columns.end(), "vec_label") != table_columns.end();
  return has_vec_label ? "vec_label" : "_rowkey";
}

// Requires plan.order_by[0] to be set, as it is dereferenced without a test. The reset clears a
// second term left from earlier use of the same args.
void set_top_rows_order(TopRowsArgs& args, const SelectPlan& plan, const std::vector<std::string>& table_columns) {
  args.first_column = sort_column_for(table_columns, plan.order_by[0]->column);
  args.first = *plan.order_by[0];
  args.second.reset();
  if (plan.order_by[1]) {
    args.second.emplace(sort_column_for(table_columns, plan.order_by[1]->column), *plan.order_by[1]);
  }
}

// second_column must be non-null whenever second is. Without a second term the pair's second key
// stays empty and decorated_less skips it.
SortKeyPair sort_key_pair(const RowContext& row, const std::string& first_column, const sql::OrderByTerm& first,
                          const std::string* second_column, const sql::OrderByTerm* second) {
  SortKeyPair pair;
  pair.first = order_by_key_of(column_or_null(row, first_column), first.descending, first.datetime);
  if (second != nullptr) {
    pair.second = order_by_key_of(column_or_null(row, *second_column), second->descending, second->datetime);
  }
  return pair;
}

void sort_rows(std::vector<RowContext>& rows, const SelectPlan& plan, const std::vector<std::string>& table_columns) {
  sort_rows_impl(rows, plan, table_columns, rows.size());
}

void sort_rows_prefix(std::vector<RowContext>& rows, const SelectPlan& plan,
                      const std::vector<std::string>& table_columns, size_t keep) {
  sort_rows_impl(rows, plan, table_columns, keep);
}

namespace {

SelectOutput finish_rows_impl(std::vector<RowContext> rows, const SelectPlan& plan,
                              const std::vector<std::string>& table_columns, std::optional<int64_t> limit,
                              std::optional<int64_t> offset, bool has_vec_label_key, bool sorted) {
  const size_t skip = limit_count(offset);
  const size_t take = limit_count(limit);
  if (plan.order_by[0] && !sorted) {
    // Only the rows OFFSET and LIMIT leave need their final places.
    size_t keep = rows.size();
    // With 10 rows, OFFSET 2 LIMIT 3 gives keep = 5. If the window reaches past the last row, all
    // rows are sorted. Testing take against the remainder avoids overflow in skip + take.
    if (take > 0 && skip <= rows.size() && take <= rows.size() - skip) keep = skip + take;
    if (limit && *limit == 0) keep = 0;
    sort_rows_prefix(rows, plan, table_columns, keep);
  }
  SelectOutput output;
  output.columns = projection_column_names(plan.columns, table_columns);
  if (limit && *limit == 0) return output;
  // bind_rowid_alias runs inside the projection, for the rows that remain:
  // binding it on dropped rows would change nothing anyone sees.
  if (skip > 0) rows.erase(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(std::min(skip, rows.size())));
  if (take > 0 && rows.size() > take) rows.resize(take);
  output.rows = project_named_columns(std::move(rows), plan.columns, table_columns, has_vec_label_key);
  return output;
}

}  // namespace

SelectOutput finish_rows(std::vector<RowContext> rows, const SelectPlan& plan,
                         const std::vector<std::string>& table_columns, std::optional<int64_t> limit,
                         std::optional<int64_t> offset, bool has_vec_label_key) {
  return finish_rows_impl(std::move(rows), plan, table_columns, limit, offset, has_vec_label_key, false);
}

SelectOutput finish_sorted_rows(std::vector<RowContext> rows, const SelectPlan& plan,
                                const std::vector<std::string>& table_columns, std::optional<int64_t> limit,
                                std::optional<int64_t> offset, bool has_vec_label_key) {
  return finish_rows_impl(std::move(rows), plan, table_columns, limit, offset, has_vec_label_key, true);
}

// Carries the integer total over as the starting real sum. No code here leaves real mode, so one
// real value makes the whole result real.
void SumAccumulator::enter_real_mode() {
  real_mode_ = true;
  real_sum_ = static_cast<double>(integer_sum_);
  compensation_ = 0.0;
}

// Compensated (Neumaier) summation: the low bits lost in t are recovered from the operand of
// smaller magnitude and collected apart. Adding 1e16, 1 and -1e16 leaves real_sum_ at 0 and
// compensation_ at 1, so result() gives 1 where a plain sum gives 0. Compiler options that
// reassociate floating-point arithmetic would defeat this.
void SumAccumulator::add_real(double x) {
  const double t = real_sum_ + x;
  if (std::fabs(real_sum_) >= std::fabs(x)) {
    compensation_ += (real_sum_ - t) + x;
  } else {
    compensation_ += (x - t) + real_sum_;
  }
  real_sum_ = t;
}

// Returns false when the integer total would overflow, leaving that total unchanged. NULL is
// skipped before seen_ is set. A blob, or text that neither reader accepts, adds 0 but does set
// seen_, so a sum over such values alone is 0 and not NULL.
bool SumAccumulator::add(const Value& value) {
  std::optional<int64_t> exact;
  double x = 0.0;
  bool is_real = false;
  switch (value.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Integer: exact = value.as_integer(); break;
    case Value::Kind::Real:
      x = value.as_real();
      is_real = true;
      break;
    case Value::Kind::Text:
      // The integer reading is tried first, so integer text keeps the sum exact and does not force
      // real mode.
      if ((exact = read_integer(value.as_text()))) break;
      if (std::optional<double> real = read_float(value.as_text())) {
        x = *real;
        is_real = true;
      }
      break;
    case Value::Kind::Blob: break;
  }
  // The switch must come before the addition, so that add_real starts from the integer total.
  if (is_real && !real_mode_) enter_real_mode();
  if (real_mode_) {
    add_real(exact ? static_cast<double>(*exact) : x);
  } else {
    int64_t sum;
    if (__builtin_add_overflow(integer_sum_, exact.value_or(0), &sum)) return false;
    integer_sum_ = sum;
  }
  seen_ = true;
  return true;
}

Value SumAccumulator::result() const {
  if (!seen_) return Value();
  if (real_mode_) return Value::real(real_sum_ + compensation_);
  return Value::integer(integer_sum_);
}

// Function names are matched in lower case. Any other name becomes Kind::None, which accepts rows
// without using them and ends as NULL.
AggregateFold::AggregateFold(const std::string& function, const std::optional<std::string>& column)
    : kind_(function == "count" ? Kind::Count
            : function == "sum" ? Kind::Sum
            : function == "min" ? Kind::Min
            : function == "max" ? Kind::Max
                                : Kind::None),
      function_(function),
      column_(column.value_or(std::string())) {}

// False means that SUM overflowed and further rows are pointless. The caller may just stop,
// because overflowed_ makes output() report the error. Count counts rows without looking at the
// column.
bool AggregateFold::add(const RowContext& row) {
  switch (kind_) {
    case Kind::Count: ++count_; return true;
    case Kind::Sum: {
      const Value* value = row.find(column_);
      if (value != nullptr && !sum_.add(*value)) {
        overflowed_ = true;
        return false;
      }
      return true;
    }
    case Kind::Min:
    case Kind::Max: {
      const Value* value = row.find(column_);
      // Skipping NULLs leaves best_ empty for no rows or all-NULL input, and output() then gives
      // NULL.
      if (value == nullptr || value->is_null()) return true;
      if (!best_) {
        best_ = *value;
        return true;
      }
      // Ties keep the earlier value.
      const int order = order_values(*value, *best_);
      if (kind_ == Kind::Min ? order < 0 : order > 0) best_ = *value;
      return true;
    }
    case Kind::None: return true;
  }
  return true;
}

Result<SelectOutput, EngineError> AggregateFold::output(std::optional<int64_t> limit,
                                                        const std::optional<std::string>& output_name) const {
  SelectOutput output;
  if (kind_ == Kind::Count) {
    output.columns.push_back(output_name.value_or("COUNT(*)"));
  } else {
    std::string upper = function_;
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    // For "sum" over price the header is "SUM(price)". output_name is used for COUNT alone.
    output.columns.push_back(upper + "(" + column_ + ")");
  }
  if (limit && *limit == 0) return output;
  // Tested after the LIMIT 0 return, so a query that asks for no rows does not fail on an
  // overflow.
  if (overflowed_) return EngineError::operational(kIntegerOverflowMessage);
  Value result;
  switch (kind_) {
    case Kind::Count: result = Value::integer(static_cast<int64_t>(count_)); break;
    case Kind::Sum: result = sum_.result(); break;
    case Kind::Min:
    case Kind::Max:
      if (best_) result = *best_;
      break;
    case Kind::None: break;
  }
  // There is one row even when no input row was folded: COUNT gives 0 and the other functions
  // NULL.
  output.rows.push_back(OutputRow{std::move(result)});
  return output;
}

Result<SelectOutput, EngineError> aggregate_rows(const std::string& function, const std::optional<std::string>& column,
                                                 const std::vector<RowContext>& rows, std::optional<int64_t> limit,
                                                 const std::optional<std::string>& output_name) {
  AggregateFold fold(function, column);
  // LIMIT 0 gives the column without computing anything, an overflow included.
  if (!(limit && *limit == 0)) {
    for (const RowContext& row : rows) {
      if (!fold.add(row)) break;
    }
  }
  return fold.output(limit, output_name);
}

}  // namespace qel::engine

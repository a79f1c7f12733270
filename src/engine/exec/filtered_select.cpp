#include "engine/exec/filtered_select.h"

#include <algorithm>
#include <limits>

#include "absl/container/flat_hash_set.h"
#include "engine/eval/expr_eval.h"
#include "engine/exec/projection.h"
#include "engine/exec/result_shaping.h"
#include "engine/exec/table_scan.h"

namespace qel::engine {

namespace {

// The candidate records of a column-index lookup in ascending rowid order:
// an inline record decoded straight from its leaf, an overflow record kept
// until the walk has filled its buffer. Decoding errors wait in their entry,
// so that only the records a caller goes on to read can fail it.
class CandidateSink final : public store::EntrySink {
 public:
  struct Entry {
    int64_t rowid = 0;
    std::optional<Result<RowContext, EngineError>> row;  // none: overflow, not decoded yet
    store::Bytes overflow;
  };

  CandidateSink(const RowLayoutPtr& layout, size_t column_count) : layout_(layout), column_count_(column_count) {}

  bool inline_value(int64_t key, std::span<const uint8_t> value) override {
    entries_.push_back(Entry{key, decode_row_context(value, layout_, column_count_), {}});
    return true;
  }
  uint8_t* overflow_value(int64_t key, uint64_t length) override {
    entries_.push_back(Entry{key, std::nullopt, store::Bytes(length)});
    return entries_.back().overflow.data();
  }

  // REQUIRES: the walk has returned.
  std::vector<Entry>& entries() { return entries_; }
  Result<RowContext, EngineError> take_row(Entry& entry) {
    if (!entry.row) entry.row.emplace(decode_row_context(entry.overflow, layout_, column_count_));
    return std::move(*entry.row);
  }

 private:
  const RowLayoutPtr& layout_;
  size_t column_count_;
  std::vector<Entry> entries_;
};

}  // namespace

Result<std::optional<std::vector<RowContext>>, EngineError> column_index_candidates(
    store::Store& store, uint32_t root, const std::vector<std::string>& column_names, const sql::Expr& where,
    ColumnIndex& index, std::optional<uint64_t> matches_needed) {
  using Out = std::optional<std::vector<RowContext>>;
  std::optional<std::vector<std::pair<std::string, Value>>> terms = index_equality_terms(where, index.columns);
  if (!terms) return Out();
  QEL_TRY(build_column_index(index, ScanSource{store, root}, column_names));
  std::vector<int64_t> rowids;
  if (terms->size() == 1) {
    // One list holds each rowid once.
    const std::span<const int64_t> listed =
        column_index_lookup(*index.map, terms->front().first, terms->front().second);
    rowids.assign(listed.begin(), listed.end());
  } else {
    absl::flat_hash_set<int64_t> seen;
    for (const auto& [column, value] : *terms) {
      for (int64_t rowid : column_index_lookup(*index.map, column, value)) {
        if (seen.insert(rowid).second) rowids.push_back(rowid);
      }
    }
  }
  std::sort(rowids.begin(), rowids.end());
  const RowLayoutPtr layout = table_row_layout(column_names);
  CandidateSink sink(layout, column_names.size());
  if (auto fetched = store.tree(root).get_many_into(rowids, sink); !fetched) {
    return store_error_to_engine_error(fetched.error());
  }
  std::vector<CandidateSink::Entry>& entries = sink.entries();
  const size_t rowkey_slot = layout->slot_of_input()[column_names.size()];
  std::vector<RowContext> rows;
  rows.reserve(matches_needed ? std::min<uint64_t>(*matches_needed, entries.size()) : entries.size());
  uint64_t matches = 0;
  for (CandidateSink::Entry& entry : entries) {
    if (matches_needed && matches >= *matches_needed) break;
    QEL_ASSIGN_OR_RETURN(RowContext row, sink.take_row(entry));
    row.mutable_layout_values()[rowkey_slot] = Value::integer(entry.rowid);
    if (matches_needed && eval_truth(where, row) == Truth::True) ++matches;
    rows.push_back(std::move(row));
  }
  return Out(std::move(rows));
}

Result<SelectOutput, EngineError> select_filtered_rows(store::Store& store, uint32_t root,
                                                       const std::vector<std::string>& column_names,
                                                       const FilteredSelect& select,
                                                       std::optional<std::vector<RowContext>> candidates) {
  SelectOutput output;
  for (const sql::ProjectionItem& item : *select.items) output.columns.push_back(item.name);
  const SelectPlan& plan = *select.plan;
  const bool ordered = plan.order_by[0].has_value();
  std::vector<RowContext> rows;
  bool sorted = false;
  if (candidates) {
    for (RowContext& row : *candidates) {
      if (select.where == nullptr || eval_truth(*select.where, row) == Truth::True) rows.push_back(std::move(row));
    }
  } else {
    absl::flat_hash_set<std::string> filter = where_columns(select.where);
    for (const auto& term : plan.order_by) {
      if (term && term->column != "rowid") filter.insert(term->column);
    }
    absl::flat_hash_set<std::string> wanted = filter;
    for (const sql::ProjectionItem& item : *select.items) {
      for (const std::string& name : where_columns(&item.expr)) wanted.insert(name);
    }
    const ColumnMask phase1_mask = needed_column_mask(column_names, filter);
    const ColumnMask phase2_mask = needed_column_mask(column_names, wanted);
    std::optional<uint64_t> needed;
    if (select.limit && *select.limit > 0) {
      const uint64_t skip = select.offset && *select.offset > 0 ? static_cast<uint64_t>(*select.offset) : 0;
      const uint64_t take = static_cast<uint64_t>(*select.limit);
      // Saturating: a sum past the range means "read everything".
      needed = take > std::numeric_limits<uint64_t>::max() - skip ? std::numeric_limits<uint64_t>::max() : take + skip;
    }
    if (ordered && needed) {
      // Only the first OFFSET + LIMIT rows of the sort reach the output: the
      // scan keeps those in a bounded heap, already sorted.
      TopRowsArgs args;
      args.phase1_mask = phase1_mask;
      args.phase2_mask = phase2_mask;
      args.column_names = &column_names;
      args.where = select.where;
      set_top_rows_order(args, plan, column_names);
      args.keep = *needed;
      QEL_TRY(scan_top_rows(ScanSource{store, root}, args, rows));
      sorted = true;
    } else {
      FilterLimitArgs args;
      args.phase1_mask = phase1_mask;
      args.phase2_mask = phase2_mask;
      args.phase2 = std::any_of(args.phase2_mask.begin(), args.phase2_mask.end(), [](uint8_t flag) { return flag; });
      args.column_names = &column_names;
      args.where = select.where;
      if (!ordered) args.limit = needed;
      QEL_TRY(scan_filter_limit(ScanSource{store, root}, args, rows));
    }
  }
  for (RowContext& row : rows) bind_rowid_alias(row, select.has_vec_label_key);
  if (ordered && !sorted) sort_rows(rows, plan, column_names);
  if (select.limit && *select.limit == 0) return output;
  size_t first = 0;
  if (select.offset && *select.offset > 0) first = std::min(rows.size(), static_cast<size_t>(*select.offset));
  size_t last = rows.size();
  if (select.limit && *select.limit > 0) last = std::min(last, first + static_cast<size_t>(*select.limit));
  output.rows.reserve(last - first);
  for (size_t i = first; i < last; ++i) {
    OutputRow out;
    out.reserve(select.items->size());
    for (const sql::ProjectionItem& item : *select.items) out.push_back(value_form(eval_expr(item.expr, rows[i])));
    output.rows.push_back(std::move(out));
  }
  return output;
}

}  // namespace qel::engine

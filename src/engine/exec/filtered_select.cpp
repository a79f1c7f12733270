#include "engine/exec/filtered_select.h"

#include <algorithm>
#include <limits>

#include "absl/container/flat_hash_set.h"
#include "engine/eval/expr_eval.h"
#include "engine/eval/prepared_filter.h"
#include "engine/exec/projection.h"
#include "engine/exec/result_shaping.h"
#include "engine/exec/rowid_order.h"
#include "engine/scan/table_scan.h"

namespace qel::engine {

namespace {

// How many slots beyond its values an output row may keep when it takes
// over its row's buffer.
constexpr size_t kSpareOutputSlots = 8;

// The candidate records of a column-index lookup in ascending rowid order:
// an inline record decoded straight from its leaf, an overflow record kept
// until the walk has filled its buffer. Decoding errors wait in their entry,
// so that only the records a caller goes on to read can fail it.
//
// With a WHERE and a count of matches needed, the sink tests each inline
// record as it arrives and stops the walk once that many have passed, or at
// the first record that fails to decode (the caller's read ends there). An
// overflow record is not decoded before the walk has filled it, so it never
// counts towards the stop: the entries up to the stop still hold at least
// the matches needed.
class CandidateSink final : public store::EntrySink {
 public:
  struct Entry {
    int64_t rowid = 0;
    std::optional<Result<RowContext, EngineError>> row;  // none: overflow, not decoded yet
    store::Bytes overflow;
    std::optional<Truth> truth;  // the WHERE's, when tested during the walk
  };

  // `mask`: the columns to decode, none for every column. `filter`: the
  // WHERE prepared against `layout`.
  CandidateSink(const RowLayoutPtr& layout, size_t column_count, const ColumnMask* mask, const PreparedFilter& filter,
                std::optional<uint64_t> matches_needed)
      : layout_(layout), column_count_(column_count), mask_(mask), filter_(filter), matches_needed_(matches_needed) {}

  bool inline_value(int64_t key, std::span<const uint8_t> value) override {
    Entry& entry = entries_.emplace_back(Entry{key, decode(key, value), {}, {}});
    if (!matches_needed_) return true;
    if (!*entry.row) return false;
    entry.truth = filter_.truth(**entry.row);
    if (*entry.truth == Truth::True) ++matches_;
    return matches_ < *matches_needed_;
  }
  uint8_t* overflow_value(int64_t key, uint64_t length) override {
    entries_.push_back(Entry{key, std::nullopt, store::Bytes(length), {}});
    return entries_.back().overflow.data();
  }
  bool may_stop() const override { return matches_needed_.has_value(); }
  // Room for `count` entries before the walk, so that it never moves them.
  void reserve(size_t count) { entries_.reserve(count); }

  // REQUIRES: the walk has returned.
  std::vector<Entry>& entries() { return entries_; }
  // The entry's row, "_rowkey" bound.
  Result<RowContext, EngineError> take_row(Entry& entry) {
    if (!entry.row) entry.row.emplace(decode(entry.rowid, entry.overflow));
    return std::move(*entry.row);
  }

 private:
  Result<RowContext, EngineError> decode(int64_t rowid, std::span<const uint8_t> record) const {
    if (mask_ != nullptr) return decode_table_row(record, layout_, column_count_, *mask_, rowid);
    Result<RowContext, EngineError> row = decode_row_context(record, layout_, column_count_);
    if (row) row->mutable_layout_values()[layout_->slot_of_input()[column_count_]] = Value::integer(rowid);
    return row;
  }

  const RowLayoutPtr& layout_;
  size_t column_count_;
  const ColumnMask* mask_;
  const PreparedFilter& filter_;
  std::optional<uint64_t> matches_needed_;
  uint64_t matches_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace

Result<std::optional<std::vector<RowContext>>, EngineError> column_index_candidates(
    store::Store& store, uint32_t root, const std::vector<std::string>& column_names, const sql::Expr& where,
    ColumnIndex& index, std::optional<uint64_t> matches_needed, const ColumnMask* mask, size_t* records_read) {
  using Out = std::optional<std::vector<RowContext>>;
  std::optional<std::vector<std::pair<std::string, Value>>> terms = index_equality_terms(where, index.columns);
  if (!terms) return Out();
  QEL_TRY(build_column_index(index, ScanSource{store, root}, column_names));
  std::vector<int64_t> rowids;
  // The rowids to read, ascending: one list read in place when it is in
  // order already (the index is not changed while the statement runs). A
  // list's order is checked only when the index cannot vouch for it: the
  // check reads the whole list, a tenth of the table for a column of ten
  // values, where a LIMIT may read fifty rows.
  std::span<const int64_t> wanted;
  if (terms->size() == 1) {
    // One list holds each rowid once.
    wanted = column_index_lookup(*index.map, terms->front().first, terms->front().second);
    if (!index.lists_ascending && !rowids_ascending(wanted)) {
      rowids.assign(wanted.begin(), wanted.end());
      std::sort(rowids.begin(), rowids.end());
      wanted = rowids;
    }
  } else {
    absl::flat_hash_set<int64_t> seen;
    for (const auto& [column, value] : *terms) {
      for (int64_t rowid : column_index_lookup(*index.map, column, value)) {
        if (seen.insert(rowid).second) rowids.push_back(rowid);
      }
    }
    // The lists are mostly in rowid order already (rows are appended so).
    if (!rowids_ascending(rowids)) std::sort(rowids.begin(), rowids.end());
    wanted = rowids;
  }
  const RowLayoutPtr layout = table_row_layout(column_names);
  // Every record is the table's layout, so the WHERE is prepared once.
  const PreparedFilter filter(&where, *layout);
  CandidateSink sink(layout, column_names.size(), mask, filter, matches_needed);
  sink.reserve(matches_needed ? std::min<uint64_t>(*matches_needed, wanted.size()) : wanted.size());
  if (auto fetched = store.tree(root).get_many_into(wanted, sink); !fetched) {
    return store_error_to_engine_error(fetched.error());
  }
  std::vector<CandidateSink::Entry>& entries = sink.entries();
  std::vector<RowContext> rows;
  rows.reserve(matches_needed ? std::min<uint64_t>(*matches_needed, entries.size()) : entries.size());
  uint64_t matches = 0;
  if (records_read != nullptr) *records_read = 0;
  for (CandidateSink::Entry& entry : entries) {
    if (matches_needed && matches >= *matches_needed) break;
    if (records_read != nullptr) ++*records_read;
    QEL_ASSIGN_OR_RETURN(RowContext row, sink.take_row(entry));
    if ((entry.truth ? *entry.truth : filter.truth(row)) != Truth::True) continue;
    ++matches;
    rows.push_back(std::move(row));
  }
  return Out(std::move(rows));
}

namespace {

// The filter set: the WHERE's columns and, under ORDER BY, its keys' columns
// but "rowid".
absl::flat_hash_set<std::string> filter_columns(const FilteredSelect& select) {
  absl::flat_hash_set<std::string> filter = where_columns(select.where);
  for (const auto& term : select.plan->order_by) {
    if (term && term->column != "rowid") filter.insert(term->column);
  }
  return filter;
}

// The wanted set: the filter set and the items' columns.
absl::flat_hash_set<std::string> wanted_columns(const FilteredSelect& select,
                                                const absl::flat_hash_set<std::string>& filter) {
  absl::flat_hash_set<std::string> wanted = filter;
  for (const sql::ProjectionItem& item : *select.items) {
    for (const std::string& name : where_columns(&item.expr)) wanted.insert(name);
  }
  return wanted;
}

}  // namespace

ColumnMask filtered_select_mask(const std::vector<std::string>& column_names, const FilteredSelect& select) {
  // needed_column_mask of the wanted set, marked without building the sets.
  ColumnMask mask = needed_column_mask(column_names, {});
  mark_expr_columns(column_names, select.where, mask);
  for (const auto& term : select.plan->order_by) {
    if (!term || term->column == "rowid") continue;
    for (size_t i = 0; i < column_names.size(); ++i) {
      if (column_names[i] == term->column) mask[i] = 1;
    }
  }
  for (const sql::ProjectionItem& item : *select.items) mark_expr_columns(column_names, &item.expr, mask);
  return mask;
}

namespace {

// The rows of the table that pass the WHERE, read in two phases (the filter
// columns, then the rest of the wanted ones for the rows that passed). With
// ORDER BY and a LIMIT only the first OFFSET + LIMIT rows of the sort can
// reach the output: the scan keeps those in a bounded heap, already sorted.
// Returns whether the rows come sorted.
Result<bool, EngineError> scan_filtered_rows(store::Store& store, uint32_t root,
                                             const std::vector<std::string>& column_names, const FilteredSelect& select,
                                             std::vector<RowContext>& rows) {
  const SelectPlan& plan = *select.plan;
  const bool ordered = plan.order_by[0].has_value();
  const absl::flat_hash_set<std::string> filter = filter_columns(select);
  const absl::flat_hash_set<std::string> wanted = wanted_columns(select, filter);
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
    TopRowsArgs args;
    args.phase1_mask = phase1_mask;
    args.phase2_mask = phase2_mask;
    args.column_names = &column_names;
    args.where = select.where;
    set_top_rows_order(args, plan, column_names);
    args.keep = *needed;
    QEL_TRY(scan_top_rows(ScanSource{store, root}, args, rows));
    return true;
  }
  FilterLimitArgs args;
  args.phase1_mask = phase1_mask;
  args.phase2_mask = phase2_mask;
  args.phase2 = std::any_of(args.phase2_mask.begin(), args.phase2_mask.end(), [](uint8_t flag) { return flag; });
  args.column_names = &column_names;
  args.where = select.where;
  if (!ordered) args.limit = needed;
  QEL_TRY(scan_filter_limit(ScanSource{store, root}, args, rows));
  return false;
}

// Only the items can see "rowid" (ORDER BY rowid sorts by the row key and
// the WHERE has run), so it is bound only when an item names it.
void bind_rowid_for_items(const FilteredSelect& select, std::vector<RowContext>& rows) {
  bool items_name_rowid = false;
  for (const sql::ProjectionItem& item : *select.items) {
    for_each_column_name(&item.expr,
                         [&](std::string_view name) { items_name_rowid = items_name_rowid || name == "rowid"; });
  }
  if (items_name_rowid) {
    for (RowContext& row : rows) bind_rowid_alias(row, select.has_vec_label_key);
  }
}

// The items evaluated over rows. An item that is a plain column of the
// rows' layout is read from its slot: what eval_expr gives, as
// RowContext::find looks in the layout first. The slots are resolved once
// per layout (the rows share one).
class ItemProjector {
 public:
  explicit ItemProjector(const std::vector<sql::ProjectionItem>& items) : items_(items), item_slots_(items.size(), -1) {
    picked_.reserve(items.size());
  }

  // The output row of `row`, which is consumed: its value buffer becomes
  // the output row, which saves an allocation per row, unless the table is
  // so much wider than the item list that the buffer would hold many idle
  // slots per row.
  OutputRow project(RowContext& row) {
    if (row.layout().get() != resolved_for_) resolve(row.layout().get());
    picked_.clear();
    for (size_t item_idx = 0; item_idx < items_.size(); ++item_idx) {
      if (item_slots_[item_idx] >= 0) {
        picked_.push_back(row.layout_values()[static_cast<size_t>(item_slots_[item_idx])]);
      } else {
        picked_.push_back(value_form(eval_expr(items_[item_idx].expr, row)));
      }
    }
    OutputRow out;
    std::vector<Value>& buffer = row.mutable_layout_values();
    if (buffer.capacity() <= items_.size() + kSpareOutputSlots) {
      out = std::move(buffer);
      out.clear();
    } else {
      out.reserve(items_.size());
    }
    for (Value& value : picked_) out.push_back(std::move(value));
    return out;
  }

 private:
  void resolve(const RowLayout* layout) {
    resolved_for_ = layout;
    for (size_t item_idx = 0; item_idx < items_.size(); ++item_idx) {
      item_slots_[item_idx] = -1;
      if (!items_[item_idx].expr.is<sql::Column>()) continue;
      if (std::optional<uint32_t> slot = layout->find(items_[item_idx].expr.as<sql::Column>().name)) {
        item_slots_[item_idx] = *slot;
      }
    }
  }

  const std::vector<sql::ProjectionItem>& items_;
  std::vector<int64_t> item_slots_;
  const RowLayout* resolved_for_ = nullptr;
  std::vector<Value> picked_;
};

}  // namespace

Result<SelectOutput, EngineError> select_filtered_rows(store::Store& store, uint32_t root,
                                                       const std::vector<std::string>& column_names,
                                                       const FilteredSelect& select,
                                                       std::optional<std::vector<RowContext>> candidates) {
  SelectOutput output;
  for (const sql::ProjectionItem& item : *select.items) output.columns.push_back(item.name);
  const SelectPlan& plan = *select.plan;
  std::vector<RowContext> rows;
  bool sorted = false;
  if (candidates) {
    rows = std::move(*candidates);  // they passed the WHERE
  } else {
    QEL_ASSIGN_OR_RETURN(sorted, scan_filtered_rows(store, root, column_names, select, rows));
  }
  bind_rowid_for_items(select, rows);
  if (plan.order_by[0] && !sorted) sort_rows(rows, plan, column_names);
  if (select.limit && *select.limit == 0) return output;
  // OFFSET, then LIMIT.
  size_t first = 0;
  if (select.offset && *select.offset > 0) first = std::min(rows.size(), static_cast<size_t>(*select.offset));
  size_t last = rows.size();
  if (select.limit && *select.limit > 0) last = std::min(last, first + static_cast<size_t>(*select.limit));
  output.rows.reserve(last - first);
  ItemProjector projector(*select.items);
  for (size_t i = first; i < last; ++i) output.rows.push_back(projector.project(rows[i]));
  return output;
}

}  // namespace qel::engine

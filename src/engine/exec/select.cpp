#include "engine/exec/select.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "engine/catalog/schema_listing.h"
#include "engine/eval/binding.h"
#include "engine/eval/expr_eval.h"
#include "engine/eval/index_keys.h"
#include "engine/eval/prepared_filter.h"
#include "engine/eval/row_context.h"
#include "engine/exec/filtered_select.h"
#include "engine/exec/grouping.h"
#include "engine/exec/projection.h"
#include "engine/exec/result_shaping.h"
#include "engine/number_text.h"
#include "engine/scan/table_scan.h"

namespace qel::engine {

namespace {

constexpr int64_t kDbstatPageFactor = 4096;

using Rows = std::vector<RowContext>;

bool passes(const sql::Expr* where, const RowContext& row) {
  return where == nullptr || eval_truth(*where, row) == Truth::True;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// What one statement reads from: the table, its columns and the bound parts.
struct TableRead {
  store::Store& store;
  uint32_t root;
  const std::vector<std::string>& columns;
  const sql::Expr* where;
  // The table layout the fetched rows share ("_rowkey" last).
  RowLayoutPtr layout;
};

// Decodes an inline record straight from the cached leaf (a point lookup
// then copies the value once, into the row); an overflow record is read
// into a buffer first.
class RecordSink final : public store::EntrySink {
 public:
  // `layout`: the table layout of `column_count` columns ("_rowkey" last).
  RecordSink(const RowLayoutPtr& layout, size_t column_count) : layout_(layout), column_count_(column_count) {}
  bool inline_value(int64_t /*key*/, std::span<const uint8_t> value) override {
    row_.emplace(decode_row_context(value, layout_, column_count_));
    return true;
  }
  uint8_t* overflow_value(int64_t /*key*/, uint64_t length) override {
    overflow_.emplace(length);
    return overflow_->data();
  }
  // None when the tree lacks the key. REQUIRES: the lookup has returned.
  std::optional<Result<RowContext, EngineError>> take_row() {
    if (overflow_) row_.emplace(decode_row_context(*overflow_, layout_, column_count_));
    return std::move(row_);
  }

 private:
  const RowLayoutPtr& layout_;
  size_t column_count_;
  std::optional<Result<RowContext, EngineError>> row_;
  std::optional<std::vector<uint8_t>> overflow_;
};

// One candidate rowid, "_rowkey" bound, kept when the WHERE is true; an
// absent rowid adds nothing. Returns whether the tree held the rowid.
Result<bool, EngineError> fetch_candidate(const TableRead& read, int64_t rowid, Rows& out) {
  RecordSink sink(read.layout, read.columns.size());
  if (auto looked_up = read.store.tree(read.root).get_into(rowid, sink); !looked_up) {
    return store_error_to_engine_error(looked_up.error());
  }
  std::optional<Result<RowContext, EngineError>> decoded = sink.take_row();
  if (!decoded) return false;
  if (!*decoded) return std::move(*decoded).error();
  RowContext row = std::move(**decoded);
  row.bind("_rowkey", Value::integer(rowid));
  if (passes(read.where, row)) out.push_back(std::move(row));
  return true;
}

// The whole-table read for one text id (the WHERE is always present here).
Result<void, EngineError> append_by_text_id(const TableRead& read, const std::string& text, Rows& out) {
  QEL_ASSIGN_OR_RETURN(Rows found, find_row_by_text_id(read.store, read.root, read.columns, text, *read.where));
  for (RowContext& row : found) out.push_back(std::move(row));
  return {};
}

// One id text through the id index (built first): the indexed row, or the
// whole-table read when the tree lacks the rowid or the index has seen the
// text twice.
Result<void, EngineError> rows_for_id(const TableRead& read, IdIndex& index, const std::string& text,
                                      absl::flat_hash_set<int64_t>* seen, Rows& out) {
  if (index.not_unique) return append_by_text_id(read, text, out);
  std::optional<int64_t> rowid = id_index_lookup(index, text);
  if (!rowid) return {};
  if (seen != nullptr && !seen->insert(*rowid).second) return {};
  QEL_ASSIGN_OR_RETURN(bool present, fetch_candidate(read, *rowid, out));
  if (!present) return append_by_text_id(read, text, out);
  return {};
}

SelectOutput count_output(const SelectPlan& plan, std::optional<int64_t> limit, uint64_t count) {
  SelectOutput output;
  output.columns.push_back(plan.count_alias ? *plan.count_alias : std::string("COUNT(*)"));
  if (limit && *limit == 0) return output;
  const uint64_t clamped = std::min<uint64_t>(count, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  output.rows.push_back({Value::integer(static_cast<int64_t>(clamped))});
  return output;
}

Result<SelectOutput, EngineError> shape(Rows rows, const SelectPlan& plan, const std::vector<std::string>& columns,
                                        std::optional<int64_t> limit, std::optional<int64_t> offset,
                                        bool has_vec_label) {
  if (plan.aggregate) {
    return aggregate_rows(*plan.aggregate, plan.aggregate_column, rows, limit, plan.count_alias);
  }
  return finish_rows(std::move(rows), plan, columns, limit, offset, has_vec_label);
}

Result<SelectOutput, EngineError> select_schema_listing(const SelectPlan& plan, SelectContext context,
                                                        bool dict_supplied) {
  static const std::vector<std::string> kColumns = {"type", "name", "tbl_name", "rootpage", "sql"};
  QEL_ASSIGN_OR_RETURN(BoundSelect bound, bind_select(plan, dict_supplied));
  const sql::Expr* where = bound.where ? &*bound.where : nullptr;
  const RowLayoutPtr layout = RowLayout::make(kColumns);
  Rows rows;
  for (const SchemaRow& entry : schema_rows(context.catalog)) {
    RowContext row(layout, entry.values());
    if (passes(where, row)) rows.push_back(std::move(row));
  }
  return shape(std::move(rows), plan, kColumns, bound.limit, bound.offset, false);
}

SelectOutput select_dbstat(const SelectPlan& plan, SelectContext context) {
  SelectOutput output;
  output.columns.push_back(plan.aggregate_column ? *plan.aggregate_column : std::string("pgsize"));
  auto pages = context.store.db_size();
  const int64_t value = pages ? static_cast<int64_t>(*pages) * kDbstatPageFactor : 0;
  output.rows.push_back({Value::integer(value)});
  return output;
}

// A4: the first row kept along the ordered index, in the direction of the
// aggregate, from the WHERE's lower bound; NULL keys skipped.
Result<SelectOutput, EngineError> min_max_walk(const TableRead& read, const SelectPlan& plan, OrderedIndex& index,
                                               std::optional<int64_t> limit) {
  QEL_TRY(build_ordered_index(index, ScanSource{read.store, read.root}, read.columns));
  const bool descending = *plan.aggregate == "max";
  const OrderedKey null_key = ordered_key_of(Value::null());
  Rows rows;
  std::optional<EngineError> failed;
  const std::optional<OrderedKey> start = where_lower_bound(read.where, index.column);
  visit_bounded_entries(index, descending, start, [&](const OrderedKey& key, const std::vector<int64_t>& rowids) {
    if (key == null_key) return true;
    for (int64_t rowid : rowids) {
      Result<bool, EngineError> fetched = fetch_candidate(read, rowid, rows);
      if (!fetched) {
        failed = std::move(fetched).error();
        return false;
      }
      if (!rows.empty()) return false;
    }
    return true;
  });
  if (failed) return std::move(*failed);
  return aggregate_rows(*plan.aggregate, plan.aggregate_column, rows, limit, plan.count_alias);
}

// A9: whole key groups in the first ORDER BY key's direction until the rows
// kept reach OFFSET + LIMIT.
Result<Rows, EngineError> ordered_walk(const TableRead& read, const SelectPlan& plan, OrderedIndex& index,
                                       int64_t limit, std::optional<int64_t> offset) {
  QEL_TRY(build_ordered_index(index, ScanSource{read.store, read.root}, read.columns));
  const uint64_t skip = offset && *offset > 0 ? static_cast<uint64_t>(*offset) : 0;
  const uint64_t need = saturating_add(skip, static_cast<uint64_t>(limit));
  Rows rows;
  std::optional<EngineError> failed;
  visit_bounded_entries(index, plan.order_by[0]->descending, where_lower_bound(read.where, index.column),
                        [&](const OrderedKey&, const std::vector<int64_t>& rowids) {
                          for (int64_t rowid : rowids) {
                            Result<bool, EngineError> fetched = fetch_candidate(read, rowid, rows);
                            if (!fetched) {
                              failed = std::move(fetched).error();
                              return false;
                            }
                          }
                          return rows.size() < need;
                        });
  if (failed) return std::move(*failed);
  return rows;
}

// A11: the projected scan for a list of plain names; for "*" (or no
// names) the one-pass full scan, which tests the WHERE on its columns and
// completes only the rows it keeps.
Result<Rows, EngineError> scan_rows(const TableRead& read, const SelectPlan& plan) {
  Rows rows;
  const bool star = plan.columns.size() == 1 && plan.columns[0] == "*";
  if (!plan.columns.empty() && !star) {
    absl::flat_hash_set<std::string> needed = where_columns(read.where);
    for (const std::string& name : plan.columns) {
      if (name != "rowid" && name != "*") needed.insert(name);
    }
    for (const auto& term : plan.order_by) {
      if (term && term->column != "rowid") needed.insert(term->column);
    }
    const ColumnMask mask = needed_column_mask(read.columns, needed);
    if (read.where != nullptr) {
      // The rows scan_select would give, filtered during the walk: a row is
      // tested on its WHERE columns and completed only when kept. The same
      // cells are visited and the kept rows hold the same values.
      FilterLimitArgs args;
      args.phase1_mask = needed_column_mask(read.columns, where_columns(read.where));
      args.column_names = &read.columns;
      args.where = read.where;
      args.phase2 = true;
      args.phase2_mask = mask;
      QEL_TRY(scan_filter_limit(ScanSource{read.store, read.root}, args, rows));
      return rows;
    }
    QEL_TRY(scan_select(ScanSource{read.store, read.root}, mask, read.columns, rows));
    return rows;
  }
  const PreparedFilter filter(read.where, *read.layout);
  const OnePassArgs pass{read.layout, read.columns.size(), true, where_read_mask(read.columns, read.where)};
  QEL_TRY(full_scan_rows(read.store, read.root, pass, [&](ScannedRow& row) {
    if (filter.passes(row.tested())) rows.push_back(row.whole());
    return true;
  }));
  return rows;
}

// A11 for an aggregate: the one-pass full scan folds the rows the WHERE
// keeps, holding none.
Result<SelectOutput, EngineError> aggregate_by_scan(const TableRead& read, const SelectPlan& plan,
                                                    std::optional<int64_t> limit) {
  AggregateFold fold(*plan.aggregate, plan.aggregate_column);
  std::vector<std::string> folded;
  if (plan.aggregate_column) folded.push_back(*plan.aggregate_column);
  const PreparedFilter filter(read.where, *read.layout);
  const OnePassArgs pass{read.layout, read.columns.size(), true, where_read_mask(read.columns, read.where, folded)};
  // Every record is still checked after an overflow: a record that cannot
  // be decoded fails the statement first, as it would had every row been
  // decoded before the sum.
  bool folding = !(limit && *limit == 0);
  QEL_TRY(full_scan_rows(read.store, read.root, pass, [&](ScannedRow& row) {
    if (folding && filter.passes(row.tested())) folding = fold.add(row.tested());
    return true;
  }));
  return fold.output(limit, plan.count_alias);
}

// A11 under ORDER BY with a positive LIMIT and no aggregate: only the first
// OFFSET + LIMIT rows of the sort reach the output, so the scan keeps those
// in a bounded heap instead of gathering every row. It walks as scan_rows
// would (the same pages, cells and counters), and a kept row holds the same
// columns as scan_rows' row.
Result<Rows, EngineError> scan_top(const TableRead& read, const SelectPlan& plan, size_t keep) {
  TopRowsArgs args;
  args.column_names = &read.columns;
  args.where = read.where;
  set_top_rows_order(args, plan, read.columns);
  args.keep = keep;
  absl::flat_hash_set<std::string> tested = where_columns(read.where);
  tested.insert(args.first_column);
  if (args.second) tested.insert(args.second->first);
  const bool star = plan.columns.size() == 1 && plan.columns[0] == "*";
  if (!plan.columns.empty() && !star) {
    absl::flat_hash_set<std::string> needed = where_columns(read.where);
    for (const std::string& name : plan.columns) {
      if (name != "rowid" && name != "*") needed.insert(name);
    }
    for (const auto& term : plan.order_by) {
      if (term && term->column != "rowid") needed.insert(term->column);
    }
    args.phase1_mask = needed_column_mask(read.columns, tested);
    args.phase2_mask = needed_column_mask(read.columns, needed);
    Rows rows;
    QEL_TRY(scan_top_rows(ScanSource{read.store, read.root}, args, rows));
    return rows;
  }
  // Rows of every column: the WHERE is evaluated on a row whose other
  // columns read NULL, so every name it can resolve is decoded, the part
  // after a dotted name's first dot included.
  for (const std::string& name : where_columns(read.where)) {
    const size_t dot = name.find('.');
    if (dot != std::string::npos) tested.insert(name.substr(dot + 1));
  }
  args.phase1_mask = needed_column_mask(read.columns, tested);
  args.phase2_mask = ColumnMask(read.columns.size(), 1);
  Rows rows;
  QEL_TRY(full_scan_top_rows(read.store, read.root, args, rows));
  return rows;
}

// The rows an index gathered; none when the index does not answer.
using MaybeRows = std::optional<Rows>;

// A SELECT on one table once bound: the plan, what it reads, its bound LIMIT
// and OFFSET, and the indexes it may use.
struct TableSelect {
  const SelectPlan& plan;
  const TableRead& read;
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
  bool has_vec_label;
  SelectIndexes indexes;

  bool aggregate() const { return plan.aggregate.has_value(); }
  // LIMIT + OFFSET (saturating): how many rows a LIMIT > 0 can let through.
  uint64_t rows_to_reach_limit() const {
    const uint64_t skip = offset && *offset > 0 ? static_cast<uint64_t>(*offset) : 0;
    return saturating_add(skip, static_cast<uint64_t>(*limit));
  }
};

// A1: a select list with expressions. The column index, when the WHERE can
// use it, narrows the rows the filtered read looks at.
Result<SelectOutput, EngineError> select_projections(const TableSelect& select,
                                                     const std::vector<sql::ProjectionItem>& projections) {
  const TableRead& read = select.read;
  const FilteredSelect filtered{&projections,  read.where,   select.limit,
                                select.offset, &select.plan, select.has_vec_label};
  std::optional<Rows> candidates;
  if (select.indexes.column != nullptr && read.where != nullptr) {
    // Without ORDER BY only the first LIMIT + OFFSET matching candidates
    // can reach the output. The candidates hold the columns the scan
    // would decode.
    std::optional<uint64_t> matches_needed;
    if (!select.plan.order_by[0] && select.limit && *select.limit > 0) matches_needed = select.rows_to_reach_limit();
    const ColumnMask mask = filtered_select_mask(read.columns, filtered);
    QEL_ASSIGN_OR_RETURN(candidates, column_index_candidates(read.store, read.root, read.columns, *read.where,
                                                             *select.indexes.column, matches_needed, &mask));
  }
  return select_filtered_rows(read.store, read.root, read.columns, filtered, std::move(candidates));
}

// A3: COUNT(*) without ORDER BY, from the tree's entry count or a counting
// scan of the WHERE's columns.
Result<SelectOutput, EngineError> select_count(const TableSelect& select) {
  const TableRead& read = select.read;
  uint64_t count = 0;
  if (read.where == nullptr) {
    QEL_ASSIGN_OR_RETURN(count, table_entry_count(read.store, read.root));
  } else {
    const ColumnMask mask = needed_column_mask(read.columns, where_columns(read.where));
    QEL_TRY(scan_count_where(ScanSource{read.store, read.root}, mask, read.columns, *read.where, count));
  }
  return count_output(select.plan, select.limit, count);
}

// A5: WHERE id = 'text' with a LIMIT, through the id index when there is
// one (at most one row), else a read of the whole table.
Result<MaybeRows, EngineError> rows_by_id_equality(const TableSelect& select) {
  const TableRead& read = select.read;
  if (read.where == nullptr || !select.limit || *select.limit <= 0) return MaybeRows();
  std::optional<std::string> text = id_equality_text(*read.where);
  if (!text) return MaybeRows();
  Rows rows;
  if (select.indexes.id == nullptr) {
    QEL_ASSIGN_OR_RETURN(rows, find_row_by_text_id(read.store, read.root, read.columns, *text, *read.where));
  } else {
    QEL_TRY(build_id_index(*select.indexes.id, ScanSource{read.store, read.root}, read.columns));
    QEL_TRY(rows_for_id(read, *select.indexes.id, *text, nullptr, rows));
    if (rows.size() > 1) rows.resize(1);
  }
  return MaybeRows(std::move(rows));
}

// A6: WHERE id IN ('text', ...) through the id index, each row once.
Result<MaybeRows, EngineError> rows_by_id_list(const TableSelect& select) {
  const TableRead& read = select.read;
  if (read.where == nullptr || select.indexes.id == nullptr) return MaybeRows();
  std::optional<std::vector<std::string>> texts = id_in_list_texts(*read.where);
  if (!texts) return MaybeRows();
  QEL_TRY(build_id_index(*select.indexes.id, ScanSource{read.store, read.root}, read.columns));
  Rows rows;
  absl::flat_hash_set<int64_t> seen;
  for (const std::string& text : *texts) {
    QEL_TRY(rows_for_id(read, *select.indexes.id, text, &seen, rows));
  }
  return MaybeRows(std::move(rows));
}

// A7: the rows the column index finds for the WHERE (they passed it).
Result<MaybeRows, EngineError> rows_by_column_index(const TableSelect& select) {
  const TableRead& read = select.read;
  if (read.where == nullptr || select.indexes.column == nullptr) return MaybeRows();
  return column_index_candidates(read.store, read.root, read.columns, *read.where, *select.indexes.column);
}

// A8 and A9: ORDER BY the ordered index's column with a LIMIT, walked
// downward from a bound (A8) or in the ORDER BY's direction (A9).
Result<MaybeRows, EngineError> rows_by_ordered_index(const TableSelect& select) {
  const TableRead& read = select.read;
  const SelectPlan& plan = select.plan;
  if (select.indexes.ordered == nullptr || select.aggregate()) return MaybeRows();
  OrderedIndex& index = *select.indexes.ordered;
  Rows rows;
  if (std::optional<DescWalkBound> walk =
          ordered_desc_walk_bound(plan, read.where, index.column, select.limit, select.offset)) {
    QEL_TRY(build_ordered_index(index, ScanSource{read.store, read.root}, read.columns));
    for (int64_t rowid : ordered_index_rowids_desc(index, walk->limit, walk->bound)) {
      QEL_TRY(fetch_candidate(read, rowid, rows));
    }
    return MaybeRows(std::move(rows));
  }
  if (plan.order_by[0] && plan.order_by[0]->column == index.column && !plan.order_by[0]->datetime &&
      !plan.order_by[1] && select.limit && *select.limit >= 1) {
    QEL_ASSIGN_OR_RETURN(rows, ordered_walk(read, plan, index, *select.limit, select.offset));
    return MaybeRows(std::move(rows));
  }
  return MaybeRows();
}

// The rows the first index that answers the statement gathers, in the
// order A5, A6, A7, A8/A9; none when no index answers it.
Result<MaybeRows, EngineError> rows_by_index(const TableSelect& select) {
  for (auto path : {rows_by_id_equality, rows_by_id_list, rows_by_column_index, rows_by_ordered_index}) {
    QEL_ASSIGN_OR_RETURN(MaybeRows rows, path(select));
    if (rows) return MaybeRows(std::move(rows));
  }
  return MaybeRows();
}

// The rows no index answered: LIMIT 0 reads nothing (A10), ORDER BY with a
// LIMIT keeps only the top rows while it scans (A11), anything else scans
// the whole table and shapes the result.
Result<SelectOutput, EngineError> select_by_scan(const TableSelect& select) {
  const SelectPlan& plan = select.plan;
  const TableRead& read = select.read;
  if (select.limit && *select.limit == 0 && !select.aggregate()) {
    SelectOutput output;
    output.columns = projection_column_names(plan.columns, read.columns);
    return output;
  }
  if (plan.order_by[0] && !select.aggregate() && select.limit && *select.limit > 0) {
    QEL_ASSIGN_OR_RETURN(Rows rows, scan_top(read, plan, select.rows_to_reach_limit()));
    return finish_sorted_rows(std::move(rows), plan, read.columns, select.limit, select.offset, select.has_vec_label);
  }
  if (select.aggregate()) return aggregate_by_scan(read, plan, select.limit);
  QEL_ASSIGN_OR_RETURN(Rows rows, scan_rows(read, plan));
  return finish_rows(std::move(rows), plan, read.columns, select.limit, select.offset, select.has_vec_label);
}

// A SELECT on a catalog table: bind it, then take the first access path
// that answers it (A1 to A11).
Result<SelectOutput, EngineError> select_table(const SelectPlan& plan, SelectContext context, SelectIndexes indexes,
                                               bool dict_supplied) {
  auto root_entry = context.roots.find(plan.table);
  if (root_entry == context.roots.end()) return EngineError::operational("execute: unknown table " + plan.table);
  QEL_ASSIGN_OR_RETURN(const std::vector<std::string> columns, column_names(context.catalog, plan.table));
  const TableDef* table = find_table(context.catalog, plan.table);
  if (table == nullptr) return unknown_table_error(plan.table);

  QEL_ASSIGN_OR_RETURN(BoundSelect bound, bind_select(plan, dict_supplied));
  const sql::Expr* where = bound.where ? &*bound.where : nullptr;
  const TableRead read{context.store, root_entry->second, columns, where, table_row_layout(columns)};
  const TableSelect select{plan, read, bound.limit, bound.offset, has_vec_label_key(table->columns), indexes};

  if (!plan.projections.empty()) return select_projections(select, bound.projections);
  // A2
  if (plan.group_by) return execute_group_by(read.store, read.root, columns, plan, where, select.limit, select.offset);
  if (select.aggregate() && *plan.aggregate == "count" && !plan.order_by[0]) return select_count(select);
  // A4
  if (select.aggregate() && (*plan.aggregate == "min" || *plan.aggregate == "max") && indexes.ordered != nullptr &&
      plan.aggregate_column && *plan.aggregate_column == indexes.ordered->column) {
    return min_max_walk(read, plan, *indexes.ordered, select.limit);
  }
  QEL_ASSIGN_OR_RETURN(MaybeRows gathered, rows_by_index(select));
  if (!gathered) return select_by_scan(select);
  return shape(std::move(*gathered), plan, columns, select.limit, select.offset, select.has_vec_label);
}

}  // namespace

Result<SelectOutput, EngineError> execute_select(const SelectPlan& plan, SelectContext context, SelectIndexes indexes,
                                                 bool dict_supplied) {
  switch (plan.source) {
    case SourceKind::SchemaListing: return select_schema_listing(plan, context, dict_supplied);
    case SourceKind::Dbstat: return select_dbstat(plan, context);
    case SourceKind::Table: break;
  }
  return select_table(plan, context, indexes, dict_supplied);
}

Result<SelectOutput, EngineError> run_select(const SelectPlan& plan, SelectContext context, SelectIndexes indexes,
                                             bool dict_supplied) {
  return execute_select(plan, context, indexes, dict_supplied);
}

std::optional<DescWalkBound> ordered_desc_walk_bound(const SelectPlan& plan, const sql::Expr* where,
                                                     const std::string& column, std::optional<int64_t> limit,
                                                     std::optional<int64_t> offset) {
  const auto& first = plan.order_by[0];
  if (!first || !first->descending || first->column != column || first->datetime) return std::nullopt;
  if (plan.order_by[1]) return std::nullopt;
  if (offset && *offset > 0) return std::nullopt;
  if (!limit || *limit <= 0) return std::nullopt;
  DescWalkBound walk;
  walk.limit = static_cast<uint64_t>(*limit);
  std::vector<const sql::Expr*> pending;
  if (where != nullptr) pending.push_back(where);
  while (!pending.empty()) {
    const sql::Expr* node = pending.back();
    pending.pop_back();
    if (!node->is<sql::BinaryOp>()) return std::nullopt;
    const auto& op = node->as<sql::BinaryOp>();
    if (op.op == "AND") {
      pending.push_back(op.right.get());
      pending.push_back(op.left.get());
      continue;
    }
    if (op.op != ">" && op.op != ">=") return std::nullopt;
    if (!op.left->is<sql::Column>() || op.left->as<sql::Column>().name != column) return std::nullopt;
    if (!op.right->is<sql::Literal>()) return std::nullopt;
    const Value& literal = op.right->as<sql::Literal>().value;
    if (!literal.is_text()) return std::nullopt;
    const std::string& text = literal.as_text();
    if (read_integer(text) || read_float(text)) return std::nullopt;
    if (!walk.bound || text > *walk.bound) walk.bound = text;
  }
  return walk;
}

Result<uint64_t, EngineError> table_entry_count(store::Store& store, uint32_t root) {
  auto count = store.tree(root).entry_count();
  if (!count) return store_error_to_engine_error(count.error());
  return *count;
}

}  // namespace qel::engine

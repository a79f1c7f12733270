#include "engine/exec/update.h"

#include <algorithm>
#include <optional>
#include <span>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "engine/catalog/affinity.h"
#include "engine/catalog/column_index_columns.h"
#include "engine/catalog/meta_counters.h"
#include "engine/eval/expr_eval.h"
#include "engine/eval/index_keys.h"
#include "engine/eval/prepared_filter.h"
#include "engine/exec/projection.h"
#include "engine/scan/table_scan.h"
#include "store/record_codec.h"

namespace qel::engine {

namespace {

bool is_bare_rowid(const sql::Expr& expr) {
  return expr.is<sql::Column>() && equal_ignore_ascii_case(expr.as<sql::Column>().name, "rowid");
}

using TargetRow = std::pair<int64_t, RowContext>;

enum class TargetPath : uint8_t { IdIndex, ColumnIndex, Scan };

// Records kept one after another in blocks that never move, so that a
// statement's many records take a few large allocations, not one each.
class RecordArena {
 public:
  void append(std::span<const uint8_t> record) {
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < record.size()) {
      blocks_.emplace_back().reserve(std::max(kBlockSize, record.size()));
    }
    std::vector<uint8_t>& block = blocks_.back();
    records_.emplace_back(block.data() + block.size(), record.size());
    block.insert(block.end(), record.begin(), record.end());  // within capacity: no move
  }
  std::span<const uint8_t> record(size_t i) const { return records_[i]; }

 private:
  static constexpr size_t kBlockSize = size_t{1} << 20;
  std::vector<std::vector<uint8_t>> blocks_;
  std::vector<std::span<const uint8_t>> records_;
};

// Each row of the target list, in order, handed to `on_target` (which
// copies what it keeps, and reads no store: it may run inside the scan);
// returns the path that found them.
using TargetVisitor = absl::FunctionRef<void(int64_t rowid, const RowContext& row)>;
Result<TargetPath, EngineError> gather_update_targets(DmlContext& context, uint32_t root,
                                                      const std::vector<std::string>& names, const sql::Expr* where,
                                                      const TableIndexHandles& handles, TargetVisitor on_target) {
  store::Store& store = context.store;
  const ScanSource source{store, root};
  if (where != nullptr && handles.id != nullptr) {
    std::optional<std::string> text = id_equality_text(*where);
    std::optional<std::vector<std::string>> texts;
    if (!text) texts = id_in_list_texts(*where);
    if (text || texts) QEL_TRY(build_id_index(*handles.id, source, names));
    // A not-unique id index names one row of several: every matching row
    // must be updated, so the id paths give way to the scans below.
    if ((text || texts) && !handles.id->not_unique) {
      if (text) {
        std::optional<int64_t> rowid = id_index_lookup(*handles.id, *text);
        if (!rowid) return TargetPath::IdIndex;
        auto record = store.tree(root).get(*rowid);
        if (!record) return store_error_to_engine_error(record.error());
        if (*record) {
          QEL_ASSIGN_OR_RETURN(RowContext row, decode_row_context(**record, names));
          if (eval_truth(*where, row) == Truth::True) on_target(*rowid, row);
        }
        return TargetPath::IdIndex;
      }
      absl::flat_hash_set<int64_t> seen;
      for (const std::string& id : *texts) {
        std::optional<int64_t> rowid = id_index_lookup(*handles.id, id);
        if (!rowid || seen.contains(*rowid)) continue;
        seen.insert(*rowid);
        auto record = store.tree(root).get(*rowid);
        if (!record) return store_error_to_engine_error(record.error());
        if (*record) {
          QEL_ASSIGN_OR_RETURN(RowContext row, decode_row_context(**record, names));
          if (eval_truth(*where, row) == Truth::True) on_target(*rowid, row);
          continue;
        }
        QEL_ASSIGN_OR_RETURN(std::vector<RowContext> found, find_row_by_text_id(store, root, names, id, *where));
        for (RowContext& row : found) {
          const int64_t found_rowid = row.find("_rowkey")->as_integer();
          if (!seen.insert(found_rowid).second) continue;
          const RowContext plain = stored_row_context(names, [&] {
            std::vector<Value> values;
            for (const std::string& name : names) values.push_back(lookup_column_value(row, name));
            return values;
          }());
          on_target(found_rowid, plain);
        }
      }
      return TargetPath::IdIndex;
    }
  }
  if (where != nullptr && handles.column != nullptr) {
    if (auto terms = index_equality_terms(*where, handles.column->columns)) {
      QEL_TRY(build_column_index(*handles.column, source, names));
      std::vector<int64_t> rowids;
      absl::flat_hash_set<int64_t> seen;
      for (const auto& [column, value] : *terms) {
        for (int64_t rowid : column_index_lookup(*handles.column->map, column, value)) {
          if (seen.insert(rowid).second) rowids.push_back(rowid);
        }
      }
      std::sort(rowids.begin(), rowids.end());
      auto pairs = store.tree(root).get_many(rowids);
      if (!pairs) return store_error_to_engine_error(pairs.error());
      if (pairs->size() == rowids.size()) {
        const RowLayoutPtr layout = RowLayout::make(names);
        for (const auto& [rowid, record] : *pairs) {
          QEL_ASSIGN_OR_RETURN(RowContext row, decode_row_context(record, layout, names.size()));
          if (eval_truth(*where, row) == Truth::True) on_target(rowid, row);
        }
        return TargetPath::ColumnIndex;
      }
      reset_column_index(*handles.column);
    }
  }
  // Each row is tested on the WHERE's columns; a target is decoded whole
  // (without a WHERE every row is one: decoded whole at once).
  const OnePassArgs pass{RowLayout::make(names), names.size(), false,
                         where != nullptr ? where_read_mask(names, where) : ColumnMask(names.size(), 1)};
  const PreparedFilter filter(where, *pass.layout);
  QEL_TRY(full_scan_rows(store, root, pass, [&](ScannedRow& row) {
    if (filter.passes(row.tested())) on_target(row.rowid(), row.whole());
    return true;
  }));
  return TargetPath::Scan;
}

// The unique column lists a SET column is part of.
Result<std::vector<std::vector<std::string>>, EngineError> touched_unique_lists(
    const DmlContext& context, const std::string& table, const std::vector<sql::Assignment>& assignments) {
  QEL_ASSIGN_OR_RETURN(auto lists, unique_column_sets(context.catalog, table));
  std::vector<std::vector<std::string>> touched;
  for (auto& list : lists) {
    const bool assigned = std::any_of(assignments.begin(), assignments.end(), [&](const sql::Assignment& a) {
      return std::find(list.begin(), list.end(), a.column) != list.end();
    });
    if (assigned) touched.push_back(std::move(list));
  }
  return touched;
}

// UNIQUE over the state after the statement, for the touched lists and the
// rows whose key changes; one table scan for all lists.
Result<void, EngineError> check_update_unique(DmlContext& context, uint32_t root, const std::string& table,
                                              const std::vector<std::string>& names,
                                              const std::vector<std::vector<std::string>>& touched,
                                              const std::vector<TargetRow>& targets,
                                              const std::vector<RowContext>& new_rows) {
  if (touched.empty()) return {};
  // Which targets change their key, per list.
  std::vector<std::vector<size_t>> changed(touched.size());
  bool any_changed = false;
  for (size_t list_idx = 0; list_idx < touched.size(); ++list_idx) {
    for (size_t target_idx = 0; target_idx < targets.size(); ++target_idx) {
      std::optional<std::string> new_key = composite_key_for_row(touched[list_idx], new_rows[target_idx]);
      if (new_key && new_key != composite_key_for_row(touched[list_idx], targets[target_idx].second)) {
        changed[list_idx].push_back(target_idx);
        any_changed = true;
      }
    }
  }
  if (!any_changed) return {};
  absl::flat_hash_set<int64_t> target_rowids;
  for (const auto& [rowid, row] : targets) target_rowids.insert(rowid);
  // Final state: every other row's stored key, every target's new key.
  std::vector<absl::flat_hash_map<std::string, uint64_t>> final_keys(touched.size());
  std::vector<std::string> listed;
  for (const std::vector<std::string>& list : touched) listed.insert(listed.end(), list.begin(), list.end());
  const OnePassArgs pass{RowLayout::make(names), names.size(), false, where_read_mask(names, nullptr, listed)};
  QEL_TRY(full_scan_rows(context.store, root, pass, [&](ScannedRow& row) {
    if (target_rowids.contains(row.rowid())) return true;
    for (size_t list_idx = 0; list_idx < touched.size(); ++list_idx) {
      if (changed[list_idx].empty()) continue;
      if (auto key = composite_key_for_row(touched[list_idx], row.tested())) ++final_keys[list_idx][*key];
    }
    return true;
  }));
  for (size_t list_idx = 0; list_idx < touched.size(); ++list_idx) {
    if (changed[list_idx].empty()) continue;
    for (const RowContext& row : new_rows) {
      if (auto key = composite_key_for_row(touched[list_idx], row)) ++final_keys[list_idx][*key];
    }
    for (size_t target_idx : changed[list_idx]) {
      const std::string key = *composite_key_for_row(touched[list_idx], new_rows[target_idx]);
      if (final_keys[list_idx][key] > 1) return unique_violation_error(table, touched[list_idx]);
    }
  }
  return {};
}

}  // namespace

bool contains_rowid_ref(const sql::Expr& expr) {
  std::vector<const sql::Expr*> pending{&expr};
  while (!pending.empty()) {
    const sql::Expr* node = pending.back();
    pending.pop_back();
    if (is_bare_rowid(*node)) return true;
    if (node->is<sql::Coalesce>()) {
      for (const auto& arg : node->as<sql::Coalesce>().args) pending.push_back(arg.get());
    } else if (node->is<sql::Call>()) {
      for (const auto& arg : node->as<sql::Call>().args) pending.push_back(arg.get());
    }
  }
  return false;
}

Result<DmlOutcome, EngineError> execute_update(const sql::Update& update, DmlContext context, BindParams params,
                                               TableIndexHandles handles, DmlProgress* progress) {
  DmlProgress local_progress;
  DmlProgress& wrote = progress != nullptr ? *progress : local_progress;
  const std::string& table = update.table;
  QEL_ASSIGN_OR_RETURN(DmlTable resolved, resolve_dml_table(context, table, "update"));
  const uint32_t root = resolved.root;
  const std::vector<std::string>& names = resolved.names;

  BindState binding(std::move(params.positional), std::move(params.named));
  std::vector<sql::Assignment> assignments;
  assignments.reserve(update.assignments.size());
  for (const sql::Assignment& assignment : update.assignments) {
    QEL_ASSIGN_OR_RETURN(sql::Expr bound, binding.bind_expr(assignment.value));
    if (!is_bare_rowid(bound) && contains_rowid_ref(bound)) {
      return EngineError::unsupported("rowid is only supported as a bare SET RHS, not wrapped in an expression");
    }
    assignments.push_back(sql::Assignment{assignment.column, std::move(bound)});
  }
  std::optional<sql::Expr> where;
  if (update.where) {
    QEL_ASSIGN_OR_RETURN(sql::Expr bound, binding.bind_expr(*update.where));
    where.emplace(std::move(bound));
  }
  QEL_TRY(binding.check_surplus());
  const sql::Expr* where_expr = where ? &*where : nullptr;

  QEL_ASSIGN_OR_RETURN(const std::vector<ColumnDef>* columns, table_columns(context.catalog, table));
  // The connection's own index is repaired over its columns. The generation
  // moves when a SET column is one of the table's column-index columns as
  // the schema declares them now: a reader's index covers those, and an
  // index this connection built before a CREATE INDEX may cover fewer.
  bool touches_column_index = false;
  bool touches_indexed_column = false;
  if (handles.column != nullptr) {
    const std::vector<std::string> declared = column_index_columns(indexed_columns(context.catalog, table));
    auto covers = [](const std::vector<std::string>& columns, const std::string& column) {
      return std::find(columns.begin(), columns.end(), column) != columns.end();
    };
    for (const sql::Assignment& assignment : assignments) {
      if (covers(handles.column->columns, assignment.column)) touches_column_index = true;
      if (covers(declared, assignment.column)) touches_indexed_column = true;
    }
  }
  const bool sets_id = std::any_of(assignments.begin(), assignments.end(),
                                   [](const sql::Assignment& a) { return equal_ignore_ascii_case(a.column, "id"); });
  QEL_ASSIGN_OR_RETURN(const std::vector<std::vector<std::string>> touched_unique,
                       touched_unique_lists(context, table, assignments));

  // How a target's new row is made from its old one: the SET values, each
  // evaluated against the old row and given the type of the column of its
  // name ("TEXT" when there is none), bound in order (a column assigned
  // twice keeps the later value; a name that is no column is not stored).
  const size_t width = assignments.size();
  std::vector<std::string_view> type_names(width, "TEXT");
  std::vector<uint8_t> bare_rowid(width, 0);
  for (size_t a = 0; a < width; ++a) {
    for (const ColumnDef& column : *columns) {
      if (column.name == assignments[a].column) type_names[a] = column.type_name;
    }
    bare_rowid[a] = is_bare_rowid(assignments[a].value) ? 1 : 0;
  }
  const RowLayoutPtr layout = RowLayout::make(names);
  constexpr size_t kNone = static_cast<size_t>(-1);
  // Per slot of the rows, the assignment that gives its new value.
  std::vector<size_t> assignment_of_slot(layout->size(), kNone);
  for (size_t a = 0; a < width; ++a) {
    if (std::optional<uint32_t> slot = layout->find(assignments[a].column)) assignment_of_slot[*slot] = a;
  }
  std::vector<uint32_t> column_slots;
  column_slots.reserve(names.size());
  for (const std::string& name : names) column_slots.push_back(*layout->find(name));
  // The name a new row holds a column under: its slot, else (a name bound
  // beyond the layout) the last assignment of that name.
  struct NewColumn {
    std::optional<uint32_t> slot;
    size_t assignment = kNone;
  };
  auto new_column = [&](const std::string& name) {
    NewColumn found{layout->find(name), kNone};
    for (size_t a = 0; !found.slot && a < width; ++a) {
      if (assignments[a].column == name) found.assignment = a;
    }
    return found;
  };
  // A vec_label the UPDATE stores above the table's mark raises the mark in
  // the same transaction, as an INSERT's does, so that no later automatic
  // label repeats it.
  std::optional<uint32_t> label_slot;
  if (const std::optional<size_t> label_at = vec_label_key_position(*columns)) {
    const std::string& label_column = (*columns)[*label_at].name;
    const bool sets_label = std::any_of(assignments.begin(), assignments.end(), [&](const sql::Assignment& a) {
      return equal_ignore_ascii_case(a.column, label_column);
    });
    if (sets_label) label_slot = layout->find(label_column);
  }
  // The column index's columns, when the statement moves rows in it, each
  // with where an old row holds it and where a new row does.
  const std::vector<std::string> no_columns;
  const std::vector<std::string>& index_columns =
      handles.column != nullptr && touches_column_index ? handles.column->columns : no_columns;
  std::vector<std::optional<uint32_t>> index_old_slots;
  std::vector<NewColumn> index_new_columns;
  for (const std::string& name : index_columns) {
    index_old_slots.push_back(layout->find(name));
    index_new_columns.push_back(new_column(name));
  }

  // Everything the writes need, made from the old rows before the first
  // write: the new records, one after another; for the UNIQUE check the old
  // rows and their SET values; for the column index the values that change.
  std::vector<int64_t> rowids;
  RecordArena records;
  std::vector<TargetRow> old_rows;
  std::vector<Value> set_values;
  std::vector<ColumnValueChange> index_changes;
  std::optional<int64_t> highest_set_label;
  std::vector<Value> set_row(width);
  std::vector<Value> row(names.size());
  auto on_target = [&](int64_t rowid, const RowContext& old_row) {
    const std::vector<Value>& old_values = old_row.layout_values();
    for (size_t a = 0; a < width; ++a) {
      Value value = bare_rowid[a] != 0 ? Value::integer(rowid) : value_form(eval_expr(assignments[a].value, old_row));
      set_row[a] = apply_affinity(std::move(value), type_names[a]);
    }
    auto new_value = [&](uint32_t slot) -> const Value& {
      const size_t a = assignment_of_slot[slot];
      return a == kNone ? old_values[slot] : set_row[a];
    };
    for (size_t column = 0; column < names.size(); ++column) row[column] = new_value(column_slots[column]);
    records.append(store::encode_record(row));
    rowids.push_back(rowid);
    if (label_slot) {
      const Value& label = new_value(*label_slot);
      if (label.is_integer() && (!highest_set_label || label.as_integer() > *highest_set_label)) {
        highest_set_label = label.as_integer();
      }
    }
    if (!touched_unique.empty()) {
      old_rows.emplace_back(rowid, old_row);
      set_values.insert(set_values.end(), set_row.begin(), set_row.end());
    }
    for (size_t c = 0; c < index_columns.size(); ++c) {
      static const Value kNull;
      const Value& before = index_old_slots[c] ? old_values[*index_old_slots[c]] : kNull;
      const NewColumn& held = index_new_columns[c];
      const Value& after = held.slot                  ? new_value(*held.slot)
                           : held.assignment != kNone ? set_row[held.assignment]
                                                      : kNull;
      if (!same_index_key(before, after)) index_changes.push_back(ColumnValueChange{rowid, c, before, after});
    }
  };
  QEL_ASSIGN_OR_RETURN(const TargetPath path,
                       gather_update_targets(context, root, names, where_expr, handles, on_target));
  if (rowids.empty()) return DmlOutcome{std::nullopt, 0};

  if (!touched_unique.empty()) {
    std::vector<RowContext> new_rows;
    new_rows.reserve(old_rows.size());
    for (size_t i = 0; i < old_rows.size(); ++i) {
      RowContext updated = old_rows[i].second;
      for (size_t a = 0; a < width; ++a) {
        bind_row_context_value(updated, assignments[a].column, set_values[i * width + a]);
      }
      new_rows.push_back(std::move(updated));
    }
    QEL_TRY(check_update_unique(context, root, table, names, touched_unique, old_rows, new_rows));
  }

  const bool bump = handles.column != nullptr && (touches_column_index || touches_indexed_column || sets_id);
  Result<void, EngineError> written = run_implicit_write(context, wrote, [&]() -> Result<void, EngineError> {
    store::Tree tree = context.store.tree(root);
    for (size_t i = 0; i < rowids.size(); ++i) {
      wrote.wrote = true;
      auto inserted = tree.insert(rowids[i], records.record(i));
      if (!inserted) return store_error_to_engine_error(inserted.error());
    }
    if (bump) QEL_TRY(bump_generation(context.meta, context.store, table));
    if (highest_set_label) QEL_TRY(lift_vec_label_hwm(context.meta, context.store, table, *highest_set_label));
    return {};
  });
  if (!written) return std::move(written).error();

  if (!index_columns.empty()) column_index_apply_changes(*handles.column, index_changes);
  if (handles.ordered != nullptr) reset_ordered_index(*handles.ordered);
  if (handles.unique != nullptr) handles.unique->clear();
  if (handles.id != nullptr && (path != TargetPath::IdIndex || sets_id)) reset_id_index(*handles.id);
  return DmlOutcome{std::nullopt, rowids.size()};
}

Result<DmlOutcome, EngineError> execute_delete(const sql::Delete& del, DmlContext context, BindParams params,
                                               TableIndexHandles handles, DmlProgress* progress) {
  DmlProgress local_progress;
  DmlProgress& wrote = progress != nullptr ? *progress : local_progress;
  const std::string& table = del.table;
  QEL_ASSIGN_OR_RETURN(DmlTable resolved, resolve_dml_table(context, table, "delete"));
  const uint32_t root = resolved.root;
  const std::vector<std::string>& names = resolved.names;
  BindState binding(std::move(params.positional), std::move(params.named));
  std::optional<sql::Expr> where;
  if (del.where) {
    QEL_ASSIGN_OR_RETURN(sql::Expr bound, binding.bind_expr(*del.where));
    where.emplace(std::move(bound));
  }
  QEL_TRY(binding.check_surplus());

  // What the built indexes must forget of the deleted rows: their id texts,
  // their values of the column index's columns and of the ordered index's
  // column. A DELETE without WHERE empties the table, which the indexes
  // then learn at once, so it keeps none of them.
  const bool deletes_all = !where;
  const bool keep_id_texts = !deletes_all && handles.id != nullptr && handles.id->built;
  const RowLayoutPtr layout = RowLayout::make(names);
  std::vector<std::optional<uint32_t>> index_slots;
  if (!deletes_all && handles.column != nullptr && handles.column->built) {
    for (const std::string& column : handles.column->columns) index_slots.push_back(layout->find(column));
  }
  std::optional<std::optional<uint32_t>> ordered_slot;
  if (!deletes_all && handles.ordered != nullptr && handles.ordered->built) {
    ordered_slot = layout->find(handles.ordered->column);
  }
  const std::optional<uint32_t> id_slot = layout->find("id");
  std::vector<int64_t> rowids;
  std::vector<std::pair<std::string, int64_t>> id_texts;
  bool numeric_id_deleted = false;
  std::vector<ColumnValueChange> index_changes;
  std::vector<std::pair<int64_t, Value>> ordered_values;
  uint64_t rows_seen = 0;
  // Each row is decoded for the WHERE's columns and what the indexes must
  // forget (id, the column index's columns, the ordered column), no more.
  std::vector<std::string> forgotten = {"id"};
  if (!index_slots.empty()) {
    forgotten.insert(forgotten.end(), handles.column->columns.begin(), handles.column->columns.end());
  }
  if (ordered_slot) forgotten.push_back(handles.ordered->column);
  const OnePassArgs pass{layout, names.size(), false, where_read_mask(names, where ? &*where : nullptr, forgotten)};
  const PreparedFilter filter(where ? &*where : nullptr, *layout);
  QEL_TRY(full_scan_rows(context.store, root, pass, [&](ScannedRow& scanned) {
    ++rows_seen;
    const RowContext& row = scanned.tested();
    if (!filter.passes(row)) return true;
    const int64_t rowid = scanned.rowid();
    rowids.push_back(rowid);
    const std::vector<Value>& values = row.layout_values();
    if (id_slot) {
      const Value& id = values[*id_slot];
      if (id.is_text()) {
        if (keep_id_texts) id_texts.emplace_back(id.as_text(), rowid);
      } else if (!id.is_null()) {
        numeric_id_deleted = true;
      }
    }
    for (size_t c = 0; c < index_slots.size(); ++c) {
      if (index_slots[c] && !values[*index_slots[c]].is_null()) {
        index_changes.push_back(ColumnValueChange{rowid, c, values[*index_slots[c]], Value()});
      }
    }
    if (ordered_slot) ordered_values.emplace_back(rowid, *ordered_slot ? values[**ordered_slot] : Value());
    return true;
  }));
  if (rowids.empty()) return DmlOutcome{std::nullopt, 0};

  Result<void, EngineError> written = run_implicit_write(context, wrote, [&]() -> Result<void, EngineError> {
    store::Tree tree = context.store.tree(root);
    for (int64_t rowid : rowids) {
      wrote.wrote = true;
      auto deleted = tree.delete_key(rowid);
      if (!deleted) return store_error_to_engine_error(deleted.error());
    }
    if (handles.column != nullptr) QEL_TRY(bump_generation(context.meta, context.store, table));
    return {};
  });
  if (!written) return std::move(written).error();

  // Every row gone: a built index is the empty index a build would now make.
  if (rowids.size() == rows_seen) {
    if (handles.id != nullptr) {
      if (handles.id->built) {
        handles.id->map = new_shared_map<IdIndexMap>();
        handles.id->not_unique = false;
      } else if (numeric_id_deleted) {
        reset_id_index(*handles.id);
      }
    }
    if (handles.column != nullptr) column_index_clear(*handles.column);
    if (handles.ordered != nullptr) ordered_index_clear(*handles.ordered);
    if (handles.unique != nullptr) handles.unique->clear();
    return DmlOutcome{std::nullopt, rowids.size()};
  }
  if (handles.id != nullptr) {
    // A row whose id was given as Text but stored as a number is filed under
    // a text this scan cannot know: start the index afresh.
    if (numeric_id_deleted) {
      reset_id_index(*handles.id);
    } else {
      for (const auto& [text, rowid] : id_texts) id_index_remove(*handles.id, text, rowid);
    }
  }
  if (handles.column != nullptr) column_index_apply_changes(*handles.column, index_changes);
  if (handles.ordered != nullptr) ordered_index_remove_rows(*handles.ordered, ordered_values);
  if (handles.unique != nullptr) handles.unique->clear();
  return DmlOutcome{std::nullopt, rowids.size()};
}

}  // namespace qel::engine

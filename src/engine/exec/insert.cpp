#include "engine/exec/insert.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "engine/catalog/affinity.h"
#include "engine/catalog/meta_counters.h"
#include "engine/eval/compare.h"
#include "engine/eval/expr_eval.h"
#include "engine/eval/index_keys.h"
#include "engine/scan/table_scan.h"
#include "store/record_codec.h"

namespace qel::engine {

namespace {

const Value* find_value(const ProvidedValues& values, const std::string& name) {
  auto found = values.find(name);
  return found == values.end() ? nullptr : &found->second;
}

std::optional<std::string> stored_text_id(const RowContext& row) {
  const Value* id = row.find("id");
  if (id != nullptr && id->is_text()) return id->as_text();
  return std::nullopt;
}

// The conflict target: ON CONFLICT's columns; for OR IGNORE / OR REPLACE the
// PRIMARY KEY columns, else the first column.
std::vector<std::string> conflict_target(const sql::Insert& insert, const std::vector<ColumnDef>& columns) {
  if (!insert.conflict_columns.empty()) return insert.conflict_columns;
  std::vector<std::string> target;
  if (!insert.or_ignore && !insert.or_replace) return target;
  for (const ColumnDef& column : columns) {
    if (column.primary_key) target.push_back(column.name);
  }
  if (target.empty() && !columns.empty()) target.push_back(columns.front().name);
  return target;
}

// A vec_label the row stores above the table's mark (given explicitly, or
// set by DO UPDATE) raises the mark inside the row's transaction, so that no
// later automatic label repeats it. A batch raises it in memory and stores
// it once before its commit.
Result<void, EngineError> cover_stored_label(DmlContext& context, const std::string& table, const Value& label) {
  if (!label.is_integer()) return {};
  if (context.batch_mark_raised != nullptr) {
    if (raise_vec_label_mark(context.meta, table, label.as_integer())) *context.batch_mark_raised = true;
    return {};
  }
  return lift_vec_label_hwm(context.meta, context.store, table, label.as_integer());
}

Result<void, EngineError> write_row(DmlContext context, uint32_t root, int64_t rowid, const std::vector<Value>& row,
                                    bool bump, std::optional<size_t> label_at, const std::string& table,
                                    const std::vector<ColumnDef>* not_null_columns, DmlProgress& progress) {
  return run_implicit_write(context, progress, [&]() -> Result<void, EngineError> {
    if (not_null_columns != nullptr) QEL_TRY(check_not_null(*not_null_columns, row, table));
    progress.wrote = true;
    auto inserted = context.store.tree(root).insert(rowid, store::encode_record(row));
    if (!inserted) return store_error_to_engine_error(inserted.error());
    if (label_at) QEL_TRY(cover_stored_label(context, table, row[*label_at]));
    if (bump) QEL_TRY(bump_generation(context.meta, context.store, table));
    return {};
  });
}

// After a row changed in place under `rowid`: the target's key set moves the
// row from its old key to its new one; any other built set whose key for the
// row changed is dropped (rebuilt on its next use), because a set of a list
// that is not declared unique cannot tell whether another row still holds
// the old key.
void move_row_keys(UniqueKeySets& sets, const std::vector<std::string>& target, const RowContext& old_row,
                   const RowContext& new_row, int64_t rowid) {
  std::vector<std::vector<std::string>> dropped;
  for (auto& [list, entry] : sets) {
    if (!entry.built) continue;
    std::optional<std::string> old_key = composite_key_for_row(list, old_row);
    std::optional<std::string> new_key = composite_key_for_row(list, new_row);
    if (old_key == new_key) continue;
    if (list != target) {
      dropped.push_back(list);
      continue;
    }
    if (old_key) {
      auto held = entry.keys.find(*old_key);
      if (held != entry.keys.end() && held->second == rowid) entry.keys.erase(held);
    }
    if (new_key) entry.keys.insert_or_assign(*new_key, rowid);
  }
  for (const auto& list : dropped) sets.erase(list);
}

// An in-place change (REPLACE, DO UPDATE) must not give the row another
// row's key of a unique list besides the target, which the caller checks.
Result<void, EngineError> check_other_unique_lists(const DmlContext& context, uint32_t root, const std::string& table,
                                                   const std::vector<std::string>& target,
                                                   const std::vector<std::string>& names, const UniqueKeySets* sets,
                                                   const RowContext& old_row, const RowContext& new_row,
                                                   int64_t rowid) {
  QEL_ASSIGN_OR_RETURN(auto lists, unique_column_sets(context.catalog, table));
  for (const std::vector<std::string>& list : lists) {
    if (list == target) continue;
    std::optional<std::string> new_key = composite_key_for_row(list, new_row);
    if (!new_key || new_key == composite_key_for_row(list, old_row)) continue;
    QEL_ASSIGN_OR_RETURN(std::optional<int64_t> clash,
                         find_unique_conflict(context.store, root, sets, list, names, *new_key));
    if (clash && *clash != rowid) return unique_violation_error(table, list);
  }
  return {};
}

}  // namespace

Result<DmlTable, EngineError> resolve_dml_table(const DmlContext& context, const std::string& table,
                                                std::string_view verb) {
  auto root_entry = context.table_roots.find(table);
  if (root_entry == context.table_roots.end()) {
    return EngineError::operational(std::string(verb) + ": unknown table " + table);
  }
  QEL_ASSIGN_OR_RETURN(std::vector<std::string> names, column_names(context.catalog, table));
  return DmlTable{root_entry->second, std::move(names)};
}

Result<void, EngineError> run_implicit_write(DmlContext& context, const DmlProgress& progress,
                                             const std::function<Result<void, EngineError>()>& writes) {
  const bool wrote_before = progress.wrote;
  // The guard lives inside the lambda, so an unfinished transaction is
  // rolled back before the reload below reads the store.
  Result<void, EngineError> done = [&]() -> Result<void, EngineError> {
    QEL_ASSIGN_OR_RETURN(ImplicitWriteTxn txn, begin_implicit_write(context.store, context.in_transaction));
    QEL_TRY(writes());
    return finish_implicit_write(std::move(txn));
  }();
  if (!done && !context.in_transaction && progress.wrote && !wrote_before) {
    (void)reload_meta_state_after_rollback(context.store, context.meta);
  }
  return done;
}

RowContext stored_row_context(const std::vector<std::string>& column_names, const std::vector<Value>& values) {
  return RowContext(RowLayout::make(column_names), values);
}

std::optional<std::string> id_index_text(const RowContext& stored, const Value* given_id) {
  const Value* id = stored.find("id");
  if (id == nullptr) return std::nullopt;
  if (id->is_text()) return id->as_text();
  if (given_id != nullptr && given_id->is_text()) return given_id->as_text();
  return std::nullopt;
}

Result<void, EngineError> check_not_null(const std::vector<ColumnDef>& columns, const std::vector<Value>& values,
                                         const std::string& table) {
  for (size_t i = 0; i < columns.size() && i < values.size(); ++i) {
    if (!columns[i].nullable && values[i].is_null()) {
      return EngineError::operational("NOT NULL constraint failed: " + table + "." + columns[i].name);
    }
  }
  return {};
}

namespace {

// build_insert_row; with an rvalue `provided` the values are moved out of it
// (column names are unique, so no value is taken twice).
template <class Provided>
Result<std::vector<Value>, EngineError> insert_row_from(const std::vector<ColumnDef>& columns, Provided&& provided,
                                                        const std::string& table) {
  std::vector<Value> row;
  row.reserve(columns.size());
  for (const ColumnDef& column : columns) {
    Value value;
    if (auto given = provided.find(column.name); given != provided.end()) {
      if constexpr (std::is_rvalue_reference_v<Provided&&>) {
        value = std::move(given->second);
      } else {
        value = given->second;
      }
    } else if (column.default_value) {
      value = *column.default_value;
    }
    row.push_back(apply_affinity(std::move(value), column.type_name));
  }
  QEL_TRY(check_not_null(columns, row, table));
  return row;
}

}  // namespace

Result<std::vector<Value>, EngineError> build_insert_row(const std::vector<ColumnDef>& columns,
                                                         const ProvidedValues& provided, const std::string& table) {
  return insert_row_from(columns, provided, table);
}

EngineError unique_violation_error(const std::string& table, const std::vector<std::string>& columns) {
  std::string message = "UNIQUE constraint failed: ";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) message += ", ";
    message += table + "." + columns[i];
  }
  return EngineError::integrity(std::move(message));
}

Result<std::optional<int64_t>, EngineError> find_unique_conflict(store::Store& store, uint32_t root,
                                                                 const UniqueKeySets* sets,
                                                                 const std::vector<std::string>& columns,
                                                                 const std::vector<std::string>& column_names,
                                                                 const std::string& key) {
  if (sets != nullptr && unique_key_set_built(*sets, columns)) return unique_key_exists(*sets, columns, key);
  // The table read once, each row tested on the listed columns until one
  // holds the key.
  const OnePassArgs pass{RowLayout::make(column_names), column_names.size(), false,
                         where_read_mask(column_names, nullptr, columns)};
  std::optional<int64_t> found;
  QEL_TRY(full_scan_rows(store, root, pass, [&](ScannedRow& row) {
    std::optional<std::string> row_key = composite_key_for_row(columns, row.tested());
    if (row_key && *row_key == key) found = row.rowid();
    return !found;
  }));
  return found;
}

Result<std::optional<std::pair<int64_t, RowContext>>, EngineError> scan_for_conflicting_row(
    store::Store& store, uint32_t root, const std::vector<std::string>& target, const ProvidedValues& provided,
    const std::vector<std::string>& column_names) {
  using Found = std::optional<std::pair<int64_t, RowContext>>;
  const Value null_value;
  const OnePassArgs pass{RowLayout::make(column_names), column_names.size(), false,
                         where_read_mask(column_names, nullptr, target)};
  Found found;
  QEL_TRY(full_scan_rows(store, root, pass, [&](ScannedRow& row) {
    for (const std::string& column : target) {
      const Value* given = find_value(provided, column);
      const Value* held = row.tested().find(column);
      if (compare_borrowed(CompareOp::Eq, held ? *held : null_value, given ? *given : null_value) != Truth::True) {
        return true;
      }
    }
    found.emplace(row.rowid(), row.whole());
    return false;
  }));
  return found;
}

namespace {

// One INSERT under way: the statement, the table it writes and the index
// handles it keeps current.
struct InsertRun {
  const sql::Insert& insert;
  DmlContext& context;
  const TableIndexHandles& handles;
  DmlProgress& wrote;
  const std::string& table;
  uint32_t root;
  const std::vector<std::string>& names;
  const std::vector<ColumnDef>& columns;
  // The vec_label key's position in the row, and the same where the
  // provided values become the row (a new row, REPLACE) only for a listed
  // label: an automatic label is the mark, so only a listed one can lie above
  // it. DO UPDATE may set any label, so it always looks (write_row).
  std::optional<size_t> label_at;
  std::optional<size_t> stored_label_at;
};

struct BoundInsert {
  std::vector<Value> values;
  std::vector<sql::Expr> update_values;  // the DO UPDATE right-hand sides
};

// Binding: VALUES, then the DO UPDATE right-hand sides (so that their
// placeholders take parameters instead of silently reading NULL), then the
// surplus check over both.
Result<BoundInsert, EngineError> bind_insert(const sql::Insert& insert, BindParams params) {
  BindState binding(std::move(params.positional), std::move(params.named));
  BoundInsert bound;
  bound.values.reserve(insert.values.size());
  for (const sql::Expr& expr : insert.values) {
    QEL_ASSIGN_OR_RETURN(Value value, binding.bind_value(expr));
    bound.values.push_back(std::move(value));
  }
  bound.update_values.reserve(insert.conflict_assignments.size());
  for (const sql::Assignment& assignment : insert.conflict_assignments) {
    QEL_ASSIGN_OR_RETURN(sql::Expr expr, binding.bind_expr(assignment.value));
    bound.update_values.push_back(std::move(expr));
  }
  QEL_TRY(binding.check_surplus());
  return bound;
}

// vec_label, before the statement's own transaction: a table with a
// vec_label key whose INSERT does not name it gets the next label, first in
// the column list. Returns the label given.
Result<std::optional<int64_t>, EngineError> assign_vec_label(const InsertRun& run, bool explicit_label,
                                                             std::vector<std::string>& listed,
                                                             std::vector<Value>& values) {
  if (explicit_label || !run.label_at) return std::optional<int64_t>();
  DmlContext& context = run.context;
  if (context.in_transaction) run.wrote.wrote = true;  // the mark row goes into the open transaction
  QEL_ASSIGN_OR_RETURN(int64_t next, next_vec_label(context.meta, context.store, run.table, !context.in_transaction));
  listed.insert(listed.begin(), "vec_label");
  values.insert(values.begin(), Value::integer(next));
  return std::optional<int64_t>(next);
}

// The provided values by column name. Keys compare as the stored rows will:
// after each column's affinity; that copy is made the first time a conflict
// target or a unique list asks for it.
class ProvidedRow {
 public:
  // `values` is not read again: its values move into the map.
  ProvidedRow(const std::vector<std::string>& listed, std::vector<Value>& values, const std::vector<ColumnDef>& columns)
      : columns_(columns) {
    provided_.reserve(listed.size());
    for (size_t i = 0; i < listed.size(); ++i) {
      provided_.insert_or_assign(listed[i], i < values.size() ? std::move(values[i]) : Value());
    }
  }

  ProvidedValues& values() { return provided_; }

  const ProvidedValues& keyed() {
    if (!keyed_) {
      keyed_.emplace(provided_);
      for (const ColumnDef& column : columns_) {
        auto found = keyed_->find(column.name);
        if (found != keyed_->end()) found->second = apply_affinity(std::move(found->second), column.type_name);
      }
    }
    return *keyed_;
  }

 private:
  const std::vector<ColumnDef>& columns_;
  ProvidedValues provided_;
  std::optional<ProvidedValues> keyed_;
};

// The row already holding the conflict target's key: through the target's
// key set when there is one (a stale entry falls back to the scan), else by
// a scan. None when no row holds it.
Result<std::optional<std::pair<int64_t, RowContext>>, EngineError> find_conflicting_row(
    const InsertRun& run, const std::vector<std::string>& target, const std::optional<std::string>& target_key,
    ProvidedRow& provided) {
  store::Store& store = run.context.store;
  std::optional<std::pair<int64_t, RowContext>> existing;
  if (run.handles.unique == nullptr) {
    QEL_ASSIGN_OR_RETURN(existing, scan_for_conflicting_row(store, run.root, target, provided.keyed(), run.names));
    return existing;
  }
  QEL_TRY(build_unique_key_set(*run.handles.unique, target, ScanSource{store, run.root}, run.names));
  if (!target_key) return existing;
  std::optional<int64_t> held = unique_key_exists(*run.handles.unique, target, *target_key);
  if (!held) return existing;
  auto record = store.tree(run.root).get(*held);
  if (!record) return store_error_to_engine_error(record.error());
  if (*record) {
    QEL_ASSIGN_OR_RETURN(RowContext row, decode_row_context(**record, run.names));
    existing.emplace(*held, std::move(row));
  } else {
    QEL_ASSIGN_OR_RETURN(existing, scan_for_conflicting_row(store, run.root, target, provided.keyed(), run.names));
  }
  return existing;
}

// The table's largest rowid, from the batch's memory when it knows it.
Result<std::optional<int64_t>, EngineError> table_max_key(DmlContext& context, uint32_t root) {
  if (context.batch_max_key != nullptr && context.batch_max_key->known) return context.batch_max_key->max_key;
  Result<std::optional<int64_t>, store::StoreError> max_key = context.store.tree(root).max_key();
  if (!max_key) return store_error_to_engine_error(max_key.error());
  if (context.batch_max_key != nullptr) *context.batch_max_key = BatchMaxKey{true, *max_key};
  return *max_key;
}

// DO UPDATE: the old row with the SET items applied (excluded.x reads the
// provided value), checked against the target's and the other unique
// lists, then written in place.
Result<std::vector<Value>, EngineError> write_updated_row(const InsertRun& run, const std::vector<std::string>& target,
                                                          const std::vector<sql::Expr>& update_values,
                                                          const ProvidedValues& provided, int64_t rowid,
                                                          const RowContext& old_row) {
  const sql::Insert& insert = run.insert;
  RowContext updated = old_row;
  for (size_t i = 0; i < insert.conflict_assignments.size(); ++i) {
    const sql::Expr& expr = update_values[i];
    Value value;  // NULL for an excluded column the INSERT did not provide
    if (expr.is<sql::Excluded>()) {
      if (const Value* given = find_value(provided, expr.as<sql::Excluded>().name)) value = *given;
    } else {
      value = value_form(eval_expr(expr, old_row));
    }
    bind_row_context_value(updated, insert.conflict_assignments[i].column, std::move(value));
  }
  std::optional<std::string> old_key = composite_key_for_row(target, old_row);
  std::optional<std::string> new_key = composite_key_for_row(target, updated);
  if (new_key && new_key != old_key) {
    QEL_ASSIGN_OR_RETURN(
        std::optional<int64_t> clash,
        find_unique_conflict(run.context.store, run.root, run.handles.unique, target, run.names, *new_key));
    if (clash && *clash != rowid) return unique_violation_error(run.table, target);
  }
  std::vector<Value> row;
  for (const std::string& name : run.names) row.push_back(lookup_column_value(updated, name));
  QEL_TRY(check_other_unique_lists(run.context, run.root, run.table, target, run.names, run.handles.unique, old_row,
                                   stored_row_context(run.names, row), rowid));
  QEL_TRY(write_row(run.context, run.root, rowid, row, run.handles.column != nullptr, run.label_at, run.table,
                    &run.columns, run.wrote));
  return row;
}

// OR REPLACE: the provided row, checked against the other unique lists,
// written in place of the old one.
Result<std::vector<Value>, EngineError> write_replacing_row(const InsertRun& run,
                                                            const std::vector<std::string>& target,
                                                            const ProvidedValues& provided, int64_t rowid,
                                                            const RowContext& old_row) {
  QEL_ASSIGN_OR_RETURN(std::vector<Value> row, build_insert_row(run.columns, provided, run.table));
  QEL_TRY(check_other_unique_lists(run.context, run.root, run.table, target, run.names, run.handles.unique, old_row,
                                   stored_row_context(run.names, row), rowid));
  QEL_TRY(write_row(run.context, run.root, rowid, row, run.handles.column != nullptr, run.stored_label_at, run.table,
                    nullptr, run.wrote));
  return row;
}

// A row already holds the target's key: DO UPDATE and OR REPLACE rewrite it
// in place and the indexes move it from its old values to its new ones; DO
// NOTHING and OR IGNORE leave it.
Result<void, EngineError> resolve_conflict(const InsertRun& run, const std::vector<std::string>& target,
                                           const std::vector<sql::Expr>& update_values, const ProvidedValues& provided,
                                           int64_t rowid, const RowContext& old_row) {
  const sql::Insert& insert = run.insert;
  const TableIndexHandles& handles = run.handles;
  const std::optional<std::string> old_id = stored_text_id(old_row);
  std::optional<std::string> new_id = old_id;
  const bool do_update = insert.conflict_action == "update";
  if (do_update || insert.or_replace) {
    std::vector<Value> row;
    if (do_update) {
      QEL_ASSIGN_OR_RETURN(row, write_updated_row(run, target, update_values, provided, rowid, old_row));
    } else {
      QEL_ASSIGN_OR_RETURN(row, write_replacing_row(run, target, provided, rowid, old_row));
    }
    const RowContext new_row = stored_row_context(run.names, row);
    new_id = do_update ? stored_text_id(new_row) : id_index_text(new_row, find_value(provided, "id"));
    if (handles.column != nullptr) {
      column_index_remove_row(*handles.column, old_row, rowid);
      column_index_add_row(*handles.column, new_row, rowid);
    }
    if (handles.ordered != nullptr) {
      ordered_index_remove(*handles.ordered, old_row, rowid);
      ordered_index_insert(*handles.ordered, new_row, rowid);
    }
    if (handles.unique != nullptr) move_row_keys(*handles.unique, target, old_row, new_row, rowid);
  }
  if (handles.id != nullptr && new_id != old_id) {
    if (old_id) id_index_remove(*handles.id, *old_id, rowid);
    if (new_id) id_index_insert(*handles.id, *new_id, rowid);
  }
  return {};
}

// UNIQUE for a new row: every unique list, except the conflict target that
// the lookup already resolved (and the automatic vec_label's own list). A
// conflict clause decides what happens to a row holding the target key; it
// never lets a new row repeat another list's key.
Result<void, EngineError> check_new_row_unique(const InsertRun& run, bool explicit_label,
                                               const std::vector<std::string>* resolved_target, ProvidedRow& provided) {
  QEL_ASSIGN_OR_RETURN(auto lists, unique_column_sets(run.context.catalog, run.table));
  for (const std::vector<std::string>& list : lists) {
    if (list.size() == 1 && equal_ignore_ascii_case(list.front(), "vec_label") && !explicit_label) continue;
    if (resolved_target != nullptr && list == *resolved_target) continue;
    if (run.handles.unique != nullptr) {
      QEL_TRY(build_unique_key_set(*run.handles.unique, list, ScanSource{run.context.store, run.root}, run.names));
    }
    if (std::optional<std::string> key = composite_key_string(list, provided.keyed())) {
      QEL_ASSIGN_OR_RETURN(
          std::optional<int64_t> clash,
          find_unique_conflict(run.context.store, run.root, run.handles.unique, list, run.names, *key));
      if (clash) return unique_violation_error(run.table, list);
    }
  }
  return {};
}

// The in-memory structures learn a new stored row; when none is built there
// is nothing to learn and no row context to make. `given_id`: the provided
// "id", for a built id index.
void index_new_row(const TableIndexHandles& handles, const std::vector<std::string>& names, std::vector<Value> row,
                   int64_t rowid, const std::optional<Value>& given_id) {
  const bool id_built = handles.id != nullptr && handles.id->built;
  const bool unique_built = handles.unique != nullptr && std::any_of(handles.unique->begin(), handles.unique->end(),
                                                                     [](const auto& set) { return set.second.built; });
  const bool column_built = handles.column != nullptr && handles.column->built;
  const bool ordered_built = handles.ordered != nullptr && handles.ordered->built;
  if (!id_built && !unique_built && !column_built && !ordered_built) return;
  const RowContext stored(RowLayout::make(names), std::move(row));
  if (id_built) {
    if (std::optional<std::string> text = id_index_text(stored, given_id ? &*given_id : nullptr)) {
      id_index_insert(*handles.id, *text, rowid);
    }
  }
  if (handles.unique != nullptr) {
    // Every built set learns the stored row's key, defaults included, so a
    // set's content never depends on when it was built.
    for (auto& [list, entry] : *handles.unique) {
      if (!entry.built) continue;
      if (std::optional<std::string> key = composite_key_for_row(list, stored)) {
        entry.keys.insert_or_assign(std::move(*key), rowid);
      }
    }
  }
  // The rowid is one above the table's largest: no list holds it yet.
  if (handles.column != nullptr) column_index_add_new_row(*handles.column, stored, rowid);
  if (handles.ordered != nullptr) ordered_index_insert(*handles.ordered, stored, rowid);
}

}  // namespace

Result<DmlOutcome, EngineError> execute_insert(const sql::Insert& insert, DmlContext context, BindParams params,
                                               TableIndexHandles handles, DmlProgress* progress) {
  DmlProgress local_progress;
  DmlProgress& wrote = progress != nullptr ? *progress : local_progress;
  const std::string& table = insert.table;
  QEL_ASSIGN_OR_RETURN(DmlTable resolved, resolve_dml_table(context, table, "insert"));
  const std::vector<ColumnDef>& columns = find_table(context.catalog, table)->columns;
  QEL_ASSIGN_OR_RETURN(BoundInsert bound, bind_insert(insert, std::move(params)));
  std::vector<std::string> listed = insert.columns;
  const bool explicit_label = std::any_of(
      listed.begin(), listed.end(), [](const std::string& name) { return equal_ignore_ascii_case(name, "vec_label"); });
  const std::optional<size_t> label_at = vec_label_key_position(columns);
  const InsertRun run{insert,        context,        handles, wrote,    table,
                      resolved.root, resolved.names, columns, label_at, explicit_label ? label_at : std::nullopt};
  QEL_ASSIGN_OR_RETURN(const std::optional<int64_t> label, assign_vec_label(run, explicit_label, listed, bound.values));
  ProvidedRow provided(listed, bound.values, columns);

  const std::vector<std::string> target = conflict_target(insert, columns);
  const bool conflict_active =
      (insert.conflict_action.has_value() || insert.or_ignore || insert.or_replace) && !target.empty();
  std::optional<std::pair<int64_t, RowContext>> existing;
  if (conflict_active) {
    const std::optional<std::string> target_key = composite_key_string(target, provided.keyed());
    QEL_ASSIGN_OR_RETURN(existing, find_conflicting_row(run, target, target_key, provided));
  }
  QEL_ASSIGN_OR_RETURN(const std::optional<int64_t> max_key, table_max_key(context, run.root));
  if (existing) {
    QEL_TRY(resolve_conflict(run, target, bound.update_values, provided.values(), existing->first, existing->second));
    return DmlOutcome{label, 0};
  }

  QEL_TRY(check_new_row_unique(run, explicit_label, conflict_active ? &target : nullptr, provided));
  // The row takes the provided values; the id index may still need the
  // given "id", so a built one gets a copy of it first.
  std::optional<Value> given_id;
  if (handles.id != nullptr && handles.id->built) {
    if (const Value* id = find_value(provided.values(), "id")) given_id = *id;
  }
  QEL_ASSIGN_OR_RETURN(std::vector<Value> row, insert_row_from(columns, std::move(provided.values()), table));
  if (max_key == std::numeric_limits<int64_t>::max()) return EngineError::operational("rowid overflow");
  const int64_t rowid = max_key.has_value() ? *max_key + 1 : 1;
  QEL_TRY(
      write_row(context, run.root, rowid, row, handles.column != nullptr, run.stored_label_at, table, nullptr, wrote));
  if (context.batch_max_key != nullptr) context.batch_max_key->max_key = rowid;
  index_new_row(handles, run.names, std::move(row), rowid, given_id);
  return DmlOutcome{label, 1};
}

}  // namespace qel::engine

/*
 * Runs the statement through execute_insert for each row under one shared batch context, then
 * writes what was deferred to the end and commits. Once the transaction has begun, each failure
 * leaves through abandon_batch.
 */
#include "engine/exec/bulk_insert.h"

#include "engine/catalog/column_index_columns.h"
#include "engine/catalog/meta_counters.h"

namespace qel::engine {

namespace {

// Any handle may be null, meaning the caller did not pass that index.
void reset_handles(const TableIndexHandles& handles) {
  if (handles.id != nullptr) reset_id_index(*handles.id);
  if (handles.unique != nullptr) handles.unique->clear();
  if (handles.column != nullptr) reset_column_index(*handles.column);
  if (handles.ordered != nullptr) reset_ordered_index(*handles.ordered);
}

// Rolls the batch back and brings handles and counters in line with the
// store again.
EngineError abandon_batch(store::Store& store, MetaState& meta, const TableIndexHandles& handles, EngineError error) {
  (void)store.rollback();
  // Reset because these may already hold entries for rows the rollback removed.
  reset_handles(handles);
  (void)reload_meta_state_after_rollback(store, meta);
  // The error that ended the batch is returned, whatever the rollback and reload report.
  return error;
}

}  // namespace

Result<DmlOutcome, EngineError> insert_many(const sql::Insert& insert, DmlContext context,
                                            std::vector<std::vector<Value>> rows, TableIndexHandles handles) {
  DmlOutcome total;
  // No rows means no transaction is opened and the outcome stays at its defaults.
  if (rows.empty()) return total;
  auto begun = context.store.begin_write();
  if (!begun) return store_error_to_engine_error(begun.error());
  DmlContext batch = context;
  batch.in_transaction = true;
  // max_key and mark_raised live in this call and are shared by all its rows through pointers, so
  // batch must not be kept past the return.
  BatchMaxKey max_key;
  batch.batch_max_key = &max_key;
  bool mark_raised = false;
  batch.batch_mark_raised = &mark_raised;
  for (std::vector<Value>& row : rows) {
    auto outcome = execute_insert(insert, batch, BindParams{std::move(row), std::nullopt}, handles);
    if (!outcome) return abandon_batch(context.store, context.meta, handles, std::move(outcome).error());
    // Counts add up while the label is that of the latest row; a failure discards both.
    total.rows_affected += outcome->rows_affected;
    total.last_label = outcome->last_label;
  }
  // Tested after the loop because any row may have set it.
  if (mark_raised) {
    auto stored = store_vec_label_hwm(context.meta, context.store, insert.table);
    if (!stored) return abandon_batch(context.store, context.meta, handles, std::move(stored).error());
  }
  if (has_column_index_columns(context.catalog, insert.table)) {
    auto bumped = bump_generation(context.meta, context.store, insert.table);
    if (!bumped) return abandon_batch(context.store, context.meta, handles, std::move(bumped).error());
  }
  auto committed = context.store.commit();
  if (!committed) {
    return abandon_batch(context.store, context.meta, handles, store_error_to_engine_error(committed.error()));
  }
  return total;
}

}  // namespace qel::engine

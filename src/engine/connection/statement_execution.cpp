/*
 * Runs one parsed statement through its executor and records the effects on the connection. The
 * three write kinds differ only in their index slots and executor, then meet in finish_write,
 * which marks a failure or raises the change counter. A SELECT is planned first, may be answered
 * from the count caches, and otherwise runs against index slots chosen from the plan.
 */
#include "engine/connection/statement_execution.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "engine/connection/commit_rollback.h"
#include "engine/exec/select.h"
#include "engine/exec/update.h"
#include "engine/plan/planner.h"
#include "engine/state/count_caches.h"
#include "engine/state/index_slots.h"
#include "engine/state/read_models.h"

namespace qel::engine {

namespace {

// ---- writes ----

DmlContext dml_context(EngineConnection& connection) QEL_REQUIRES(connection.mutex()) {
  return DmlContext{*connection.store, connection.meta, connection.catalog, connection.table_roots, connection.in_txn};
}

// The progress, filled in by the executor, tells note_failed_write whether the store was written
// before the error, which the outcome alone does not show.
Result<ResultSet, EngineError> finish_write(EngineConnection& connection, const std::string& table,
                                            Result<DmlOutcome, EngineError> outcome, const DmlProgress& progress)
    QEL_REQUIRES(connection.mutex()) {
  if (!outcome) {
    note_failed_write(connection, progress);
    return std::move(outcome).error();
  }
  // An UPDATE or DELETE that matches no row leaves the counter alone.
  if (outcome->rows_affected > 0) {
    bump_table_change_counter(connection, table);
  }
  // The cast below would turn a count above 9223372036854775807 negative, so the count is capped
  // there first.
  const uint64_t affected =
      std::min<uint64_t>(outcome->rows_affected, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  return dml_result(outcome->last_label, static_cast<int64_t>(affected));
}

// ---- reads ----

}  // namespace

Result<ResultSet, EngineError> run_write_statement(EngineConnection& connection, const sql::Statement& statement,
                                                   BindParams params, DmlProgress& progress) {
  if (const auto* insert = std::get_if<sql::Insert>(&statement)) {
    // Slots are fetched before the executor runs because it takes the handles as an argument.
    TableIndexHandles handles = insert_slots(connection, insert->table);
    auto outcome = execute_insert(*insert, dml_context(connection), std::move(params), handles, &progress);
    return finish_write(connection, insert->table, std::move(outcome), progress);
  }
  if (const auto* update = std::get_if<sql::Update>(&statement)) {
    TableIndexHandles handles = existing_slots(connection, update->table);
    auto outcome = execute_update(*update, dml_context(connection), std::move(params), handles, &progress);
    return finish_write(connection, update->table, std::move(outcome), progress);
  }
  if (const auto* del = std::get_if<sql::Delete>(&statement)) {
    TableIndexHandles handles = existing_slots(connection, del->table);
    auto outcome = execute_delete(*del, dml_context(connection), std::move(params), handles, &progress);
    return finish_write(connection, del->table, std::move(outcome), progress);
  }
  // Reached for any other kind of statement, before anything ran, so no transaction is marked as
  // failed.
  return EngineError::programming("run_write_statement: not an INSERT, UPDATE or DELETE");
}

Result<ResultSet, EngineError> run_select_statement(EngineConnection& connection, sql::SelectStatement select,
                                                    const std::string& trimmed_text, BindParams params) {
  // Kept apart because the planner gets an empty NamedParams both when no dictionary was given and
  // when an empty one was.
  const bool dict_supplied = params.named.has_value();
  QEL_ASSIGN_OR_RETURN(SelectPlan plan, plan_select(std::move(select), connection.catalog, std::move(params.positional),
                                                    params.named ? std::move(*params.named) : NamedParams{}));

  // Filled by the lookup and passed on to remember_count_answer after a miss, so both steps work
  // from the same probe. A hit returns here without asking for slots, running the executor or
  // publishing.
  CountCacheProbe probe;
  if (auto cached = cached_count_answer(connection, plan, trimmed_text, dict_supplied, probe)) {
    return std::move(*cached);
  }

  const SelectIndexes indexes = select_slots(connection, plan);
  // An error returns at this point, so a failed SELECT is neither remembered as a count nor
  // followed by publishing.
  QEL_ASSIGN_OR_RETURN(SelectOutput output,
                       run_select(plan, SelectContext{*connection.store, connection.catalog, connection.table_roots},
                                  indexes, dict_supplied));

  // Must come before the return below, which moves the columns and rows out of the output.
  remember_count_answer(connection, plan, trimmed_text, probe, output);
  publish_after_select(connection, plan);
  return rows_result(std::move(output.columns), std::move(output.rows));
}

}  // namespace qel::engine

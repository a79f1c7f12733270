#include "engine/connection/statement_execution.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "engine/catalog/column_index_columns.h"
#include "engine/catalog/meta_counters.h"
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

DmlContext dml_context(EngineConnection& connection) {
  return DmlContext{*connection.store, connection.meta, connection.catalog, connection.table_roots, connection.in_txn};
}

Result<ResultSet, EngineError> finish_write(EngineConnection& connection, const std::string& table,
                                            Result<DmlOutcome, EngineError> outcome, const DmlProgress& progress) {
  if (!outcome) {
    note_failed_write(connection, progress);
    return std::move(outcome).error();
  }
  if (outcome->rows_affected > 0) {
    bump_table_change_counter(connection, table);
  }
  const uint64_t affected =
      std::min<uint64_t>(outcome->rows_affected, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  return dml_result(outcome->last_label, static_cast<int64_t>(affected));
}

// ---- reads ----

enum class CountPath : uint8_t { kNone, kPlain, kFiltered };

bool has_bound_params(const SelectPlan& plan) { return !plan.positional.empty() || !plan.named.empty(); }

// Which COUNT(*) cache may answer the plan.
CountPath count_path(const EngineConnection& connection, const SelectPlan& plan) {
  if (connection.in_txn || plan.source != SourceKind::Table) return CountPath::kNone;
  if (!plan.aggregate || *plan.aggregate != "count" || plan.aggregate_column) return CountPath::kNone;
  if (!plan.projections.empty() || plan.group_by || plan.order_by[0]) return CountPath::kNone;
  if (!has_column_index_columns(connection.catalog, plan.table)) return CountPath::kNone;
  if (!plan.where) return CountPath::kPlain;
  // A bound parameter or a function call makes the count depend on more
  // than the stored rows and the text.
  if (has_bound_params(plan) || expr_has_function_call(*plan.where)) return CountPath::kNone;
  return CountPath::kFiltered;
}

// A cached count in the executor's shape: the parameters are bound and
// checked as a run would (a surplus parameter still fails), and LIMIT 0
// gives the column without a row.
Result<ResultSet, EngineError> cached_count_result(const SelectPlan& plan, bool dict_supplied, uint64_t count) {
  std::optional<int64_t> limit = plan.limit;
  if (has_bound_params(plan) || plan.limit_placeholder || plan.offset_placeholder || dict_supplied) {
    QEL_ASSIGN_OR_RETURN(BoundSelect bound, bind_select(plan, dict_supplied));
    limit = bound.limit;
  }
  std::vector<std::vector<Value>> rows;
  if (!limit || *limit != 0) {
    const uint64_t clamped = std::min<uint64_t>(count, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    rows.push_back({Value::integer(static_cast<int64_t>(clamped))});
  }
  return rows_result({plan.count_alias ? *plan.count_alias : std::string("COUNT(*)")}, std::move(rows));
}

}  // namespace

Result<ResultSet, EngineError> run_write_statement(EngineConnection& connection, const sql::Statement& statement,
                                                   BindParams params, DmlProgress& progress) {
  if (const auto* insert = std::get_if<sql::Insert>(&statement)) {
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
  return EngineError::programming("run_write_statement: not an INSERT, UPDATE or DELETE");
}

Result<ResultSet, EngineError> run_select_statement(EngineConnection& connection, sql::SelectStatement select,
                                                    const std::string& trimmed_text, BindParams params) {
  const bool dict_supplied = params.named.has_value();
  QEL_ASSIGN_OR_RETURN(SelectPlan plan, plan_select(std::move(select), connection.catalog, std::move(params.positional),
                                                    params.named ? std::move(*params.named) : NamedParams{}));

  const CountPath path = count_path(connection, plan);
  std::optional<int64_t> generation_before;
  if (path != CountPath::kNone) {
    if (auto generation = table_generation(connection.meta, *connection.store, plan.table)) {
      generation_before = *generation;
      const std::optional<uint64_t> cached =
          path == CountPath::kPlain ? cached_plain_count(connection, plan.table, *generation)
                                    : cached_filtered_count(connection, plan.table, trimmed_text, *generation);
      if (cached) return cached_count_result(plan, dict_supplied, *cached);
    }
  }

  const SelectIndexes indexes = select_slots(connection, plan);
  QEL_ASSIGN_OR_RETURN(SelectOutput output,
                       run_select(plan, SelectContext{*connection.store, connection.catalog, connection.table_roots},
                                  indexes, dict_supplied));

  if (generation_before) {
    auto generation_after = table_generation(connection.meta, *connection.store, plan.table);
    const bool unchanged = generation_after && *generation_after == *generation_before;
    if (unchanged && !output.rows.empty() && !output.rows[0].empty() && output.rows[0][0].is_integer() &&
        output.rows[0][0].as_integer() >= 0) {
      const auto count = static_cast<uint64_t>(output.rows[0][0].as_integer());
      if (path == CountPath::kPlain) {
        remember_plain_count(connection, plan.table, *generation_before, count);
      } else {
        remember_filtered_count(connection, plan.table, trimmed_text, *generation_before, count);
      }
    }
  }
  if (connection.read_only && !connection.in_txn && plan.source == SourceKind::Table) {
    publish_table_read_models(connection, plan.table);
  }
  return rows_result(std::move(output.columns), std::move(output.rows));
}

}  // namespace qel::engine

/*
 * Turns a parsed SELECT into a plan that owns its data. The table name is classified first, and
 * the catalog is asked only when it names no pseudo-table, so an unknown table fails before the
 * plan is built. The copying overload clones the statement and hands it to the moving one, which
 * keeps the list of carried fields in one place.
 */
#include "engine/plan/planner.h"

#include <utility>

#include "sql/token_cursor.h"

namespace qel::engine {

namespace {

SourceKind classify_source(std::string_view table) {
  if (sql::equals_ignore_ascii_case(table, "sqlite_master") || sql::equals_ignore_ascii_case(table, "sqlite_schema")) {
    return SourceKind::SchemaListing;
  }
  if (sql::equals_ignore_ascii_case(table, "dbstat")) return SourceKind::Dbstat;
  return SourceKind::Table;
}

}  // namespace

Result<SelectPlan, EngineError> plan_select(sql::SelectStatement&& select, const Catalog& catalog,
                                            PositionalParams positional, NamedParams named) {
  SourceKind source = classify_source(select.table);
  if (source == SourceKind::Table) {
    // Only an existence test: nothing of the table's definition enters the
    // plan, execution reads the catalog itself.
    QEL_TRY(column_names(catalog, select.table));
  }
  SelectPlan plan;
  // The catalog lookup above must come first: it still reads select.table, and a failed lookup
  // leaves the caller's statement whole.
  plan.table = std::move(select.table);
  plan.columns = std::move(select.columns);
  plan.where = std::move(select.where);
  plan.aggregate = std::move(select.aggregate);
  plan.aggregate_column = std::move(select.aggregate_column);
  plan.count_alias = std::move(select.count_alias);
  plan.order_by = std::move(select.order_by);
  plan.projections = std::move(select.projections);
  plan.group_by = std::move(select.group_by);
  plan.grouped_items = std::move(select.grouped_items);
  plan.having_op = std::move(select.having_op);
  plan.having_value = select.having_value;
  plan.limit = select.limit;
  plan.limit_placeholder = select.limit_placeholder;
  plan.offset = select.offset;
  plan.offset_placeholder = select.offset_placeholder;
  plan.positional = std::move(positional);
  plan.named = std::move(named);
  plan.source = source;
  return plan;
}

Result<SelectPlan, EngineError> plan_select(const sql::SelectStatement& select, const Catalog& catalog,
                                            PositionalParams positional, NamedParams named) {
  // The clone is a temporary, so this call picks the moving overload rather than recursing, and
  // the caller's statement stays unchanged.
  return plan_select(sql::clone_select(select), catalog, std::move(positional), std::move(named));
}

// Takes the number left over, not the number supplied: five values for three placeholders are
// reported as 2.
EngineError surplus_bindings_error(uint64_t surplus) {
  return EngineError::programming("Incorrect number of bindings supplied: " + std::to_string(surplus) +
                                  " surplus parameter(s)");
}

}  // namespace qel::engine

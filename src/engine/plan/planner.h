// The SELECT planner: a parsed SELECT plus one execution's parameters become a
// self-contained SelectPlan.
//
// It lives in the engine rather than the front end because its one decision
// needs the catalog, which is the engine's: the front end stays a pure
// function of the SQL text.
//
// The planner's only decision is the source: the schema listing
// ("sqlite_master" / "sqlite_schema"), the page-statistics view ("dbstat"),
// or a catalog table, which must exist. Pseudo-table names are tested first
// and in any ASCII letter case, so no catalog table can shadow them; catalog
// tables match exactly. Parameters are carried, not bound: binding and access
// paths belong to execution.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/result.h"
#include "engine/catalog/catalog.h"
#include "engine/engine_error.h"
#include "sql/ast.h"

namespace qel::engine {

enum class SourceKind : uint8_t {
  Table = 0,          // a table of the catalog
  Dbstat = 1,         // the page-statistics view
  SchemaListing = 2,  // sqlite_master / sqlite_schema
};

using PositionalParams = std::vector<Value>;
using NamedParams = absl::flat_hash_map<std::string, Value>;

// Every field of the SELECT except grouped_count_alias (a grouped COUNT(*)'s
// output name travels in its grouped_items entry), the parameters, and the
// source.
struct SelectPlan {
  std::string table;  // as written
  std::vector<std::string> columns;
  std::optional<sql::Expr> where;
  std::optional<std::string> aggregate;
  std::optional<std::string> aggregate_column;
  std::optional<std::string> count_alias;
  std::array<std::optional<sql::OrderByTerm>, 2> order_by;
  std::vector<sql::ProjectionItem> projections;
  std::optional<std::string> group_by;
  std::vector<sql::GroupedItem> grouped_items;
  std::optional<std::string> having_op;
  std::optional<int64_t> having_value;
  std::optional<int64_t> limit;
  bool limit_placeholder = false;
  std::optional<int64_t> offset;
  bool offset_placeholder = false;

  PositionalParams positional;
  NamedParams named;
  SourceKind source = SourceKind::Table;
};

// The record is only read; the parameters are taken over (and released on
// error). Fails with the catalog's "catalog: unknown table {name}".
Result<SelectPlan, EngineError> plan_select(const sql::SelectStatement& select, const Catalog& catalog,
                                            PositionalParams positional, NamedParams named);
// The same, taking the statement over instead of copying it.
Result<SelectPlan, EngineError> plan_select(sql::SelectStatement&& select, const Catalog& catalog,
                                            PositionalParams positional, NamedParams named);

// Programming: "Incorrect number of bindings supplied: {n} surplus
// parameter(s)", for positional parameters left after binding a plan.
EngineError surplus_bindings_error(uint64_t surplus);

}  // namespace qel::engine

/*
 * Lists a table's column names by scanning the catalog's tables in order and comparing names byte
 * for byte; a miss comes back as an operational error, so callers can tell an unknown table from
 * one that has no columns.
 */
#include "engine/catalog.h"

namespace qel::engine {

namespace {

const TableDef* find_table(const Catalog& catalog, std::string_view table) {
  for (const TableDef& def : catalog.tables) {
    if (def.name == table) return &def;
  }
  return nullptr;
}

EngineError unknown_table(std::string_view table) {
  return EngineError::operational("catalog: unknown table " + std::string(table));
}

}  // namespace

Result<std::vector<std::string>, EngineError> column_names(const Catalog& catalog,
                                                           std::string_view table) {
  const TableDef* def = find_table(catalog, table);
  if (def == nullptr) return unknown_table(table);
  std::vector<std::string> names;
  names.reserve(def->columns.size());
  for (const ColumnDef& column : def->columns) names.push_back(column.name);
  return names;
}

}  // namespace qel::engine

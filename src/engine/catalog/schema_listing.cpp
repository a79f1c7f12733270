/*
 * Turns the in-memory catalog into rows of typed values for schema queries. Each function makes
 * one pass over the catalog it is given, changes nothing and reads no store pages, so the rows are
 * only as current as that catalog.
 */
#include "engine/catalog/schema_listing.h"

#include <string>

namespace qel::engine {

namespace {

Value flag(bool set) { return Value::integer(set ? 1 : 0); }

}  // namespace

std::vector<SchemaRow> schema_rows(const Catalog& catalog) {
  std::vector<SchemaRow> rows;
  for (const TableDef& table : catalog.tables) {
    if (table.name.starts_with("sqlite_")) continue;
    // Both lookups may miss: the table is still listed, with root page 0 or a NULL sql value.
    auto root = catalog.roots.find(table.name);
    auto sql = catalog.create_sql.find(table.name);
    rows.push_back(SchemaRow{Value::text("table"), Value::text(table.name), Value::text(table.name),
                             Value::integer(root != catalog.roots.end() ? root->second : 0),
                             sql != catalog.create_sql.end() ? Value::text(sql->second) : Value::null()});
  }
  for (const auto& [table, indexes] : catalog.indexes) {
    for (const IndexDef& index : indexes) {
      std::string text = index.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
      text += index.name + " ON " + table + " (" + index.column + ")";
      rows.push_back(SchemaRow{Value::text("index"), Value::text(index.name), Value::text(table), Value::integer(0),
                               Value::text(std::move(text))});
    }
  }
  return rows;
}

Result<std::vector<TableInfoRow>, EngineError> table_info_rows(const Catalog& catalog, std::string_view table) {
  const TableDef* def = find_table(catalog, table);
  // An unknown table is an error here, whereas index_list_rows answers it with an empty list.
  if (def == nullptr) return unknown_table_error(table);
  std::vector<TableInfoRow> rows;
  rows.reserve(def->columns.size());
  int64_t cid = 0;
  for (const ColumnDef& column : def->columns) {
    // cid counts from 0 in declaration order. A column without a default yields NULL.
    rows.push_back(TableInfoRow{Value::integer(cid++), Value::text(column.name), Value::text(column.type_name),
                                flag(!column.nullable), column.default_value.value_or(Value::null()),
                                flag(column.primary_key)});
  }
  return rows;
}

std::vector<IndexListEntry> index_list_rows(const Catalog& catalog, std::string_view table) {
  auto entry = catalog.indexes.find(table);
  if (entry == catalog.indexes.end()) return {};
  std::vector<IndexListEntry> rows;
  int64_t seq = 0;
  // Walks the stored order backwards while seq counts up: indexes stored as a, b come out as (0,
  // b), (1, a), so seq is not a position in the catalog's list.
  for (auto index = entry->second.rbegin(); index != entry->second.rend(); ++index) {
    rows.push_back(IndexListEntry{Value::integer(seq++), Value::text(index->name), flag(index->unique),
                                  Value::text("c"), flag(index->partial)});
  }
  return rows;
}

}  // namespace qel::engine

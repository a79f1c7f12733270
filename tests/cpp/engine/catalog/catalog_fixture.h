// Helpers for catalog tests: applying DDL texts the way the log replay and
// the live path do, and a readable dump of a catalog for comparisons.
#pragma once

#include <cstdio>

#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "engine/catalog/catalog.h"
#include "engine/catalog/ddl_apply.h"
#include "engine/engine_error.h"
#include "sql/parser.h"

namespace qel::engine::testing {

// parse_sql + apply_ddl; the parse error converted as the engine does.
inline Result<void, EngineError> apply_text(Catalog& catalog, std::string_view sql, DdlMode mode = DdlMode::Replay) {
  Result<sql::Statement, sql::SqlError> parsed = sql::parse_sql(sql);
  if (!parsed) return from_sql_error(std::move(parsed).error());
  return apply_ddl(catalog, *parsed, mode);
}

// "" on success, else the error's display text.
inline std::string apply_error(Catalog& catalog, std::string_view sql, DdlMode mode = DdlMode::Replay) {
  Result<void, EngineError> applied = apply_text(catalog, sql, mode);
  return applied ? std::string() : applied.error().display();
}

inline std::string value_text(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return "NULL";
    case Value::Kind::Integer: return "i" + std::to_string(value.as_integer());
    case Value::Kind::Real: {
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, "r%.17g", value.as_real());
      return buffer;
    }
    case Value::Kind::Text: return "t'" + value.as_text() + "'";
    case Value::Kind::Blob: {
      std::string out = "x'";
      static const char* kHex = "0123456789ABCDEF";
      for (uint8_t byte : value.as_blob()) {
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 15]);
      }
      return out + "'";
    }
  }
  return "?";
}

// One line per column: name type flags [default].
inline std::string describe_columns(const Catalog& catalog, std::string_view table) {
  const TableDef* def = find_table(catalog, table);
  if (def == nullptr) return "<no table>";
  std::string out;
  for (const ColumnDef& column : def->columns) {
    if (!out.empty()) out += "; ";
    out += column.name + " " + column.type_name;
    if (!column.nullable) out += " notnull";
    if (column.primary_key) out += " pk";
    if (column.unique) out += " unique";
    if (column.default_value) out += " =" + value_text(*column.default_value);
  }
  return out;
}

// Everything the catalog holds, in a stable text form.
inline std::string dump(const Catalog& catalog) {
  std::string out;
  for (const TableDef& table : catalog.tables) {
    out += "table " + table.name + " (" + describe_columns(catalog, table.name) + ")\n";
  }
  for (const auto& [table, indexes] : catalog.indexes) {
    for (const IndexDef& index : indexes) {
      out += "index " + table + "." + index.name + " on " + index.column + (index.partial ? " partial" : "") +
             (index.unique ? " unique" : "") + "\n";
    }
  }
  for (const auto& [table, sql] : catalog.create_sql) out += "sql " + table + ": " + sql + "\n";
  for (const auto& [table, root] : catalog.roots) out += "root " + table + " " + std::to_string(root) + "\n";
  return out;
}

// dump() without the `roots` entries of names the catalog has no table for:
// replay keeps those of dropped and renamed tables, and nothing reads them.
inline std::string schema_dump(const Catalog& catalog) {
  Catalog copy = catalog;
  std::erase_if(copy.roots, [&](const auto& entry) { return find_table(copy, entry.first) == nullptr; });
  return dump(copy);
}

}  // namespace qel::engine::testing

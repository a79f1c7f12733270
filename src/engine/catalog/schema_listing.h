// Read-only views of the catalog in the shapes SQLite clients expect: the
// schema listing behind "sqlite_master"/"sqlite_schema", and the entries of
// PRAGMA TABLE_INFO and PRAGMA INDEX_LIST.
//
// Deliberately not SQLite's own listing: tables whose name starts with
// "sqlite_" are skipped while indexes declared on them are listed; index
// entries come after all tables, in bytewise table-name order, with a rebuilt
// CREATE INDEX text that never has a WHERE clause; INDEX_LIST lists the
// newest index first; TABLE_INFO shows the affinity name as the type and the
// default as a typed value.
//
// Every entry is a copy: it stays valid after the catalog changes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/value.h"
#include "engine/catalog/catalog.h"
#include "engine/engine_error.h"

namespace qel::engine {

// type, name, tbl_name, rootpage, sql.
struct SchemaRow {
  Value type;
  Value name;
  Value tbl_name;
  Value rootpage;
  Value sql;

  std::vector<Value> values() const { return {type, name, tbl_name, rootpage, sql}; }
};

// cid, name, type, notnull, dflt_value, pk.
struct TableInfoRow {
  Value cid;
  Value name;
  Value type;
  Value notnull;
  Value dflt_value;
  Value pk;

  std::vector<Value> values() const { return {cid, name, type, notnull, dflt_value, pk}; }
};

// seq, name, unique, origin, partial.
struct IndexListEntry {
  Value seq;
  Value name;
  Value unique;
  Value origin;
  Value partial;

  std::vector<Value> values() const { return {seq, name, unique, origin, partial}; }
};

std::vector<SchemaRow> schema_rows(const Catalog& catalog);

// "catalog: unknown table {table}" for a table the catalog lacks.
Result<std::vector<TableInfoRow>, EngineError> table_info_rows(const Catalog& catalog, std::string_view table);

// Empty for a table without declared indexes (or unknown).
std::vector<IndexListEntry> index_list_rows(const Catalog& catalog, std::string_view table);

}  // namespace qel::engine

// Catalog: the in-memory schema of one connection.
//
// Tables with their columns, the declared single-column indexes, the CREATE
// TABLE text and the root page of every table's tree. Nothing here is written
// to disk as such: every open replays the meta table's DDL log into a fresh
// catalog, and afterwards only DDL changes it.
//
// Names are kept exactly as the DDL wrote them. Lookups by table name compare
// bytewise (letter case matters) and take the first matching entry of
// `tables`, since a rename does not guarantee distinct table names.
//
// Thread safety: none of its own; every read and change happens under the
// owning connection's mutex.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/engine_error.h"
#include "common/value.h"

namespace qel::engine {

struct ColumnDef {
  // Already converted to the column's affinity; absent without DEFAULT.
  std::optional<Value> default_value;
  std::string name;
  // One of "INTEGER", "REAL", "BLOB", "NUMERIC", "TEXT".
  std::string type_name;
  bool nullable = true;
  bool primary_key = false;
  bool unique = false;
};

struct IndexDef {
  std::string name;
  std::string column;    // every index covers exactly one column
  bool partial = false;  // CREATE INDEX ... WHERE (the clause is not kept)
  bool unique = false;   // CREATE UNIQUE INDEX
};

struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;  // declaration order
};

struct Catalog {
  // Every table, in order of creation.
  std::vector<TableDef> tables;
  // Declared indexes per table name, in order of creation. std::string keys
  // compare as unsigned bytes, which is the order listings rely on.
  std::map<std::string, std::vector<IndexDef>> indexes;
  std::map<std::string, std::string> create_sql;
  std::map<std::string, int64_t> roots;
};

// Copies of the column names of the first table named exactly `table`, in
// declaration order; "catalog: unknown table {table}" when there is none.
Result<std::vector<std::string>, EngineError> column_names(const Catalog& catalog,
                                                           std::string_view table);

}  // namespace qel::engine

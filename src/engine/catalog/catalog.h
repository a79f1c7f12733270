// Catalog: the in-memory schema of one connection.
//
// Tables with their columns, the declared single-column indexes, the CREATE
// TABLE text and the root page of every table's tree. Nothing here is written
// to disk as such: every open replays the meta table's DDL log into a fresh
// catalog (meta_table.h), and afterwards only DDL changes it (ddl_apply.h).
//
// Names are kept exactly as the DDL wrote them. Lookups by table name compare
// bytewise (letter case matters) and take the first matching entry of
// `tables`: replay of stores written before renames were checked can hold
// two tables of one name.
//
// Invariants kept by the DDL readers: no two columns of a table, and no two
// indexes in one table's list, have names equal ignoring ASCII letter case.
//
// Thread safety: none of its own; every read and change happens under the
// owning connection's mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/value.h"
#include "engine/engine_error.h"

namespace qel::engine {

struct ColumnDef {
  // Already converted to the column's affinity; absent without DEFAULT.
  std::optional<Value> default_value;
  std::string name;
  // One of "INTEGER", "REAL", "BLOB", "NUMERIC", "TEXT".
  std::string type_name;
  // Cleared by NOT NULL and by a table-level PRIMARY KEY, not by a
  // column-level one.
  bool nullable = true;
  bool primary_key = false;
  bool unique = false;  // column-level UNIQUE only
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

// Ordered maps keyed by name. std::string compares as unsigned bytes, a
// proper prefix first, which is the order listings rely on.
template <class V>
using NameMap = std::map<std::string, V, std::less<>>;

struct Catalog {
  // Every table, in order of creation.
  std::vector<TableDef> tables;
  // Declared indexes per table name, in order of creation; an entry may name
  // a table the catalog does not have.
  NameMap<std::vector<IndexDef>> indexes;
  // The CREATE TABLE text each table was created with (trimmed).
  NameMap<std::string> create_sql;
  // Root page of each table's tree; entries of dropped or renamed tables may
  // remain, nothing reads them.
  NameMap<int64_t> roots;
};

// The connection's map from table name to the root page of its tree.
using TableRoots = NameMap<uint32_t>;

// The first table named exactly `table`, or null.
const TableDef* find_table(const Catalog& catalog, std::string_view table);
TableDef* find_table(Catalog& catalog, std::string_view table);

// No table of the catalog has exactly this name.
bool catalog_lacks_table(const Catalog& catalog, std::string_view table);

// "catalog: unknown table {table}".
EngineError unknown_table_error(std::string_view table);

// Copies of the column names of the table, in declaration order.
Result<std::vector<std::string>, EngineError> column_names(const Catalog& catalog, std::string_view table);

// The table's column list, lent for as long as the caller holds the
// connection and the catalog does not change.
Result<const std::vector<ColumnDef>*, EngineError> table_columns(const Catalog& catalog, std::string_view table);

// The key column sets INSERT checks: the PRIMARY KEY columns as one set (when
// any), then each UNIQUE column as a one-column set unless that set is
// already listed. CREATE UNIQUE INDEX is not consulted.
Result<std::vector<std::vector<std::string>>, EngineError> unique_column_sets(const Catalog& catalog,
                                                                              std::string_view table);

// The distinct columns that have a declared index, ascending bytewise, each
// with a flag that is true when every index on the column is partial. Empty
// when `indexes` has no entry for the table; `tables` is not consulted.
std::vector<std::pair<std::string, bool>> indexed_columns(const Catalog& catalog, std::string_view table);

// Enters (or replaces) the table's root page in `roots`.
void set_table_root(Catalog& catalog, std::string_view table, int64_t root);

// True when a column named vec_label (ASCII case ignored) is PRIMARY KEY with
// the type exactly "INTEGER".
bool has_vec_label_key(const std::vector<ColumnDef>& columns);
// The position of that column in catalog order, or none.
std::optional<size_t> vec_label_key_position(const std::vector<ColumnDef>& columns);

// Name equality with only the ASCII letters A-Z folded to a-z.
bool equal_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace qel::engine

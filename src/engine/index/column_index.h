// ColumnIndex: the in-memory equality index over a table's column-index
// columns, keyed by (column name, typed key text) -> rowids.
//
// Invariants: (1) no rowid list is empty; (2) a list holds each rowid once,
// in insertion order (a build appends in ascending rowid order, later
// additions go to the end); (3) NULL values are never entered; (4) while
// `built` is false the map may hold nothing or part of the table, and no
// caller may conclude absence from a lookup.
//
// The map is shared copy-on-write (shared_map.h): maintenance makes it
// exclusive first, a build or a reset installs a fresh handle.
//
// Thread safety: a ColumnIndex belongs to one connection; REQUIRES its mutex.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/result.h"
#include "common/value.h"
#include "engine/engine_error.h"
#include "engine/eval/row_context.h"
#include "engine/index/shared_map.h"
#include "engine/scan/table_scan.h"

namespace qel::engine {

using ColumnIndexMap = ColumnScanMap;

struct ColumnIndex {
  std::vector<std::string> columns;
  SharedMap<ColumnIndexMap> map = new_shared_map<ColumnIndexMap>();
  bool built = false;
  // Every list of `map` is known to be in ascending rowid order: set by a
  // build and a reset, kept by new rows (their rowid is above every other),
  // cleared by an append below a list's last rowid (a moved row). While it
  // is false a reader checks the order of the list it reads; a map taken
  // over from elsewhere starts with it false.
  bool lists_ascending = false;
};

ColumnIndex new_column_index(std::vector<std::string> columns);

// Nothing when built; else one page scan fills a fresh map that replaces
// `map`. On an error the index is left as it was.
Result<void, EngineError> build_column_index(ColumnIndex& index, ScanSource source,
                                             const std::vector<std::string>& table_columns);

// The rowids under (column, key text of value); empty for NULL or an absent
// key. Lent until the map changes. Does not look at `built`.
std::span<const int64_t> column_index_lookup(const ColumnIndexMap& map, const std::string& column, const Value& value);

// Maintenance of a built index (no-ops otherwise).
void column_index_add_row(ColumnIndex& index, const RowContext& row, int64_t rowid);
// column_index_add_row for a rowid above every rowid of the table (a new
// row's): no list can hold it yet, so it is appended without the search for
// it, whose cost grows with the table (a column of ten values has lists of a
// tenth of its rows).
void column_index_add_new_row(ColumnIndex& index, const RowContext& row, int64_t rowid);
void column_index_remove_row(ColumnIndex& index, const RowContext& row, int64_t rowid);

// One row's change of one column of the index: index.columns[column] held
// `before` and holds `after` (NULL: no value, so no entry).
struct ColumnValueChange {
  int64_t rowid = 0;
  size_t column = 0;
  Value before;
  Value after;
};

// Many rows' changes at once, each list rewritten once however many of its
// rowids leave (row by row, a list of a tenth of the table is searched once
// per row). The rowids under each key end as column_index_remove_row(old)
// then column_index_add_row(new) of each row in turn would leave them; a
// change whose `before` has the key of its `after` (same_index_key, not
// ==: 0.0 and -0.0 are two keys) changes nothing (row by row the rowid
// would only move to its list's end), the other rowids are appended in the
// order of their changes (one already filed under its new key stays where
// it is); lists_ascending is cleared when an append puts a rowid below its
// list's last. A departure of a rowid its list does not hold removes
// nothing. An unbuilt index is left alone.
// REQUIRES: at most one change per (rowid, column).
void column_index_apply_changes(ColumnIndex& index, std::span<const ColumnValueChange> changes);

// A built index of a table left without rows: a fresh empty map.
void column_index_clear(ColumnIndex& index);

// A fresh empty map (the old handle released), not built, columns kept.
void reset_column_index(ColumnIndex& index);

// A refresh's catch-up: a built index learns that the rows `removed` left
// and `added` arrived, each (rowid, row), and ends as a build at the new
// snapshot would; each rowid list stays ascending. An unbuilt index is left
// alone.
void column_index_catch_up(ColumnIndex& index, const std::vector<std::pair<int64_t, RowContext>>& removed,
                           const std::vector<std::pair<int64_t, RowContext>>& added);

// Which equality terms of a WHERE the column index can answer: a non-empty
// list of (column, value) terms or none. "="/"==" between one of `columns`
// and a literal (either order); IN over one of them with literal items (one
// term per item); OR when both sides answer (left terms, then right); AND
// gives its left side's terms when it answers, else its right side's. Walks
// AND/OR chains of any length without recursion.
std::optional<std::vector<std::pair<std::string, Value>>> index_equality_terms(const sql::Expr& where,
                                                                               const std::vector<std::string>& columns);

}  // namespace qel::engine

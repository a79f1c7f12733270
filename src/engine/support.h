// Small engine routines whose exact rules several parts share: which columns
// get an in-memory column index, which tables count as indexed, how column
// sets, column names and read-model keys compare, and a few list builders.
//
// Pure functions of their arguments; any number of threads may call them on
// data they do not share with a writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/hash/hash.h"
#include "engine/catalog/catalog.h"

namespace qel::engine {

// The columns of a table's column index: from `indexed_columns` output
// (name, all-indexes-partial flag), the names whose flag is false, plus
// "embedding_pending" whatever its flag; input order kept. Empty: the table
// has no column index.
std::vector<std::string> column_index_columns(const std::vector<std::pair<std::string, bool>>& indexed);

// Same length, and equal once each is sorted bytewise (exact case;
// repetitions count).
bool same_column_set(const std::vector<std::string>& a, const std::vector<std::string>& b);

// No table of the catalog has exactly this name.
bool catalog_lacks_table(const Catalog& catalog, std::string_view table);

// column_index_columns of the table's indexed_columns is not empty.
bool has_column_index_columns(const Catalog& catalog, std::string_view table);

// The names of `table_roots`, ascending bytewise, whose column_index_columns
// is not empty.
std::vector<std::string> collect_indexed_tables(const TableRoots& table_roots, const Catalog& catalog);

// A store path compared as a path, component by component: repeated
// separators, a trailing separator and an inner "." component make no
// difference (a leading "." of a relative path does), letter case does, and
// ".." is kept as a component (no file-system lookup, no symlinks). The hash
// follows the same equality.
class PathKey {
 public:
  explicit PathKey(std::string_view path);

  const std::string& path() const { return path_; }
  friend bool operator==(const PathKey& a, const PathKey& b) {
    return a.absolute_ == b.absolute_ && a.components_ == b.components_;
  }
  template <class H>
  friend H AbslHashValue(H state, const PathKey& key) {
    return H::combine(std::move(state), key.absolute_, key.components_);
  }

 private:
  std::string path_;  // as given
  bool absolute_ = false;
  std::vector<std::string> components_;
};

// The key of a published read model or a cached row count.
struct ReadModelKey {
  PathKey store_path;
  std::string table;
  int64_t generation = 0;
};

// Paths equal as PathKeys, tables byte for byte, generations equal.
bool read_model_key_eq(const ReadModelKey& a, const ReadModelKey& b);

template <class H>
H AbslHashValue(H state, const ReadModelKey& key) {
  return H::combine(std::move(state), key.store_path, key.table, key.generation);
}
inline bool operator==(const ReadModelKey& a, const ReadModelKey& b) { return read_model_key_eq(a, b); }

// Removes every column definition named exactly `name`; the others keep
// their order. Returns how many were removed.
size_t remove_column_def(std::vector<ColumnDef>& columns, std::string_view name);

// Some definition's name equals `name` with only A-Z folded to a-z.
bool any_name_eq_ignore_ascii_case(std::span<const ColumnDef> columns, std::string_view name);

// The PRIMARY KEY columns' names in declaration order.
std::vector<std::string> primary_key_columns(std::span<const ColumnDef> columns);

// For each requested name in request order, (position of its first exact
// match in `table_columns`, name); names that do not occur are left out.
std::vector<std::pair<size_t, std::string>> resolve_column_positions(const std::vector<std::string>& requested,
                                                                     const std::vector<std::string>& table_columns);

// "table.column" for each column, in order.
std::vector<std::string> qualified_column_names(std::string_view table, const std::vector<std::string>& columns);

// The ASCII digits 0-9 of the text, in order; everything else dropped.
std::string collect_ascii_digits(std::string_view text);

}  // namespace qel::engine

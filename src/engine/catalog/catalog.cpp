/*
 * Answers schema questions by scanning the table list and comparing names byte for byte. The
 * functions that return a Result turn a null from find_table into the unknown-table error, while
 * indexed_columns and set_table_root use only the name-keyed maps and do not check that the table
 * exists. find_table and table_columns hand out pointers into the catalog, which adding or
 * removing tables can invalidate.
 */
#include "engine/catalog/catalog.h"

#include <algorithm>

namespace qel::engine {

const TableDef* find_table(const Catalog& catalog, std::string_view table) {
  for (const TableDef& def : catalog.tables) {
    if (def.name == table) return &def;
  }
  return nullptr;
}

TableDef* find_table(Catalog& catalog, std::string_view table) {
  for (TableDef& def : catalog.tables) {
    if (def.name == table) return &def;
  }
  return nullptr;
}

bool catalog_lacks_table(const Catalog& catalog, std::string_view table) {
  return find_table(catalog, table) == nullptr;
}

EngineError unknown_table_error(std::string_view table) {
  return EngineError::operational("catalog: unknown table " + std::string(table));
}

Result<std::vector<std::string>, EngineError> column_names(const Catalog& catalog, std::string_view table) {
  const TableDef* def = find_table(catalog, table);
  if (def == nullptr) return unknown_table_error(table);
  std::vector<std::string> names;
  names.reserve(def->columns.size());
  for (const ColumnDef& column : def->columns) names.push_back(column.name);
  return names;
}

Result<const std::vector<ColumnDef>*, EngineError> table_columns(const Catalog& catalog, std::string_view table) {
  const TableDef* def = find_table(catalog, table);
  if (def == nullptr) return unknown_table_error(table);
  return &def->columns;
}

Result<std::vector<std::vector<std::string>>, EngineError> unique_column_sets(const Catalog& catalog,
                                                                              std::string_view table) {
  const TableDef* def = find_table(catalog, table);
  if (def == nullptr) return unknown_table_error(table);
  std::vector<std::vector<std::string>> sets;
  // Key columns gather into one set, so a key over a and b constrains the pair, not each column
  // alone.
  std::vector<std::string> primary;
  for (const ColumnDef& column : def->columns) {
    if (column.primary_key) primary.push_back(column.name);
  }
  if (!primary.empty()) sets.push_back(std::move(primary));
  for (const ColumnDef& column : def->columns) {
    if (!column.unique) continue;
    // Only a one-column set matches a UNIQUE column: key (a, b) with a UNIQUE gives {a, b}, {a},
    // but key (a) with a UNIQUE gives just {a}.
    bool listed = std::any_of(sets.begin(), sets.end(), [&](const std::vector<std::string>& set) {
      return set.size() == 1 && set[0] == column.name;
    });
    if (!listed) sets.push_back({column.name});
  }
  return sets;
}

std::vector<std::pair<std::string, bool>> indexed_columns(const Catalog& catalog, std::string_view table) {
  auto entry = catalog.indexes.find(table);
  if (entry == catalog.indexes.end()) return {};
  NameMap<bool> all_partial;
  for (const IndexDef& index : entry->second) {
    // try_emplace leaves an existing slot untouched, so the first index seeds the flag and later
    // ones are ANDed in: true then false gives false, and one full index clears it for good.
    auto [slot, inserted] = all_partial.try_emplace(index.column, index.partial);
    if (!inserted) slot->second = slot->second && index.partial;
  }
  return {all_partial.begin(), all_partial.end()};
}

void set_table_root(Catalog& catalog, std::string_view table, int64_t root) {
  catalog.roots.insert_or_assign(std::string(table), root);
}

bool has_vec_label_key(const std::vector<ColumnDef>& columns) { return vec_label_key_position(columns).has_value(); }

std::optional<size_t> vec_label_key_position(const std::vector<ColumnDef>& columns) {
  // A composite key qualifies too, provided vec_label is one of its columns.
  auto found = std::find_if(columns.begin(), columns.end(), [](const ColumnDef& column) {
    return column.primary_key && column.type_name == "INTEGER" && equal_ignore_ascii_case(column.name, "vec_label");
  });
  if (found == columns.end()) return std::nullopt;
  return static_cast<size_t>(found - columns.begin());
}

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
  // This check also keeps b[at] in range, since the loop is bounded by a's length.
  if (a.size() != b.size()) return false;
  // Bytes outside A-Z pass through unchanged, so the result does not depend on the locale.
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t at = 0; at < a.size(); ++at) {
    if (fold(a[at]) != fold(b[at])) return false;
  }
  return true;
}

}  // namespace qel::engine

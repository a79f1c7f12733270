/*
 * Searches and rebuilds column lists under two matching rules: removal and position lookup compare
 * names byte for byte, while the duplicate check ignores ASCII case. Only the removal changes its
 * argument; the others read it.
 */
#include "engine/catalog/column_lists.h"

#include <algorithm>

namespace qel::engine {

size_t remove_column_def(std::vector<ColumnDef>& columns, std::string_view name) {
  return std::erase_if(columns, [&](const ColumnDef& column) { return column.name == name; });
}

bool any_name_eq_ignore_ascii_case(std::span<const ColumnDef> columns, std::string_view name) {
  // An empty list gives false, so a table's first column is never a duplicate.
  return std::any_of(columns.begin(), columns.end(),
                     [&](const ColumnDef& column) { return equal_ignore_ascii_case(column.name, name); });
}

std::vector<std::string> primary_key_columns(std::span<const ColumnDef> columns) {
  std::vector<std::string> names;
  for (const ColumnDef& column : columns) {
    if (column.primary_key) names.push_back(column.name);
  }
  return names;
}

std::vector<std::pair<size_t, std::string>> resolve_column_positions(const std::vector<std::string>& requested,
                                                                     const std::vector<std::string>& table_columns) {
  std::vector<std::pair<size_t, std::string>> positions;
  for (const std::string& name : requested) {
    // Requesting c, x, a from a table with a, b, c gives (2, c), (0, a). The result can be shorter
    // than the request, so the two must not be paired by index.
    auto found = std::find(table_columns.begin(), table_columns.end(), name);
    if (found != table_columns.end()) {
      positions.emplace_back(static_cast<size_t>(found - table_columns.begin()), name);
    }
  }
  return positions;
}

std::vector<std::string> qualified_column_names(std::string_view table, const std::vector<std::string>& columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const std::string& column : columns) names.push_back(std::string(table) + "." + column);
  return names;
}

}  // namespace qel::engine

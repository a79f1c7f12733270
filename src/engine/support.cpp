/*
 * Holds the shared rules for choosing index columns, comparing names and paths, and building small
 * lists. The choice of indexed tables rests on one chain: a table counts as indexed when
 * column_index_columns keeps at least one of its columns. Path keys are split into components
 * once, at construction, so later comparisons and hashes work on the parts and not on the text.
 */
#include "engine/support.h"

#include <algorithm>

namespace qel::engine {

std::vector<std::string> column_index_columns(const std::vector<std::pair<std::string, bool>>& indexed) {
  std::vector<std::string> columns;
  for (const auto& [name, all_partial] : indexed) {
    // For example, (a, false), (b, true), (embedding_pending, true) gives a and embedding_pending.
    if (!all_partial || name == "embedding_pending") columns.push_back(name);
  }
  return columns;
}

bool same_column_set(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  // Copies are sorted so the callers' lists keep their order. Repetitions survive sorting: a, a, b
  // differs from a, b, b though the lengths match.
  std::vector<std::string> sorted_a = a;
  std::vector<std::string> sorted_b = b;
  std::sort(sorted_a.begin(), sorted_a.end());
  std::sort(sorted_b.begin(), sorted_b.end());
  return sorted_a == sorted_b;
}

bool catalog_lacks_table(const Catalog& catalog, std::string_view table) {
  return find_table(catalog, table) == nullptr;
}

bool has_column_index_columns(const Catalog& catalog, std::string_view table) {
  return !column_index_columns(indexed_columns(catalog, table)).empty();
}

std::vector<std::string> collect_indexed_tables(const TableRoots& table_roots, const Catalog& catalog) {
  std::vector<std::string> tables;
  for (const auto& [table, root] : table_roots) {
    if (has_column_index_columns(catalog, table)) tables.push_back(table);
  }
  return tables;
}

PathKey::PathKey(std::string_view path) : path_(path) {
  absolute_ = !path.empty() && path.front() == '/';
  size_t at = 0;
  // The bound includes path.size() so that an empty last component is still visited and dropped:
  // "a/" gives just "a". Since at then moves past the end, the loop stops before substr could be
  // given a position out of range.
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(at, end - at);
    // Only a "." that opens a relative path is a component of its own.
    bool leading_dot = component == "." && !absolute_ && components_.empty() && at == 0;
    if (!component.empty() && (component != "." || leading_dot)) {
      components_.emplace_back(component);
    }
    at = end + 1;
  }
}

bool read_model_key_eq(const ReadModelKey& a, const ReadModelKey& b) {
  return a.store_path == b.store_path && a.table == b.table && a.generation == b.generation;
}

size_t remove_column_def(std::vector<ColumnDef>& columns, std::string_view name) {
  return std::erase_if(columns, [&](const ColumnDef& column) { return column.name == name; });
}

bool any_name_eq_ignore_ascii_case(std::span<const ColumnDef> columns, std::string_view name) {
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
  // A name requested twice is listed twice: b, x, b against the table columns a, b gives (1, b),
  // (1, b). The result can be shorter than the request, so its indexes do not line up with it.
  for (const std::string& name : requested) {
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

std::string collect_ascii_digits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    // The range test ignores the locale and drops signs and separators, so "v12-3" becomes "123"
    // and a text without digits gives an empty string.
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

}  // namespace qel::engine

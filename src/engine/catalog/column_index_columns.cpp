/*
 * Picks from a table's indexed columns the names its in-memory column index covers, and uses that
 * one rule to tell whether a table has such an index and which tables do.
 */
#include "engine/catalog/column_index_columns.h"

#include <algorithm>

namespace qel::engine {

std::vector<std::string> column_index_columns(const std::vector<std::pair<std::string, bool>>& indexed) {
  std::vector<std::string> columns;
  for (const auto& [name, all_partial] : indexed) {
    // (a, false), (b, true), (embedding_pending, true) gives a, embedding_pending.
    if (!all_partial || name == "embedding_pending") columns.push_back(name);
  }
  return columns;
}

bool same_column_set(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  // Sorts copies, so the callers' order stays. Repeats count: a, a, b differs from a, b, b.
  std::vector<std::string> sorted_a = a;
  std::vector<std::string> sorted_b = b;
  std::sort(sorted_a.begin(), sorted_a.end());
  std::sort(sorted_b.begin(), sorted_b.end());
  return sorted_a == sorted_b;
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

}  // namespace qel::engine

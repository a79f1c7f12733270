/*
 * Finds, creates and drops the per-table in-memory indexes and cached counts that an
 * EngineConnection holds. The slot functions hand out raw pointers into the connection's hash
 * maps, so a handle is good only until its map grows or drops that table. None of them takes the
 * connection's mutex; the caller holds it already.
 */
#include "engine/state/engine_connection.h"

namespace qel::engine {

void drop_all_indexes(EngineConnection& connection) {
  connection.id_indexes.clear();
  connection.unique_keys.clear();
  connection.col_indexes.clear();
  connection.ordered_indexes.clear();
  connection.count_cache.clear();
  connection.filtered_count_cache.clear();
}

void forget_table_indexes(EngineConnection& connection, const std::string& table) {
  connection.id_indexes.erase(table);
  connection.col_indexes.erase(table);
  connection.ordered_indexes.erase(table);
  connection.count_cache.erase(table);
  // Filtered counts are keyed by a pair whose first part is the table, so one table can have
  // several entries and the whole cache is scanned to find them.
  absl::erase_if(connection.filtered_count_cache, [&table](const auto& entry) { return entry.first.first == table; });
}

ColumnIndex* column_slot(EngineConnection& connection, const std::string& table) {
  auto found = connection.col_indexes.find(table);
  if (found != connection.col_indexes.end()) return &found->second;
  std::vector<std::string> columns = column_index_columns(indexed_columns(connection.catalog, table));
  // No empty slot is stored for such a table, so the catalog is asked again on the next call.
  if (columns.empty()) return nullptr;
  return &connection.col_indexes.emplace(table, new_column_index(std::move(columns))).first->second;
}

TableIndexHandles insert_slots(EngineConnection& connection, const std::string& table) {
  TableIndexHandles handles;
  handles.id = &connection.id_indexes[table];
  handles.unique = &connection.unique_keys[table];
  handles.column = column_slot(connection, table);
  auto ordered = connection.ordered_indexes.find(table);
  if (ordered != connection.ordered_indexes.end()) handles.ordered = &ordered->second;
  return handles;
}

TableIndexHandles existing_slots(EngineConnection& connection, const std::string& table) {
  TableIndexHandles handles;
  handles.id = &connection.id_indexes[table];
  auto unique = connection.unique_keys.find(table);
  if (unique != connection.unique_keys.end()) handles.unique = &unique->second;
  handles.column = column_slot(connection, table);
  auto ordered = connection.ordered_indexes.find(table);
  if (ordered != connection.ordered_indexes.end()) handles.ordered = &ordered->second;
  return handles;
}

}  // namespace qel::engine

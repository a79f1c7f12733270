/*
 * Decides which in-memory indexes a statement works with, keeping at most one slot of each kind
 * per table. Write statements get handles to the slots directly. A SELECT plan is first searched
 * for a column that an ordered index could serve, and that column is checked against the catalog
 * before a slot is made for it. Here only the SELECT path creates ordered slots; writes just pick
 * up one that is already there.
 */
#include "engine/state/index_slots.h"

#include <utility>
#include <vector>

#include "engine/catalog/column_index_columns.h"

namespace qel::engine {

namespace {

// A LIMIT with an ORDER BY takes precedence over an aggregate, and only the first ORDER BY term
// counts. ORDER BY age LIMIT 10 gives age, and so does MIN(age); an ORDER BY without a LIMIT gives
// nothing.
std::optional<std::string> ordered_candidate_of(const EngineConnection& connection, const SelectPlan& plan)
    QEL_REQUIRES(connection.mutex()) {
  const std::string* column = nullptr;
  if ((plan.limit || plan.limit_placeholder) && plan.order_by[0]) {
    column = &plan.order_by[0]->column;
  } else if (plan.aggregate && (*plan.aggregate == "min" || *plan.aggregate == "max") && plan.aggregate_column) {
    column = &*plan.aggregate_column;
  }
  if (column == nullptr) return std::nullopt;
  return ordered_column_candidate(connection.catalog, plan.table, *column);
}

}  // namespace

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
  absl::erase_if(connection.filtered_count_cache, [&table](const auto& entry) { return entry.first.first == table; });
}

ColumnIndex* column_slot(EngineConnection& connection, const std::string& table) {
  auto found = connection.col_indexes.find(table);
  if (found != connection.col_indexes.end()) return &found->second;
  std::vector<std::string> columns = column_index_columns(indexed_columns(connection.catalog, table));
  if (columns.empty()) return nullptr;
  return &connection.col_indexes.emplace(table, new_column_index(std::move(columns))).first->second;
}

TableIndexHandles insert_slots(EngineConnection& connection, const std::string& table) {
  TableIndexHandles handles;
  // Each handle points into a different map, so creating one slot cannot move the value that
  // another handle already points to.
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

std::optional<std::string> ordered_column_candidate(const Catalog& catalog, const std::string& table,
                                                    const std::string& column) {
  for (const auto& [name, all_partial] : indexed_columns(catalog, table)) {
    if (name == column && !all_partial) return name;
  }
  return std::nullopt;
}

OrderedIndex& ordered_index_slot(EngineConnection& connection, const std::string& table, const std::string& column) {
  auto [slot, inserted] = connection.ordered_indexes.try_emplace(table);
  if (inserted || slot->second.column != column) {
    // Assigning a fresh map, instead of clearing the old one, leaves its contents to any other
    // holder. Since there is one slot per table, requests for age, then name, then age again end
    // with an unbuilt index on age.
    slot->second = OrderedIndex{column, new_shared_map<OrderedIndexMap>(), false};
  }
  return slot->second;
}

SelectIndexes select_slots(EngineConnection& connection, const SelectPlan& plan) {
  SelectIndexes indexes;
  if (plan.source == SourceKind::Table) {
    indexes.id = &connection.id_indexes[plan.table];
    indexes.column = column_slot(connection, plan.table);
    // The slot is requested only for a confirmed candidate, because the request itself discards an
    // index held for another column.
    if (std::optional<std::string> candidate = ordered_candidate_of(connection, plan)) {
      indexes.ordered = &ordered_index_slot(connection, plan.table, *candidate);
    }
  }
  return indexes;
}

}  // namespace qel::engine

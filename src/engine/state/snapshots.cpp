/*
 * Hands built indexes from one connection to another as shared map handles, each stamped with the
 * store and the generation it was built for. Export and adoption both finish a pending replay and
 * then take the store identity, since every stamp is written or compared against those two.
 * Adoption checks each entry on its own, so one that fails a check is passed over and the rest can
 * still be installed.
 */
#include "engine/state/snapshots.h"

#include "engine/catalog/meta_counters.h"
#include "engine/state/refresh.h"

namespace qel::engine {

Result<std::vector<ExportedTableIndexes>, EngineError> export_built_indexes(EngineConnection& connection) {
  auto replayed = finish_pending_replay(connection);
  if (!replayed) return replayed.error();
  std::vector<ExportedTableIndexes> entries;
  if (connection.in_txn) return entries;
  take_store_identity(connection);
  for (const auto& [table, index] : connection.col_indexes) {
    if (!index.built) continue;
    auto generation = generation_stamp(connection.meta, *connection.store, table);
    if (!generation) continue;
    ExportedTableIndexes entry;
    entry.table = table;
    entry.columns = index.columns;
    entry.column_map = index.map;
    entry.column_built = true;
    auto id = connection.id_indexes.find(table);
    // An id index that cannot be shared leaves id_built false with a fresh empty map; adoption
    // tests the flag, so that empty map is never installed as an index.
    if (id != connection.id_indexes.end() && id_index_shareable(id->second)) {
      entry.id_map = id->second.map;
      entry.id_built = true;
    } else {
      entry.id_map = new_shared_map<IdIndexMap>();
    }
    entry.generation = *generation;
    entry.store = connection.identity;
    auto ordered = connection.ordered_indexes.find(table);
    if (ordered != connection.ordered_indexes.end()) {
      entry.ordered_column = ordered->second.column;
      entry.ordered_map = ordered->second.map;
      entry.ordered_built = ordered->second.built;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<void, EngineError> adopt_built_indexes(EngineConnection& connection,
                                              const std::vector<ExportedTableIndexes>& entries) {
  auto replayed = finish_pending_replay(connection);
  if (!replayed) return replayed.error();
  take_store_identity(connection);
  for (const ExportedTableIndexes& entry : entries) {
    // Another store's generations may read the same as this one's.
    if (!same_store(entry.store, connection.identity)) continue;
    auto present = connection.col_indexes.find(entry.table);
    // A column index already built here skips the whole entry, so its id and ordered maps are not
    // taken either, even where this connection lacks them.
    if (present != connection.col_indexes.end() && present->second.built) continue;
    std::vector<std::string> expected = column_index_columns(indexed_columns(connection.catalog, entry.table));
    if (expected.empty() || !same_column_set(expected, entry.columns)) continue;
    auto generation = generation_stamp(connection.meta, *connection.store, entry.table);
    if (!generation || *generation != entry.generation) continue;
    // The entry's own column order is installed with its map, because the set comparison above
    // accepts the same names in another order.
    connection.col_indexes[entry.table] = ColumnIndex{entry.columns, entry.column_map, entry.column_built};
    if (entry.id_built) {
      IdIndex& id = connection.id_indexes[entry.table];
      // An id index built here is kept; operator[] has just added an empty one if the table had
      // none.
      if (!id.built) id = IdIndex{entry.id_map, true, false};
    }
    if (entry.ordered_built) {
      OrderedIndex& ordered = connection.ordered_indexes[entry.table];
      if (!ordered.built) ordered = OrderedIndex{entry.ordered_column, entry.ordered_map, true};
    }
  }
  return {};
}

}  // namespace qel::engine

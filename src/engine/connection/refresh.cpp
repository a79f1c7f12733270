/*
 * Brings a read-only connection up to date after its store snapshot moves, by replaying the schema
 * and keeping only indexes of tables that did not change. Table generations must be read before
 * the snapshot moves, since afterwards the old values can no longer be compared. A failed replay
 * sets replay_pending, and both public functions try again while it is set.
 */
#include "engine/connection/refresh.h"

#include <optional>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "engine/catalog/meta_counters.h"
#include "engine/catalog/meta_table.h"
#include "engine/index/read_models.h"

namespace qel::engine {

namespace {

// Holds a whole replay apart from the connection, so a replay that fails halfway leaves the
// installed catalog and roots as they were.
struct Replayed {
  MetaState meta;
  Catalog catalog;
  TableRoots table_roots;
};

Result<Replayed, EngineError> replay_fresh(store::Store& store) {
  auto meta = open_meta_table(store);
  if (!meta) return meta.error();
  Replayed out{std::move(*meta), {}, {}};
  auto replayed = replay_meta_table(out.meta, store, out.catalog, out.table_roots);
  if (!replayed) return replayed.error();
  return out;
}

// Replays and installs; on failure drops every index and marks the replay
// pending. `remembered` holds the generations seen before the move.
Result<void, EngineError> replay_and_install(EngineConnection& connection,
                                             const absl::flat_hash_map<std::string, int64_t>& remembered) {
  auto fresh = replay_fresh(*connection.store);
  if (!fresh) {
    // The store has already moved while the old catalog stays installed, so no index can be
    // trusted to match the rows.
    drop_all_indexes(connection);
    connection.replay_pending = true;
    return fresh.error();
  }
  connection.meta = std::move(fresh->meta);
  connection.catalog = std::move(fresh->catalog);
  connection.table_roots = std::move(fresh->table_roots);
  connection.replay_pending = false;
  connection.count_cache.clear();
  connection.filtered_count_cache.clear();

  // Reads the new catalog, roots and meta, so it must run after they are installed. A table
  // remembered at generation 7 keeps its maps if it is still at 7 and loses them at 8, or when the
  // generation cannot be read.
  auto stale = [&](const std::string& table) {
    if (!connection.table_roots.contains(table)) return true;
    if (column_index_columns(indexed_columns(connection.catalog, table)).empty()) return true;
    auto before = remembered.find(table);
    if (before == remembered.end()) return true;
    auto now = table_generation(connection.meta, *connection.store, table);
    return !now || *now != before->second;
  };
  absl::erase_if(connection.col_indexes, [&](const auto& entry) { return stale(entry.first); });
  absl::erase_if(connection.id_indexes, [&](const auto& entry) { return stale(entry.first); });
  absl::erase_if(connection.ordered_indexes, [&](const auto& entry) { return stale(entry.first); });
  adopt_published_read_models(connection);
  return {};
}

}  // namespace

Result<bool, EngineError> refresh_read_view(EngineConnection& connection) {
  if (!connection.read_only) return EngineError::operational("refresh_read_view: connection is not read-only");
  absl::flat_hash_map<std::string, int64_t> remembered;
  // While a replay is pending the installed meta is older than the snapshot, so nothing is
  // remembered and every table counts as stale.
  if (!connection.replay_pending) {
    for (const auto& [table, root] : connection.table_roots) {
      auto generation = table_generation(connection.meta, *connection.store, table);
      // A table whose generation cannot be read is left out, which later drops its indexes.
      if (generation) remembered.emplace(table, *generation);
    }
  }
  auto moved = connection.store->refresh_ro_snapshot();
  if (!moved) return store_error_to_engine_error(moved.error());
  // A pending replay is run even when the snapshot did not move.
  if (!*moved && !connection.replay_pending) return false;
  auto installed = replay_and_install(connection, remembered);
  if (!installed) return installed.error();
  return true;
}

Result<void, EngineError> finish_pending_replay(EngineConnection& connection) {
  if (!connection.replay_pending) return {};
  // The empty map makes every table stale, so no index outlives this replay.
  return replay_and_install(connection, {});
}

}  // namespace qel::engine

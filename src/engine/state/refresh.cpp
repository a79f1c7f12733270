#include "engine/state/refresh.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "engine/catalog/meta_counters.h"
#include "engine/catalog/meta_table.h"
#include "engine/eval/index_keys.h"
#include "engine/scan/table_scan.h"
#include "engine/state/index_slots.h"
#include "engine/state/read_models.h"
#include "store/btree/refresh_diff.h"

namespace qel::engine {

namespace {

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

// The table's column names when its definition and its column-index
// columns read the same in both catalogs.
std::optional<std::vector<std::string>> same_table_columns(const Catalog& before, const Catalog& after,
                                                           const std::string& table) {
  auto old_columns = column_names(before, table);
  auto new_columns = column_names(after, table);
  if (!old_columns || !new_columns || *old_columns != *new_columns) return std::nullopt;
  if (column_index_columns(indexed_columns(before, table)) != column_index_columns(indexed_columns(after, table))) {
    return std::nullopt;
  }
  return std::move(*new_columns);
}

// The stored rows of `entries` as contexts of the table's columns.
Result<std::vector<std::pair<int64_t, RowContext>>, EngineError> decode_entries(
    const std::vector<store::LeafEntry>& entries, const RowLayoutPtr& layout, size_t column_count) {
  std::vector<std::pair<int64_t, RowContext>> rows;
  rows.reserve(entries.size());
  for (const store::LeafEntry& entry : entries) {
    QEL_ASSIGN_OR_RETURN(RowContext row, decode_row_context(entry.value, layout, column_count));
    rows.emplace_back(entry.key, std::move(row));
  }
  return rows;
}

// Brings the table's built indexes up to the current snapshot from the rows
// the refresh changed; false (nothing changed) when that cannot be done.
bool catch_up_table(EngineConnection& connection, const std::string& table, uint32_t root,
                    const absl::flat_hash_set<uint32_t>& written, const std::vector<std::string>& columns)
    QEL_REQUIRES(connection.mutex()) {
  auto changes = store::tree_rows_changed_by_refresh(connection.store->pager(), root, written);
  if (!changes) return false;
  const RowLayoutPtr layout = RowLayout::make(columns);
  auto removed = decode_entries(changes->removed, layout, columns.size());
  auto added = decode_entries(changes->added, layout, columns.size());
  if (!removed || !added) return false;
  if (!changes->removed.empty() || !changes->added.empty()) withdraw_own_read_models(connection, table);
  if (auto found = connection.col_indexes.find(table); found != connection.col_indexes.end()) {
    column_index_catch_up(found->second, *removed, *added);
  }
  if (auto found = connection.id_indexes.find(table); found != connection.id_indexes.end()) {
    id_index_catch_up(found->second, *removed, *added);
  }
  if (auto found = connection.ordered_indexes.find(table); found != connection.ordered_indexes.end()) {
    ordered_index_catch_up(found->second, *removed, *added);
  }
  return true;
}

bool has_built_index(const EngineConnection& connection, const std::string& table) QEL_REQUIRES(connection.mutex()) {
  auto col = connection.col_indexes.find(table);
  auto id = connection.id_indexes.find(table);
  auto ordered = connection.ordered_indexes.find(table);
  return (col != connection.col_indexes.end() && col->second.built) ||
         (id != connection.id_indexes.end() && id->second.built) ||
         (ordered != connection.ordered_indexes.end() && ordered->second.built);
}

// Replays and installs; on failure drops every index and marks the replay
// pending. `remembered` holds the generations seen before the move.
Result<void, EngineError> replay_and_install(EngineConnection& connection,
                                             const absl::flat_hash_map<std::string, GenerationStamp>& remembered)
    QEL_REQUIRES(connection.mutex()) {
  store::Pager& pager = connection.store->pager();
  auto fresh = replay_fresh(*connection.store);
  if (!fresh) {
    pager.forget_refresh_changes();
    drop_all_indexes(connection);
    connection.replay_pending = true;
    return fresh.error();
  }
  connection.meta = std::move(fresh->meta);
  Catalog before_catalog = std::exchange(connection.catalog, std::move(fresh->catalog));
  TableRoots before_roots = std::exchange(connection.table_roots, std::move(fresh->table_roots));
  connection.replay_pending = false;
  connection.count_cache.clear();
  connection.filtered_count_cache.clear();

  // Tables whose generation moved keep their indexes when the rows the
  // refresh changed could be applied to them.
  const std::optional<absl::flat_hash_set<uint32_t>> written = pager.pages_written_by_refresh();
  auto is_stale = [&](const std::string& table) QEL_REQUIRES(connection.mutex()) {
    bool verdict = true;
    auto root = connection.table_roots.find(table);
    auto before = remembered.find(table);
    if (root != connection.table_roots.end() && before != remembered.end() &&
        !column_index_columns(indexed_columns(connection.catalog, table)).empty()) {
      auto now = generation_stamp(connection.meta, *connection.store, table);
      if (now && *now == before->second) {
        verdict = false;
      } else if (now && written && has_built_index(connection, table) &&
                 !published_column_model_for(connection, table, *now)) {
        // A model the writer published for the new generation is shared as
        // it is; catching up is for the commits nobody published.
        auto old_root = before_roots.find(table);
        auto columns = same_table_columns(before_catalog, connection.catalog, table);
        verdict = !(old_root != before_roots.end() && old_root->second == root->second && columns &&
                    catch_up_table(connection, table, root->second, *written, *columns));
      }
    }
    return verdict;
  };
  absl::flat_hash_set<std::string> tables;
  for (const auto& entry : connection.col_indexes) tables.insert(entry.first);
  for (const auto& entry : connection.id_indexes) tables.insert(entry.first);
  for (const auto& entry : connection.ordered_indexes) tables.insert(entry.first);
  absl::flat_hash_set<std::string> stale;
  for (const std::string& table : tables) {
    if (is_stale(table)) stale.insert(table);
  }
  absl::erase_if(connection.col_indexes, [&](const auto& entry) { return stale.contains(entry.first); });
  absl::erase_if(connection.id_indexes, [&](const auto& entry) { return stale.contains(entry.first); });
  absl::erase_if(connection.ordered_indexes, [&](const auto& entry) { return stale.contains(entry.first); });
  pager.forget_refresh_changes();
  adopt_published_read_models(connection);
  return {};
}

// The store withdrew a commit this connection had adopted (the writer cut
// it off when its log sync failed) and holds the newer snapshot now.
// Whatever was built on the withdrawn commit goes: every index, both COUNT(*)
// caches, and the catalog, replayed at the snapshot the store holds. A
// replay that fails stays pending. What this connection published on the
// withdrawn commit may stay published: a model of a table the commit wrote
// carries the commit's generation tag, which no other snapshot holds, and
// one of a table it did not write holds rows that stayed. An identity the
// connection learnt from the withdrawn commit is taken again too.
void forget_withdrawn_commit(EngineConnection& connection) QEL_REQUIRES(connection.mutex()) {
  drop_all_indexes(connection);
  retake_store_identity(connection);
  (void)replay_and_install(connection, {});
}

}  // namespace

Result<bool, EngineError> refresh_read_view(EngineConnection& connection) {
  if (!connection.read_only) return EngineError::operational("refresh_read_view: connection is not read-only");
  absl::flat_hash_map<std::string, GenerationStamp> remembered;
  if (!connection.replay_pending) {
    for (const auto& [table, root] : connection.table_roots) {
      auto generation = generation_stamp(connection.meta, *connection.store, table);
      if (generation) remembered.emplace(table, *generation);
    }
  }
  auto moved = connection.store->refresh_ro_snapshot();
  if (!moved) {
    // A fence from the refresh itself comes with the newer snapshot adopted:
    // a withdrawn commit. The caller retries and must meet a fresh reader.
    if (moved.error().kind() == store::StoreError::Kind::SnapshotFence) forget_withdrawn_commit(connection);
    return store_error_to_engine_error(moved.error());
  }
  if (!*moved && !connection.replay_pending) return false;
  retake_store_identity(connection);
  auto installed = replay_and_install(connection, remembered);
  if (!installed) return installed.error();
  return true;
}

Result<void, EngineError> finish_pending_replay(EngineConnection& connection) {
  if (!connection.replay_pending) return {};
  return replay_and_install(connection, {});
}

}  // namespace qel::engine

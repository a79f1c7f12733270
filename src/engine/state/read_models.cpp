/*
 * Shares built index maps and row counts between the connections of one process, so that one can
 * take over an index instead of scanning the table for it. Adopting looks a model up by path,
 * store identity, table and generation, and stamps the table as demanded. After a commit the
 * demanded tables are built and published, throttled per table; those held back are marked
 * pending, and a later drain takes them up. Each registry has its own lock and no two are held at
 * once. A failed registry costs only the sharing, since lookups in it find nothing.
 */
#include "engine/state/read_models.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "engine/catalog/meta_counters.h"
#include "engine/settings.h"
#include "engine/state/process_registry.h"

namespace qel::engine {

namespace {

using Clock = std::chrono::steady_clock;
// Reaching the cap empties a registry instead of evicting one entry: with 32 tables held, a 33rd
// is left alone in the map. What goes is a shared index or a stamp, never table data.
constexpr size_t kRegistryCap = 32;

using PublishedKey = TableGenerationKey;

// The maps are shared handles, so an entry keeps them alive after the publishing connection is
// gone. When id_built is false, id_map is an empty placeholder and must not be read as an index; a
// missing row_count means the count is unknown, not zero.
struct PublishedReadModel {
  std::vector<std::string> columns;
  SharedMap<ColumnIndexMap> column_map;
  bool column_built = false;
  SharedMap<IdIndexMap> id_map;
  bool id_built = false;
  std::optional<uint64_t> row_count;
};

// Unlike PublishedKey this has no generation, so demand, pending marks and throttle stamps carry
// over from one commit to the next.
struct TableKey {
  PathKey store_path;
  StoreIdentity identity;
  std::string table;
  friend bool operator==(const TableKey&, const TableKey&) = default;
  template <class H>
  friend H AbslHashValue(H state, const TableKey& key) {
    return H::combine(std::move(state), key.store_path, key.identity, key.table);
  }
};

TableKey table_key(const EngineConnection& connection, const std::string& table) QEL_REQUIRES(connection.mutex()) {
  return TableKey{PathKey(connection.path()), connection.identity, table};
}

using PublishedMap = absl::flat_hash_map<PublishedKey, PublishedReadModel>;
using InstantMap = absl::flat_hash_map<TableKey, Clock::time_point>;
using PendingSet = absl::flat_hash_set<TableKey>;

// Never destroyed: connections may outlive static destruction at exit.
ProcessRegistry<PublishedMap>& published_registry() {
  static auto* registry = new ProcessRegistry<PublishedMap>();
  return *registry;
}
ProcessRegistry<InstantMap>& demand_registry() {
  static auto* registry = new ProcessRegistry<InstantMap>();
  return *registry;
}
ProcessRegistry<PendingSet>& pending_set() {
  static auto* registry = new ProcessRegistry<PendingSet>();
  return *registry;
}
ProcessRegistry<InstantMap>& post_commit_throttle() {
  static auto* registry = new ProcessRegistry<InstantMap>();
  return *registry;
}
// Kept apart from post_commit_throttle, so that the stamps set by frequent commits do not hold
// back the drain that catches up on them.
ProcessRegistry<InstantMap>& drain_throttle() {
  static auto* registry = new ProcessRegistry<InstantMap>();
  return *registry;
}

// Demand and pending: a full map is emptied before any insertion, even of a
// key it already holds.
void stamp_demand(const TableKey& key) {
  // Declared before the call, so the evicted entries are freed after the registry's lock is
  // released.
  InstantMap evicted;
  demand_registry().with([&](InstantMap& map) {
    if (map.size() >= kRegistryCap) evicted.swap(map);
    map[key] = Clock::now();
  });
}

void mark_pending(const TableKey& key) {
  PendingSet evicted;
  pending_set().with([&](PendingSet& set) {
    if (set.size() >= kRegistryCap) evicted.swap(set);
    set.insert(key);
  });
}

// Whether the table's publication is due under `throttle` (its last stamp at
// least the minimum interval old, or none); stamps now when due, or always
// with `stamp_always`. None when the throttle is bypassed.
std::optional<bool> throttle_attempt(ProcessRegistry<InstantMap>& throttle, const TableKey& key, bool stamp_always) {
  bool due = false;
  InstantMap evicted;
  bool usable = throttle.with([&](InstantMap& map) {
    Clock::time_point now = Clock::now();
    auto found = map.find(key);
    due = found == map.end() ||
          elapsed_reaches(found->second, now, index_publish_min_interval_ms(), SettingUnit::Milliseconds);
    // With an interval of 100 ms and a stamp 40 ms old, the attempt is not due. Under stamp_always
    // the stamp still moves to now, and the full 100 ms must pass again; otherwise it stays and 60
    // ms remain.
    if (due || stamp_always) insert_capped(map, kRegistryCap, key, now, evicted);
  });
  if (!usable) return std::nullopt;
  return due;
}

}  // namespace

// Removes registry entries whose maps nobody but this connection and the registry holds, so that
// the connection becomes their sole owner and a copy-on-write change needs no copy. It compares
// each map's use count with the number of entries holding it, plus one for the connection. With 3
// holders and 2 entries both entries go; with 4 holders and 2 entries someone else shares the map
// and they stay.
void withdraw_own_read_models(EngineConnection& connection, const std::string& table) {
  if (!connection.read_only) return;
  const void* column_map = nullptr;
  long column_holders = 0;
  if (auto found = connection.col_indexes.find(table); found != connection.col_indexes.end()) {
    column_map = found->second.map.get();
    column_holders = found->second.map.use_count();
  }
  const void* id_map = nullptr;
  long id_holders = 0;
  if (auto found = connection.id_indexes.find(table); found != connection.id_indexes.end()) {
    id_map = found->second.map.get();
    id_holders = found->second.map.use_count();
  }
  // One holder is the connection itself and zero means it has no such map, so there is nothing to
  // withdraw.
  if (column_holders <= 1 && id_holders <= 1) return;
  std::vector<PublishedReadModel> released;  // freed after the lock is let go
  published_registry().with([&](PublishedMap& map) {
    long column_entries = 0;
    long id_entries = 0;
    for (const auto& [key, entry] : map) {
      if (column_map != nullptr && entry.column_map.get() == column_map) ++column_entries;
      if (id_map != nullptr && entry.id_map.get() == id_map) ++id_entries;
    }
    // An absent map has 0 holders and 0 entries; 0 + 1 differs from 0, so it can never count as
    // held only here.
    if (column_entries + 1 != column_holders && id_entries + 1 != id_holders) return;
    for (auto entry = map.begin(); entry != map.end();) {
      // The iterator moves on before the erase, which invalidates the erased position. An entry
      // goes as a whole when either of its maps qualifies, even if its other map is shared
      // elsewhere.
      auto current = entry++;
      const bool column_only_here = column_map != nullptr && current->second.column_map.get() == column_map &&
                                    column_entries + 1 == column_holders;
      const bool id_only_here =
          id_map != nullptr && current->second.id_map.get() == id_map && id_entries + 1 == id_holders;
      if (!column_only_here && !id_only_here) continue;
      released.push_back(std::move(current->second));
      map.erase(current);
    }
  });
}

// The stamp is copied out so that the age check runs without the registry's lock. A missing stamp
// and a bypassed registry both count as no demand.
bool index_demanded_recently(const EngineConnection& connection, const std::string& table) {
  if (!connection.identity.known()) return false;
  TableKey key = table_key(connection, table);
  std::optional<Clock::time_point> stamped;
  demand_registry().with([&](InstantMap& map) {
    auto found = map.find(key);
    if (found != map.end()) stamped = found->second;
  });
  if (!stamped) return false;
  return !elapsed_reaches(*stamped, Clock::now(), index_demand_ttl_sec(), SettingUnit::Seconds);
}

void unmark_pending_publish(const EngineConnection& connection, const std::string& table) {
  TableKey key = table_key(connection, table);
  pending_set().with([&](PendingSet& set) { set.erase(key); });
}

bool is_pending_publish(const EngineConnection& connection, const std::string& table) {
  TableKey key = table_key(connection, table);
  bool found = false;
  pending_set().with([&](PendingSet& set) { found = set.contains(key); });
  return found;
}

std::vector<std::string> collect_demanded_indexed_tables(const EngineConnection& connection) {
  std::vector<std::string> tables;
  for (const std::string& table : collect_indexed_tables(connection.table_roots, connection.catalog)) {
    if (index_demanded_recently(connection, table)) tables.push_back(table);
  }
  return tables;
}

// Success does not mean that something was built: an open transaction, a read-only connection, an
// unknown table or one without column-index columns also returns it. That is harmless to callers,
// because publish_table_read_models checks the built flag itself.
Result<void, EngineError> build_read_models(EngineConnection& connection, const std::string& table) {
  if (connection.in_txn || connection.read_only) return {};
  auto root = connection.table_roots.find(table);
  if (root == connection.table_roots.end()) return {};
  std::vector<std::string> columns = column_index_columns(indexed_columns(connection.catalog, table));
  if (columns.empty()) return {};
  auto table_columns = column_names(connection.catalog, table);
  if (!table_columns) return table_columns.error();
  ScanSource source{*connection.store, root->second};
  auto index = connection.col_indexes.find(table);
  if (index == connection.col_indexes.end()) {
    index = connection.col_indexes.emplace(table, new_column_index(std::move(columns))).first;
  }
  auto built = build_column_index(index->second, source, *table_columns);
  if (!built) return built.error();
  if (std::find(table_columns->begin(), table_columns->end(), "id") != table_columns->end()) {
    // A failure here is returned although the column index built above stays in the connection.
    auto id_built = build_id_index(connection.id_indexes[table], source, *table_columns);
    if (!id_built) return id_built.error();
  }
  return {};
}

// Does nothing unless the column index is built, the identity is known and the generation can be
// read. The id index and the row count are optional extras, added when available.
void publish_table_read_models(EngineConnection& connection, const std::string& table) {
  auto index = connection.col_indexes.find(table);
  if (index == connection.col_indexes.end() || !index->second.built) return;
  if (!connection.identity.known()) return;  // nothing to tell its readers by
  auto generation = generation_stamp(connection.meta, *connection.store, table);
  if (!generation) return;

  std::optional<uint64_t> row_count;
  if (!connection.read_only) {
    auto root = connection.table_roots.find(table);
    if (root != connection.table_roots.end()) {
      auto counted = connection.store->tree(root->second).entry_count();
      // The generation is read on both sides of the count, and the count is kept only if the two
      // agree, so it cannot be filed under a generation it does not belong to.
      auto again = generation_stamp(connection.meta, *connection.store, table);
      if (counted && again && *again == *generation) row_count = *counted;
    }
  } else {
    // A read-only connection does not count here; it passes on a cached count, provided that it
    // was taken at this same generation.
    auto cached = connection.count_cache.find(table);
    if (cached != connection.count_cache.end() && cached->second.generation == *generation) {
      row_count = cached->second.count;
    }
  }

  PublishedReadModel model;
  model.row_count = row_count;
  model.columns = index->second.columns;
  model.column_map = index->second.map;
  model.column_built = index->second.built;
  auto id = connection.id_indexes.find(table);
  // A not-unique id index would hide rows from readers: never published.
  if (id != connection.id_indexes.end() && id_index_shareable(id->second)) {
    model.id_map = id->second.map;
    model.id_built = true;
  } else {
    model.id_map = new_shared_map<IdIndexMap>();
  }

  PublishedKey key{PathKey(connection.path()), connection.identity, table, *generation};
  PublishedMap evicted;
  published_registry().with([&](PublishedMap& map) {
    auto held = map.find(key);
    if (held != map.end()) {
      // A model already held for this generation is replaced only if the new one brings an id
      // index or a row count that it lacks. The replacement is whole; fields are not merged.
      bool better = (model.id_built && !held->second.id_built) ||
                    (model.row_count.has_value() && !held->second.row_count.has_value());
      if (!better) return;
    }
    insert_capped(map, kRegistryCap, key, std::move(model), evicted);
  });
}

// Ignores demand and throttling and covers every table that collect_indexed_tables returns. It
// stops at the first build error, leaving the tables before it published.
Result<void, EngineError> publish_read_models(EngineConnection& connection) {
  if (connection.read_only) return EngineError::operational("publish_read_models: connection is not read-write");
  if (connection.in_txn) {
    return EngineError::operational("publish_read_models: cannot run inside an open transaction");
  }
  take_store_identity(connection);
  for (const std::string& table : collect_indexed_tables(connection.table_roots, connection.catalog)) {
    auto built = build_read_models(connection, table);
    if (!built) return built;
    publish_table_read_models(connection, table);
  }
  return {};
}

void post_commit_publish(EngineConnection& connection) {
  // Has to come first: without a known identity no table counts as demanded and the loop would
  // have nothing to do.
  take_store_identity(connection);
  for (const std::string& table : collect_demanded_indexed_tables(connection)) {
    TableKey key = table_key(connection, table);
    // The interval runs from the last attempt, published or held back.
    std::optional<bool> publish_now = throttle_attempt(post_commit_throttle(), key, true);
    // A bypassed throttle counts as not due, so the table is marked pending. If a build fails, its
    // error is dropped and an earlier pending mark stays in place.
    if (publish_now.value_or(false)) {
      if (build_read_models(connection, table)) {
        publish_table_read_models(connection, table);
        unmark_pending_publish(connection, table);
      }
      continue;
    }
    mark_pending(key);
  }
}

void drain_pending_publish(EngineConnection& connection) {
  take_store_identity(connection);
  PathKey path(connection.path());
  const StoreIdentity identity = connection.identity;  // read under the mutex, compared under the set's lock
  std::vector<std::string> tables;
  // Only the names are gathered under the lock, since the work below is long and
  // unmark_pending_publish takes this same lock.
  pending_set().with([&](PendingSet& set) {
    for (const TableKey& key : set) {
      if (key.store_path == path && key.identity == identity) tables.push_back(key.table);
    }
  });
  // The set iterates in no fixed order; sorting makes the order of the builds repeatable.
  std::sort(tables.begin(), tables.end());
  for (const std::string& table : tables) {
    // Nobody has asked for the table lately, so the mark is dropped without building anything.
    if (!index_demanded_recently(connection, table)) {
      unmark_pending_publish(connection, table);
      continue;
    }
    TableKey key = table_key(connection, table);
    // Attempts that are not due leave the stamp alone: with a 100 ms interval and a stamp at 0,
    // drains at 40 and 80 change nothing and one at 100 goes ahead. The pending mark survives
    // until a build succeeds or demand lapses.
    if (!throttle_attempt(drain_throttle(), key, false).value_or(false)) continue;
    if (build_read_models(connection, table)) {
      publish_table_read_models(connection, table);
      unmark_pending_publish(connection, table);
    }
  }
}

// Fills in only what the connection lacks, so an index it has already built is kept. A table is
// stamped as demanded whether or not a model was found; that stamp is what makes a writer's later
// commits publish it.
void adopt_published_read_models(EngineConnection& connection) {
  // Without a known identity nothing found here could be told to be this
  // store's, and no demand of it could be told apart from another's.
  if (!connection.identity.known()) return;
  PathKey path(connection.path());
  for (const auto& [table, root] : connection.table_roots) {
    std::vector<std::string> expected = column_index_columns(indexed_columns(connection.catalog, table));
    if (expected.empty()) continue;
    auto column = connection.col_indexes.find(table);
    // Reduced to flags before anything is stored, because the assignments below can rehash the
    // maps and invalidate these iterators.
    bool column_built = column != connection.col_indexes.end() && column->second.built;
    auto id = connection.id_indexes.find(table);
    bool id_built = id != connection.id_indexes.end() && id->second.built;
    bool counted = connection.count_cache.contains(table);

    if (!(column_built && id_built && counted)) {
      auto generation = generation_stamp(connection.meta, *connection.store, table);
      if (!generation) continue;  // no demand stamp either
      std::optional<PublishedReadModel> found;
      PublishedKey key{path, connection.identity, table, *generation};
      published_registry().with([&](PublishedMap& map) {
        auto held = map.find(key);
        if (held != map.end()) found = held->second;  // shares the maps
      });
      if (found) {
        // The columns are taken from the model together with its map, not from expected, so that
        // the two still describe the same index. A model over a different set of columns is passed
        // over.
        if (!column_built && same_column_set(expected, found->columns)) {
          connection.col_indexes[table] = ColumnIndex{found->columns, found->column_map, found->column_built};
        }
        if (!id_built && found->id_built) {
          connection.id_indexes[table] = IdIndex{found->id_map, true, false};
        }
        if (found->row_count) {
          // The count is cached only if the generation still matches the one the model was looked
          // up by.
          auto again = generation_stamp(connection.meta, *connection.store, table);
          if (again && *again == *generation) {
            connection.count_cache[table] = CountCacheEntry{*generation, *found->row_count};
          }
        }
      }
    }
    stamp_demand(TableKey{path, connection.identity, table});
  }
}

// Only answers the question: it adopts nothing and stamps no demand. A model whose column set
// differs from the catalog's is not usable, and a bypassed registry gives false.
bool published_column_model_for(const EngineConnection& connection, const std::string& table,
                                const GenerationStamp& generation) {
  const std::vector<std::string> expected = column_index_columns(indexed_columns(connection.catalog, table));
  bool usable = false;
  if (!connection.identity.known()) return false;
  PublishedKey key{PathKey(connection.path()), connection.identity, table, generation};
  published_registry().with([&](PublishedMap& map) {
    auto held = map.find(key);
    usable = held != map.end() && held->second.column_built && same_column_set(expected, held->second.columns);
  });
  return usable;
}

void reset_read_model_registries_for_testing() {
  published_registry().reset();
  demand_registry().reset();
  pending_set().reset();
  post_commit_throttle().reset();
  drain_throttle().reset();
}
size_t published_read_model_count_for_testing() { return published_registry().size(); }
size_t index_demand_count_for_testing() { return demand_registry().size(); }
size_t pending_publish_count_for_testing() { return pending_set().size(); }

// The raw pointers serve to compare map identity and do not keep the maps alive.
std::optional<PublishedMapsForTesting> published_read_model_for_testing(const EngineConnection& connection,
                                                                        const std::string& table,
                                                                        const GenerationStamp& generation) {
  std::optional<PublishedMapsForTesting> out;
  PublishedKey key{PathKey(connection.path()), connection.identity, table, generation};
  published_registry().with([&](PublishedMap& map) {
    auto found = map.find(key);
    if (found == map.end()) return;
    out = PublishedMapsForTesting{found->second.column_map.get(), found->second.id_map.get(), found->second.id_built,
                                  found->second.row_count};
  });
  return out;
}

// Lets a reader pass on the indexes its SELECT leaves built. It can be called after any SELECT,
// since a table whose column index is not built is skipped by publish_table_read_models.
void publish_after_select(EngineConnection& connection, const SelectPlan& plan) {
  if (connection.read_only && !connection.in_txn && plan.source == SourceKind::Table) {
    publish_table_read_models(connection, plan.table);
  }
}

}  // namespace qel::engine

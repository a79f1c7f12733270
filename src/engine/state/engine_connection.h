// EngineConnection: the whole state of one opened database, and the mutex
// that guards it.
//
// One connection owns its store, the meta-table image, the schema, the
// in-memory indexes and its caches. Every member below is guarded by the
// connection's own mutex (`mutex()`), so one thread at a time works on it:
// functions that read or change the connection declare
// QEL_REQUIRES(connection.mutex()), and Clang's lock analysis checks every
// caller (common/thread_annotations.h). What it shares with other
// connections (the column and id maps, through copy-on-write handles, and
// the process-wide registries of read_models.h and sidecar.h) is safe to
// share by construction.
//
// The mutex. Every engine call on an opened connection runs with it held:
// the caller locks it (a MutexLock) around the call, and the engine's
// functions, which require it, never take it themselves (it is not
// recursive); only init_connection takes it, on the connection it is still
// building. How the Python bindings
// order it with the interpreter lock is bindings/engine/shared_connection.h.
// A fault that unwinds while it is held unlocks it through the lock's
// destructor; nothing is marked poisoned and later calls proceed as on a
// clean mutex.
//
// Release order: members go in reverse order of declaration, and the store
// is the last field before the mutex, so dropping a connection closes the
// file (and ends a writer's lock) first, before the large maps are freed: a
// writer waiting for the lock does not wait for the frees too. Nothing else
// needs the store to be released: the maps, caches and catalog own their
// memory (or share it with other connections) and never reach into the
// file. Dropping does no store work at all.
//
// Invariants: (1) `read_only` never changes; (2) `query_only` starts equal to
// it; (3) on a read-write connection no column or id map is shared with the
// sidecar cache right after open; (4) while `replay_pending` is set every
// index map and both COUNT(*) caches are empty, and nothing may read the
// catalog before the pending replay has succeeded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "common/thread_annotations.h"
#include "engine/catalog/catalog.h"
#include "engine/catalog/column_index_columns.h"
#include "engine/catalog/meta_counters.h"
#include "engine/catalog/meta_table.h"
#include "engine/index/column_index.h"
#include "engine/index/id_index.h"
#include "engine/index/ordered_index.h"
#include "engine/index/unique_keys.h"
#include "engine/path_key.h"
#include "engine/store_identity.h"
#include "sql/ast.h"
#include "store/store.h"

namespace qel::engine {

// A table at one write generation (with its tag) of one store: the key of
// published read models and cached row counts. Paths compare as paths.
struct TableGenerationKey {
  PathKey store_path;
  StoreIdentity identity;
  std::string table;
  GenerationStamp generation;
  friend bool operator==(const TableGenerationKey&, const TableGenerationKey&) = default;
  template <class H>
  friend H AbslHashValue(H state, const TableGenerationKey& key) {
    return H::combine(std::move(state), key.store_path, key.identity, key.table, key.generation);
  }
};

struct CountCacheEntry {
  GenerationStamp generation;
  uint64_t count = 0;
};
struct FilteredCountEntry {
  GenerationStamp generation;
  uint64_t change_counter = 0;
  uint64_t count = 0;
};

using IdIndexes = absl::flat_hash_map<std::string, IdIndex>;
using UniqueKeyMaps = absl::flat_hash_map<std::string, UniqueKeySets>;
using ColumnIndexes = absl::flat_hash_map<std::string, ColumnIndex>;
using OrderedIndexes = absl::flat_hash_map<std::string, OrderedIndex>;
using CountCache = absl::flat_hash_map<std::string, CountCacheEntry>;
using FilteredCountCache = absl::flat_hash_map<std::pair<std::string, std::string>, FilteredCountEntry>;
using TableChangeCounters = absl::flat_hash_map<std::string, uint64_t>;
using StatementCache = absl::flat_hash_map<std::string, sql::Statement>;

class EngineConnection {
 public:
  EngineConnection() = default;
  EngineConnection(const EngineConnection&) = delete;
  EngineConnection& operator=(const EngineConnection&) = delete;

  // The mutex guarding every member below.
  Mutex& mutex() const QEL_RETURN_CAPABILITY(mutex_) { return mutex_; }

  const std::string& path() const QEL_REQUIRES(mutex_) { return store->pager().path(); }

  MetaState meta QEL_GUARDED_BY(mutex_);
  Catalog catalog QEL_GUARDED_BY(mutex_);
  TableRoots table_roots QEL_GUARDED_BY(mutex_);
  IdIndexes id_indexes QEL_GUARDED_BY(mutex_);
  UniqueKeyMaps unique_keys QEL_GUARDED_BY(mutex_);
  ColumnIndexes col_indexes QEL_GUARDED_BY(mutex_);
  OrderedIndexes ordered_indexes QEL_GUARDED_BY(mutex_);
  CountCache count_cache QEL_GUARDED_BY(mutex_);
  FilteredCountCache filtered_count_cache QEL_GUARDED_BY(mutex_);
  TableChangeCounters change_counters QEL_GUARDED_BY(mutex_);
  StatementCache statement_cache QEL_GUARDED_BY(mutex_);

  int64_t busy_timeout QEL_GUARDED_BY(mutex_) = 0;
  bool in_txn QEL_GUARDED_BY(mutex_) = false;
  bool txn_write_failed QEL_GUARDED_BY(mutex_) = false;
  // A statement failed inside the explicit transaction after it had written:
  // the transaction holds part of a statement and may only be rolled back.
  bool txn_statement_failed QEL_GUARDED_BY(mutex_) = false;
  bool query_only QEL_GUARDED_BY(mutex_) = false;
  bool read_only QEL_GUARDED_BY(mutex_) = false;

  // The store opened, taken right after the open; while the file has no
  // store id, unknown until take_store_identity finds one. A read-only
  // connection takes it again at each move of its snapshot
  // (retake_store_identity).
  StoreIdentity identity QEL_GUARDED_BY(mutex_);
  // A refresh moved the snapshot but could not replay the meta table: the
  // catalog is stale until a replay at the current snapshot succeeds.
  bool replay_pending QEL_GUARDED_BY(mutex_) = false;

  // Declared after the state: released before it (see the top of this file).
  std::unique_ptr<store::Store> store QEL_GUARDED_BY(mutex_);

 private:
  mutable Mutex mutex_;
};

// A connection whose file had no store id when it took its identity (a
// file of an earlier release) has the unknown identity: it shares nothing
// process-wide. The id reaches the file later through a commit, the
// writer's own or one a reader's refresh then finds. Everything that is
// about to use the identity calls this first, so that the id is taken as
// soon as it is on the file (at the snapshot a reader holds). Once known,
// nothing.
inline void take_store_identity(EngineConnection& connection) QEL_REQUIRES(connection.mutex()) {
  if (!connection.identity.known()) connection.identity = store_identity_of(connection.store->pager());
}

// A read-only connection's identity is that of the snapshot it holds, taken
// again whenever the snapshot moves (or a fence replaced it). A store id,
// once committed, never changes, but a reader can see one that was not: the
// writer's first commit of a file without an id, withdrawn after the reader
// adopted it (the writer's log sync failed). The writer's next commit then
// draws another id, and a reader that kept the withdrawn one would share
// nothing with this store's other connections ever after. What the reader
// stamped under the withdrawn id stays in the registries, under a key no
// connection of the store holds any more. A read-write connection needs
// none of this: the pager reports no id before a commit stands with it.
inline void retake_store_identity(EngineConnection& connection) QEL_REQUIRES(connection.mutex()) {
  auto id = connection.store->pager().store_id();
  // Device and inode are those of the open descriptor: they stay.
  if (id && connection.identity.known() && *id == connection.identity.id) return;
  connection.identity = store_identity_of(connection.store->pager());
}

}  // namespace qel::engine

// Read models: a writer hands its built column and id indexes of a table,
// with the table's committed row count, to read-only connections of the same
// store file in this process.
//
// Protocol between one writer and its readers:
//   1. A reader opens (or refreshes to a newer snapshot), stamps demand for
//      each indexed table, and adopts whatever read model was published at
//      the table's write generation it sees.
//   2. The writer, after an explicit commit, publishes the read models of
//      recently demanded tables (building the indexes first when needed).
//      Commits closer together than the minimum interval park the table in
//      the pending set instead, and the writer's next statement outside a
//      transaction publishes it (the drain), if it is still demanded.
//   3. A reader adopts at its next refresh that moves its snapshot. A read
//      model is tied to one generation: any later write to the table makes
//      it useless to readers that see that write.
// Nothing here is written to disk. Postings are never copied: readers,
// registry and writer share the maps, and whoever changes one copies it
// first (shared_map.h).
//
// Registries (process-wide, each its own lock, at most 32 entries):
//   published models  (store path, store identity, table, generation with
//                     its tag) ->
//                     model; emptied before inserting a new key into a full
//                     map
//   demand            (store path, store identity, table) -> instant a reader
//                     last asked; emptied before any insertion into a full map
//   pending           (store path, store identity, table); emptied like demand
//   throttle          two maps (store path, store identity, table) -> instant:
//                     post-commit and drain; each emptied before a new key
//                     into a full map
// The store identity (engine_connection.h) keeps a store built again at the
// same path, or a copy of the file, from receiving another store's read
// models, whose generations may well read the same. A connection whose
// identity is unknown (an old file opened read-only) neither publishes,
// adopts nor stamps demand. The generation's tag (meta_counters.h) keeps a
// model built on a commit the writer withdrew from readers of the commit
// that took its generation instead: a reader that had adopted the withdrawn
// commit may publish what it built on it, before or after it learns of the
// withdrawal, under a key no other reader ever looks up.
//
// Thread safety: every function taking a connection requires its mutex
// (QEL_REQUIRES, checked by Clang); at most one registry lock is held at a
// time, never across a scan. A registry whose lock holder failed is bypassed.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"
#include "engine/engine_error.h"
#include "engine/plan/planner.h"
#include "engine/state/engine_connection.h"

namespace qel::engine {

// Builds the table's column index and, for a table with an "id" column, its
// id index. Nothing inside a transaction, on a read-only connection, or for
// a table without column-index columns.
Result<void, EngineError> build_read_models(EngineConnection& connection, const std::string& table)
    QEL_REQUIRES(connection.mutex());

// Enters the table's built column index, its id index (only when built and
// unique) and its committed row count into the published registry.
void publish_table_read_models(EngineConnection& connection, const std::string& table) QEL_REQUIRES(connection.mutex());

// Builds and publishes every indexed table, in name order.
Result<void, EngineError> publish_read_models(EngineConnection& connection) QEL_REQUIRES(connection.mutex());

// After a SELECT on a catalog table outside a transaction, a read-only
// connection offers the indexes it built to other readers
// (publish_table_read_models); nothing otherwise.
void publish_after_select(EngineConnection& connection, const SelectPlan& plan) QEL_REQUIRES(connection.mutex());

// After a successful explicit commit (failed-write flag clear): publishes
// the demanded tables under the post-commit throttle, parks the others.
void post_commit_publish(EngineConnection& connection) QEL_REQUIRES(connection.mutex());

// The pending drain: first step of a statement on a read-write connection
// outside a transaction.
void drain_pending_publish(EngineConnection& connection) QEL_REQUIRES(connection.mutex());

// Reader side: installs matching published models, stamps demand.
void adopt_published_read_models(EngineConnection& connection) QEL_REQUIRES(connection.mutex());

// Before a read-only connection changes its maps of `table` to catch them
// up with a refresh: removes from the published registry the entries whose
// column or id map is one of them, when nothing but those entries and this
// connection holds the maps (they describe the generation being left, and
// would make the change copy the whole map). Maps someone else holds stay.
void withdraw_own_read_models(EngineConnection& connection, const std::string& table) QEL_REQUIRES(connection.mutex());

// Whether the published registry holds a built column model of `table` at
// `generation` whose columns the connection's catalog expects (what
// adopt_published_read_models would install).
bool published_column_model_for(const EngineConnection& connection, const std::string& table,
                                const GenerationStamp& generation) QEL_REQUIRES(connection.mutex());

// Demand, pending marks and throttle stamps are kept per (store path, store
// identity, table); a connection of unknown identity has no demand.
bool index_demanded_recently(const EngineConnection& connection, const std::string& table)
    QEL_REQUIRES(connection.mutex());
void unmark_pending_publish(const EngineConnection& connection, const std::string& table)
    QEL_REQUIRES(connection.mutex());
bool is_pending_publish(const EngineConnection& connection, const std::string& table) QEL_REQUIRES(connection.mutex());
std::vector<std::string> collect_demanded_indexed_tables(const EngineConnection& connection)
    QEL_REQUIRES(connection.mutex());

// For tests: empties every registry and clears their bypass marks; sizes.
void reset_read_model_registries_for_testing();
size_t published_read_model_count_for_testing();
size_t index_demand_count_for_testing();
size_t pending_publish_count_for_testing();
// For tests: the published column and id maps of a key, when present.
struct PublishedMapsForTesting {
  const void* column_map = nullptr;
  const void* id_map = nullptr;
  bool id_built = false;
  std::optional<uint64_t> row_count;
};
std::optional<PublishedMapsForTesting> published_read_model_for_testing(const EngineConnection& connection,
                                                                        const std::string& table,
                                                                        const GenerationStamp& generation)
    QEL_REQUIRES(connection.mutex());

}  // namespace qel::engine

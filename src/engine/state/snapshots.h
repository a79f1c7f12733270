// Index snapshots: a connection's built indexes handed to another
// connection of the process explicitly. Column, id and ordered maps travel as
// shared handles (no rowid list is copied; shared_map.h). Each entry
// carries the exporter's store identity and write generation with its tag
// (meta_counters.h): a connection of another store (another file at the
// same path, a copy of the file, a store of unknown identity) never adopts
// it, and neither does one that sees a later write to the table, nor one
// whose generation was reached by another commit than the exporter's (the
// exporter read a commit that was withdrawn). Such entries are skipped
// silently, so adopting a snapshot of another store does nothing at all.
//
// A not-unique id index travels as not built. Both operations first finish a
// pending replay (refresh.h) and fail with its error, so that they never
// read or fill indexes against another snapshot's catalog.
//
// Thread safety: export and adoption require the connection's mutex
// (QEL_REQUIRES, checked by Clang); entries are
// immutable once exported and may be read by any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "engine/engine_error.h"
#include "engine/state/engine_connection.h"

namespace qel::engine {

struct ExportedTableIndexes {
  std::string table;
  std::vector<std::string> columns;
  SharedMap<ColumnIndexMap> column_map;
  bool column_built = false;
  SharedMap<IdIndexMap> id_map;
  bool id_built = false;
  GenerationStamp generation;
  StoreIdentity store;
  std::string ordered_column;
  SharedMap<OrderedIndexMap> ordered_map = new_shared_map<OrderedIndexMap>();
  bool ordered_built = false;
};

// One entry per built column index with a readable generation; none inside
// a transaction.
Result<std::vector<ExportedTableIndexes>, EngineError> export_built_indexes(EngineConnection& connection)
    QEL_REQUIRES(connection.mutex());

// Installs the entries that match this connection's store, column sets and
// generations; mismatches are skipped silently.
Result<void, EngineError> adopt_built_indexes(EngineConnection& connection,
                                              const std::vector<ExportedTableIndexes>& entries)
    QEL_REQUIRES(connection.mutex());

}  // namespace qel::engine

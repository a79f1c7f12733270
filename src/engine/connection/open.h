// Opening a connection.
//
// init_connection, in order: (1) open_meta_table; (2) replay the DDL log into
// a fresh catalog and table-root map; (3) take the store's identity
// (store_identity.h) and adopt the sidecar's matching
// entries (sidecar.h; never fails); (4) assemble; (5) read-only only: adopt
// the published read models (read_models.h). Only steps 1 and 2 can fail the
// open, and then the store (its file handles and a writer's lock) is released
// before the error is returned.
//
// A writer's adopted column, id and ordered maps are its own before it
// changes them: they stay shared with the sidecar cache until the first
// change to each, which copies the map (shared_map.h), so the writer's
// changes never reach the cache or other connections, and an open pays no
// copy of maps it never changes (a copy of 100k-row maps cost as much as
// decoding them).
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "engine/engine_error.h"
#include "engine/state/engine_connection.h"

namespace qel::engine {

Result<std::unique_ptr<EngineConnection>, EngineError> open_engine(const std::string& path);
Result<std::unique_ptr<EngineConnection>, EngineError> open_engine_read_only(const std::string& path);

// Consumes the opened store.
Result<std::unique_ptr<EngineConnection>, EngineError> init_connection(std::unique_ptr<store::Store> store,
                                                                       bool read_only);

}  // namespace qel::engine

// Moving a read-only connection to the newest committed snapshot in place.
//
// refresh_read_view: remember each table's write generation with its tag
// (meta_counters.h); move the store's snapshot (an error here changes
// nothing, but for the withdrawn commit below); when it moved, take the
// store identity of the new snapshot (engine_connection.h), replay the
// meta table into temporaries (a fresh MetaState, catalog and table-root
// map) and swap them in only when the replay succeeded; empty both COUNT(*)
// caches; drop the indexes of tables that are gone, that lost their
// column-index columns, or whose generation or tag changed or cannot be
// read; adopt published read models.
// Unchanged tables keep their indexes.
//
// Replay pending: when the replay fails after the snapshot moved, the old
// catalog no longer matches the store. All indexes and both COUNT(*) caches
// are dropped and `replay_pending` is set. The next refresh replays even when
// the snapshot does not move, and returns true when that replay completes.
// Everything that reads the catalog (statements, index export and adoption)
// calls finish_pending_replay first and fails with its error.
//
// Withdrawn commit: the store reports SnapshotFence from the move itself
// when the writer cut off a commit (its log sync failed) that this
// connection had adopted, whether the log got shorter or the writer's next
// commits have replaced its frames since; the store then already holds the
// new snapshot. Before the error is returned every index and both COUNT(*)
// caches are dropped, the identity is taken from that snapshot (the
// withdrawn commit may have been the one that gave the file its store id)
// and the catalog is replayed (or the replay left pending), so that the
// caller's retry answers, and shares, as a reader opened at that snapshot
// would. Should the withdrawal pass unseen (a checkpoint came
// first), the tags of the generations (meta_counters.h) still tell the
// rows apart: a table the withdrawn commit wrote is stale, and nothing
// published on it matches; the identity is taken again at that move as at
// any other.
//
// Thread safety: both functions require the connection's mutex
// (QEL_REQUIRES, checked by Clang).
#pragma once

#include "common/result.h"
#include "engine/engine_error.h"
#include "engine/state/engine_connection.h"

namespace qel::engine {

// True when the visible snapshot moved (or a pending replay completed).
Result<bool, EngineError> refresh_read_view(EngineConnection& connection) QEL_REQUIRES(connection.mutex());

// Nothing unless a replay is pending; else replays at the current snapshot.
Result<void, EngineError> finish_pending_replay(EngineConnection& connection) QEL_REQUIRES(connection.mutex());

}  // namespace qel::engine

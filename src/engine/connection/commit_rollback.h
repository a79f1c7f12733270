// Transaction ends of a connection: the SQL words BEGIN, COMMIT and ROLLBACK,
// and the connection's own commit() and rollback().
//
// States (flags of EngineConnection):
//   idle            in_txn clear; writes run in implicit transactions
//   open            in_txn set, after BEGIN
//   open, failed    txn_write_failed: a write failed; commit drops every
//                   in-memory index instead of publishing
//   open, torn      txn_statement_failed: a write failed after it had
//                   written part of its statement; commit is refused with
//                   "a failed statement must be rolled back first" before
//                   the store is asked, only a rollback ends it
// Transitions:
//   BEGIN           idle -> open (refused on a read-only connection)
//   COMMIT, commit  open -> idle on success; publishes unless write-failed.
//                   A store failure that leaves the store's transaction
//                   open keeps every flag; one after which the store has
//                   already rolled back (journal mode) is finished as a
//                   rollback and its error returned.
//   ROLLBACK,       open -> idle; every in-memory index and COUNT(*) cache
//   rollback        is dropped, and the schema and counters are reloaded
//                   from the store, whose rollback may have undone DDL. A
//                   reload that fails marks the replay pending, so no
//                   statement runs on a stale catalog. A store rollback that
//                   fails and leaves the store in its transaction (an undo
//                   of a failed journal commit that failed too) leaves the
//                   connection open and torn: ROLLBACK is retried.
// Nothing is ever published from a transaction that did not commit.
//
// Thread safety: every function taking the connection requires its mutex
// (QEL_REQUIRES, checked by Clang).
#pragma once

#include "common/result.h"
#include "engine/engine_error.h"
#include "engine/exec/implicit_write_txn.h"
#include "engine/result_set.h"
#include "engine/state/engine_connection.h"

namespace qel::engine {

// The SQL transaction words, each answering an empty result.
Result<ResultSet, EngineError> begin_statement(EngineConnection& connection) QEL_REQUIRES(connection.mutex());
Result<ResultSet, EngineError> commit_statement(EngineConnection& connection) QEL_REQUIRES(connection.mutex());
Result<ResultSet, EngineError> rollback_statement(EngineConnection& connection) QEL_REQUIRES(connection.mutex());

// commit() and rollback(): no transaction is no error. commit() without one
// still runs the publication pass (or, after a failed write, the discard);
// rollback() without one still discards the in-memory indexes.
Result<void, EngineError> commit_connection(EngineConnection& connection) QEL_REQUIRES(connection.mutex());
Result<void, EngineError> rollback_connection(EngineConnection& connection) QEL_REQUIRES(connection.mutex());

// The store side of an open transaction, for callers that opened one of
// their own (executemany's implicit transaction).
// REQUIRES: connection.in_txn. Refused while torn; a store that undid the
// transaction itself is finished as a rollback.
Result<void, EngineError> commit_transaction(EngineConnection& connection) QEL_REQUIRES(connection.mutex());
// REQUIRES: connection.in_txn. Store rollback, then flags cleared, indexes
// dropped and the schema reloaded; the store's error comes first. When the
// store still holds its transaction after a failed rollback, the connection
// stays in it, torn.
Result<void, EngineError> rollback_transaction(EngineConnection& connection) QEL_REQUIRES(connection.mutex());

// Records a failed write statement: inside a transaction it marks the write
// failed, and torn when the statement had already written.
void note_failed_write(EngineConnection& connection, const DmlProgress& progress) QEL_REQUIRES(connection.mutex());

}  // namespace qel::engine
